// Soak of one agent against a server of this script's own on loopback,
// which plays both the control server and the session server (the viewer's
// side of the session socket). Run by scripts/soak with an agent built with
// QM_SOAK_BACKOFF (reconnect delays in milliseconds):
//
//   node e2e/soak-agent.mjs --agent build/soak/bin/quillowmar-agent [--reconnects 1000]
//
// Phases, one after the other, against the same agent process:
//   reconnects  the control connection is dropped in every way the agent
//               must survive, again and again: TCP reset, close frames
//               (1000, 1001, 1008), refused upgrades (401, 503), the
//               "unauthorized" error, undecodable text, a binary message, a
//               message over the read limit, a frame cut in the middle;
//   malformed   session after session receives malformed input: broken
//               JSON, members of the wrong type, unknown types, huge and
//               truncated binary frames, invalid UTF-8;
//   stalled     the viewer's side stops reading while the agent streams,
//               then the session ends.
// The agent's descriptors, threads, resident memory and idle CPU are taken
// after a warm-up and at the end; the script fails when one grew beyond
// its margin. It prints one line per figure.

import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(HERE, '..', 'devserver', 'package.json'));
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const flag = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const AGENT = path.resolve(flag('agent', path.join(HERE, '..', 'build', 'soak', 'bin', 'quillowmar-agent')));
const RECONNECTS = Number(flag('reconnects', 1000));
const MALFORMED_SESSIONS = Number(flag('malformed-sessions', 60));
const STALLED_SESSIONS = Number(flag('stalled-sessions', 10));
const STALL_MS = 2000;
const WARMUP_RECONNECTS = 100;
const WARMUP_SESSIONS = 10; // with malformed input: each of MALFORMED twice
const WARMUP_STALLED = 2;
// What may stay after everything, against the warm-up: descriptors and
// threads come back exactly (GLib may keep a couple of idle workers), the
// allocator's share of the resident size moves by a few MB.
const LIMITS = { fds: 3, threads: 2, rssKiB: 8 * 1024, cpu: 0.02 };
const READ_LIMIT = 4 * 1024 * 1024;
const TICKS = 100; // clock ticks per second of /proc/<pid>/stat

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- the agent's figures -----------------------------------------------------------

function usage(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1]);
  // utime and stime are fields 14 and 15; the command name may hold blanks.
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const cpuTicks = Number(rest[11]) + Number(rest[12]);
  return { fds: readdirSync(`/proc/${pid}/fd`).length, threads: field('Threads'), rssKiB: field('VmRSS'), cpuTicks };
}

// figures waits until descriptors and threads have settled and measures
// the CPU the idle agent uses over two seconds (as a share of one core).
async function figures(pid) {
  let last = usage(pid);
  let since = Date.now();
  const deadline = Date.now() + 15_000;
  while (Date.now() - since < 1000 && Date.now() < deadline) {
    await sleep(50);
    const u = usage(pid);
    if (u.fds !== last.fds || u.threads !== last.threads) since = Date.now();
    last = u;
  }
  const before = usage(pid);
  await sleep(2000);
  const after = usage(pid);
  return { ...after, cpu: (after.cpuTicks - before.cpuTicks) / TICKS / 2 };
}

const show = (f) =>
  `${f.fds} descriptors, ${f.threads} threads, ${(f.rssKiB / 1024).toFixed(1)} MB resident, ` +
  `${(f.cpu * 100).toFixed(1)} % CPU idle, ${(f.cpuTicks / TICKS).toFixed(1)} s CPU in all`;

// ---- the server ----------------------------------------------------------------------

// How a control connection ends, in turn. A rejection (401, 1008,
// "unauthorized") sets the agent's long delay, which only a connection
// that lasted a while resets: one follows each.
const DROPS = [
  'reset', 'close-1000', 'reset', 'close-1001', 'garbage', 'reset', 'binary', 'wrong-type', 'cut-frame',
  'reset', 'unauthorized-error', 'long-then-reset', 'close-1000', 'refuse-503', 'reset', 'code-then-reset',
  'ping-then-reset', 'close-1008', 'long-then-reset', 'refuse-401', 'long-then-reset', 'garbage', 'oversize',
];
// Longer than the soak build's "long connection" (60 ms).
const LONG_MS = 100;

class SoakServer {
  constructor() {
    this.upgrades = 0; // upgrade requests on /ws/agent, refused ones too
    this.hellos = 0;
    this.mode = 'reconnects';
    this.control = null; // the standing control socket (session phases)
    this.sessionWaiters = new Map(); // sid -> resolve(socket)
    this.http = createServer((req, res) => {
      res.writeHead(404);
      res.end();
    });
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });
    this.http.on('upgrade', (req, socket, head) => this.upgrade(req, socket, head));
  }

  listen() {
    return new Promise((resolve) => this.http.listen(0, '127.0.0.1', () => resolve(this.http.address().port)));
  }

  upgrade(req, socket, head) {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/ws/agent/session') {
      const sid = url.searchParams.get('sid');
      const waiter = this.sessionWaiters.get(sid);
      if (!waiter || req.headers.authorization !== `Bearer key-${sid}`) {
        socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
        return;
      }
      this.sessionWaiters.delete(sid);
      this.wss.handleUpgrade(req, socket, head, (ws) => waiter(ws));
      return;
    }
    if (url.pathname !== '/ws/agent') {
      socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
      return;
    }
    const n = this.upgrades++;
    const drop = this.mode === 'reconnects' ? DROPS[n % DROPS.length] : 'stay';
    if (drop === 'refuse-503') {
      socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    if (drop === 'refuse-401') {
      socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      ws.once('message', () => {
        this.hellos++;
        this.dropAfterHello(ws, drop);
      });
      ws.on('error', () => {});
    });
  }

  dropAfterHello(ws, drop) {
    const raw = ws._socket;
    switch (drop) {
      case 'stay':
        this.control = ws;
        ws.on('close', () => {
          if (this.control === ws) this.control = null;
        });
        return;
      case 'reset':
        raw.resetAndDestroy();
        return;
      case 'long-then-reset':
        setTimeout(() => raw.resetAndDestroy(), LONG_MS);
        return;
      case 'close-1000':
      case 'close-1001':
      case 'close-1008':
        ws.close(Number(drop.slice(6)), 'soak');
        return;
      case 'garbage':
        ws.send('{"type":"code","code":');
        break;
      case 'binary':
        ws.send(Buffer.from([0, 1, 2, 3]));
        break;
      case 'wrong-type':
        ws.send(JSON.stringify({ type: 'code', code: 42, expires: 'soon' }));
        break;
      case 'cut-frame':
        // A text frame header announcing 100 bytes, then 3 of them.
        raw.write(Buffer.from([0x81, 100, 0x7b, 0x22, 0x74]));
        setTimeout(() => raw.destroy(), 20);
        return;
      case 'unauthorized-error':
        ws.send(JSON.stringify({ type: 'error', message: 'unauthorized' }));
        break;
      case 'code-then-reset':
        ws.send(JSON.stringify({ type: 'code', code: '123 456 789', expires: Math.floor(Date.now() / 1000) + 600 }));
        setTimeout(() => raw.resetAndDestroy(), 20);
        return;
      case 'ping-then-reset':
        ws.ping();
        setTimeout(() => raw.resetAndDestroy(), 20);
        return;
      case 'oversize':
        ws.send('x'.repeat(READ_LIMIT + 1));
        break;
      default:
        throw new Error(`unknown drop ${drop}`);
    }
    // The agent ends these itself; a connection it keeps is dropped.
    setTimeout(() => raw.destroy(), 2000).unref();
  }

  async waitFor(what, fn, ms = 15_000) {
    const deadline = Date.now() + ms;
    while (!fn()) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await sleep(10);
    }
  }

  // session asks the agent for a session on the standing control
  // connection and returns the session socket it dials.
  async session(sid) {
    await this.waitFor('the control connection', () => this.control);
    const dialed = new Promise((resolve) => this.sessionWaiters.set(sid, resolve));
    this.control.send(JSON.stringify({ type: 'session', sid, key: `key-${sid}`, consent: false, technician: 'Soak' }));
    const timer = sleep(15_000).then(() => null);
    const ws = await Promise.race([dialed, timer]);
    if (!ws) throw new Error(`session ${sid}: the agent did not dial`);
    ws.on('error', () => {});
    return ws;
  }
}

// ---- session phases -------------------------------------------------------------------

// nextMessage resolves with the next message of ws (or null when it closes
// or the time is up).
function nextMessage(ws, ms = 10_000) {
  return new Promise((resolve) => {
    const done = (v) => {
      clearTimeout(timer);
      ws.off('message', onMessage);
      ws.off('close', onClose);
      resolve(v);
    };
    const onMessage = (data, isBinary) => done({ data, isBinary });
    const onClose = () => done(null);
    const timer = setTimeout(() => done(null), ms);
    ws.on('message', onMessage);
    ws.on('close', onClose);
  });
}

function closed(ws, ms = 10_000) {
  if (ws.readyState === ws.CLOSED) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    ws.once('close', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// streamFrames acknowledges frame ends until n frames have arrived.
function streamFrames(ws, n, ms = 10_000) {
  return new Promise((resolve) => {
    let frames = 0;
    const timer = setTimeout(() => finish(false), ms);
    const finish = (ok) => {
      clearTimeout(timer);
      ws.off('message', onMessage);
      resolve(ok);
    };
    const onMessage = (data, isBinary) => {
      if (!isBinary || data[0] !== 2 || data.length < 5) return;
      ws.send(JSON.stringify({ t: 'fa', seq: data.readUInt32BE(1) }));
      if (++frames >= n) finish(true);
    };
    ws.on('message', onMessage);
  });
}

const MALFORMED = [
  () => '{"t":"mm","x":',
  () => '[1,2,3]',
  () => '"just a string"',
  () => JSON.stringify({ t: 'mm', x: 'left', y: {} }),
  () => JSON.stringify({ t: 'k', code: 12345678, d: 'yes' }),
  () => JSON.stringify({ t: 'no-such-type-at-all' }),
  () => JSON.stringify({ t: '' }),
  () => JSON.stringify({ t: 'mm', x: 1e308, y: -1e308 }),
  () => JSON.stringify({ t: 'wh', dx: 2 ** 53, dy: -(2 ** 53) }),
  () => JSON.stringify({ t: 'fa', seq: -1 }),
  () => JSON.stringify({ t: 'monitor', i: 99 }),
  () => JSON.stringify({ t: 'quality', q: 1000, d: true }),
  () => JSON.stringify({ t: 'clip', text: 'x'.repeat(3 * 1024 * 1024) }),
  () => JSON.stringify({ t: 'fput', id: 7, name: '../../etc/passwd', size: -5 }),
  () => JSON.stringify({ t: 'fget', id: 8, path: '/proc/self/mem' }),
  () => JSON.stringify({ t: 'ls', path: '\u0000/' }),
  () => JSON.stringify({ t: 'rtc-offer', sdp: 'v=0\r\nthis is no sdp' }),
  () => JSON.stringify({ t: 'rtc-ice', candidate: { candidate: 'candidate:garbage' } }),
  () => `{"t":"mm","x":1,"y":2,"deep":${'['.repeat(5000)}${']'.repeat(5000)}}`,
  () => Buffer.from([0xff, 0xfe, 0xfd]).toString('latin1'),
  () => Buffer.from([3, 0, 0, 0]),
  () => Buffer.from([3, 0, 0, 0, 7, 1, 2, 3]),
  () => Buffer.from([9]),
  () => Buffer.alloc(0),
  () => Buffer.alloc(2 * 1024 * 1024, 3),
];

async function malformedSession(server, n) {
  const ws = await server.session(`bad-${n}`);
  const hello = await nextMessage(ws);
  if (!hello) throw new Error(`malformed session ${n}: no hello`);
  // A few inputs per session, then an ordinary end unless the agent ended it.
  for (let i = 0; i < 5 && ws.readyState === ws.OPEN; i++) {
    const make = MALFORMED[(n * 5 + i) % MALFORMED.length];
    const m = make();
    if (typeof m === 'string' && m.startsWith('\u00ff')) {
      // Invalid UTF-8 in a text frame, written by hand.
      ws._socket.write(Buffer.from([0x81, 0x83, 0, 0, 0, 0, 0xff, 0xfe, 0xfd]));
    } else {
      ws.send(m);
    }
    await sleep(5);
  }
  if (ws.readyState === ws.OPEN) ws.send(JSON.stringify({ t: 'bye' }));
  if (!(await closed(ws))) throw new Error(`malformed session ${n}: the agent did not end it`);
}

async function stalledSession(server, n) {
  const ws = await server.session(`stall-${n}`);
  if (!(await nextMessage(ws))) throw new Error(`stalled session ${n}: no hello`);
  if (!(await streamFrames(ws, 2))) throw new Error(`stalled session ${n}: no frames`);
  // The viewer's side stops reading: the agent's writes back up.
  ws._socket.pause();
  await sleep(STALL_MS);
  ws._socket.resume();
  // Once it reads again the stream goes on, and the session ends normally.
  if (!(await streamFrames(ws, 2))) throw new Error(`stalled session ${n}: the stream did not resume`);
  ws.send(JSON.stringify({ t: 'bye' }));
  if (!(await closed(ws))) throw new Error(`stalled session ${n}: the agent did not end it`);
}

// ---- main --------------------------------------------------------------------------------

async function main() {
  const dir = mkdtempSync(path.join(tmpdir(), 'qm-soak-agent-'));
  const home = path.join(dir, 'home');
  mkdirSync(home);
  const server = new SoakServer();
  const port = await server.listen();
  const agent = spawn(AGENT, ['-mode', 'quicksupport', '-server', `http://127.0.0.1:${port}`], {
    cwd: dir,
    stdio: ['pipe', 'ignore', 'pipe'],
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: home, TMPDIR: dir, QM_DESKTOP: 'demo',
      // As in the e2e soak: two allocator arenas, so that the resident size
      // measures what is in use rather than how many arenas threads made.
      MALLOC_ARENA_MAX: '2',
      // And a fixed threshold for mapping large blocks of their own: glibc
      // raises it to the largest block freed so far, after which the
      // megabytes of a large message stay in an arena once freed, and the
      // resident size after the same input varies by 10 MB and more from
      // run to run (a leak shows as growth with the number of rounds).
      MALLOC_MMAP_THRESHOLD_: '131072',
    },
  });
  let agentErr = '';
  agent.stderr.on('data', (d) => { agentErr = (agentErr + d).slice(-4000); });
  const exited = new Promise((resolve) => agent.once('exit', (code, sig) => resolve(`exited (${code ?? sig})`)));
  const alive = async (what, p) => {
    const r = await Promise.race([p, exited.then((why) => { throw new Error(`agent ${why} during ${what}\n${agentErr}`); })]);
    return r;
  };
  const failures = [];
  try {
    const pid = agent.pid;
    const started = Date.now();
    // reconnects drops the standing connection and lets the agent
    // reconnect n times, each connection ended in the next way of DROPS.
    const reconnects = async (n) => {
      server.mode = 'reconnects';
      if (server.control) server.control._socket.destroy();
      const target = server.upgrades + n;
      await alive('reconnects', server.waitFor(`${n} reconnects`, () => server.upgrades >= target, 600_000));
    };
    // settled measures the agent idle on a standing control connection.
    const settled = async () => {
      server.mode = 'sessions';
      await server.waitFor('a standing control connection', () => server.control, 30_000);
      return figures(pid);
    };

    // Warm-up: a round of every phase (every way of dropping, every
    // malformed input twice, stalled viewers), until the allocator holds
    // what the largest of them need; then the baseline.
    await reconnects(WARMUP_RECONNECTS);
    server.mode = 'sessions';
    for (let n = 0; n < WARMUP_SESSIONS; n++) await alive('warm-up', malformedSession(server, 1000 + n));
    for (let n = 0; n < WARMUP_STALLED; n++) await alive('warm-up', stalledSession(server, 1000 + n));
    const base = await alive('measuring', settled());
    console.log(`soak: after the warm-up (${WARMUP_RECONNECTS} reconnects, ` +
      `${WARMUP_SESSIONS + WARMUP_STALLED} sessions): ${show(base)}`);

    let t = Date.now();
    const before = { upgrades: server.upgrades, hellos: server.hellos };
    await reconnects(RECONNECTS);
    const took = (Date.now() - t) / 1000;
    console.log(`soak: ${server.upgrades - before.upgrades} control reconnects in ${took.toFixed(1)} s ` +
      `(${server.hellos - before.hellos} of them said hello; ${DROPS.length} ways of dropping in turn)`);

    server.mode = 'sessions';
    t = Date.now();
    for (let n = 0; n < MALFORMED_SESSIONS; n++) await alive('malformed sessions', malformedSession(server, n));
    console.log(`soak: ${MALFORMED_SESSIONS} sessions with malformed input in ${((Date.now() - t) / 1000).toFixed(1)} s`);
    t = Date.now();
    for (let n = 0; n < STALLED_SESSIONS; n++) await alive('stalled sessions', stalledSession(server, n));
    console.log(`soak: ${STALLED_SESSIONS} sessions whose viewer stopped reading for ${STALL_MS / 1000} s ` +
      `in ${((Date.now() - t) / 1000).toFixed(1)} s`);
    server.mode = 'reconnects';
    if (server.control) server.control._socket.destroy();
    await reconnects(DROPS.length);

    const end = await alive('measuring', settled());
    console.log(`soak: at the end (${((Date.now() - started) / 1000).toFixed(0)} s): ${show(end)}`);
    if (end.fds > base.fds + LIMITS.fds) failures.push(`descriptors grew from ${base.fds} to ${end.fds}`);
    if (end.threads > base.threads + LIMITS.threads) failures.push(`threads grew from ${base.threads} to ${end.threads}`);
    if (end.rssKiB > base.rssKiB + LIMITS.rssKiB) {
      failures.push(`resident memory grew from ${(base.rssKiB / 1024).toFixed(1)} to ${(end.rssKiB / 1024).toFixed(1)} MB`);
    }
    if (end.cpu > base.cpu + LIMITS.cpu) {
      failures.push(`idle CPU grew from ${(base.cpu * 100).toFixed(1)} % to ${(end.cpu * 100).toFixed(1)} %`);
    }
  } catch (err) {
    failures.push(err.message);
  } finally {
    agent.kill('SIGTERM');
    const killer = setTimeout(() => agent.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(killer);
    server.wss.close();
    server.http.close();
    server.http.closeAllConnections?.();
    rmSync(dir, { recursive: true, force: true });
  }
  if (failures.length) {
    for (const f of failures) console.log(`soak: FAILED: ${f}`);
    process.exit(1);
  }
  console.log('soak: agent figures flat');
}

await main();
