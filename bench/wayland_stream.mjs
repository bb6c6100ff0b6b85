// Streams the Wayland test desktop (scripts/wayland-desktop: headless
// Mutter, one 1920x1080 monitor) with the built agent through workloads the
// Wayland test client draws (idle, scrolling text-like rows, scrolling rows
// alike but for their number, a moving 96x96 block, a 640x360 video, a new
// full-screen photo 5 times a second) and prints bytes/s,
// frames/s and CPU seconds per wall second of the agent and of Mutter
// (whose screen-cast work the stream costs too); then the same for GNOME's
// own remote-desktop server (gnome-remote-desktop, headless, RDP, mirroring
// the monitor) with xfreerdp on a private Xvfb as its client, whose bytes
// are the server's TCP bytes sent (its frames are not counted). Each
// workload starts once the streamer has been quiet for a second. Loopback
// only (the RDP server in a network namespace of its own). Started by
// scripts/bench-wayland. Options: --seconds N (per workload, default 10),
// --agent PATH, --workload TEXT, --only agent|grd, --codec LIST (the
// agent's streams measured: tiles, h264; default both), --rdp 'OPTIONS' (more
// xfreerdp options; default /gfx, the graphics pipeline, which costs far
// fewer bytes than the plain bitmap updates of --rdp '').

import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { cpuSeconds, fmtRate, sleep, starter, stop, waitFor } from './processes.mjs';

const ROOT = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const { WebSocketServer } = createRequire(path.join(ROOT, 'devserver', 'package.json'))('ws');
const { DECODES } = await import(path.join(ROOT, 'devserver', 'public', 'protocol.js'));

const WIDTH = 1920;
const HEIGHT = 1080;
const opts = { seconds: 10, agent: path.join(ROOT, 'build/release/bin/quillowmar-agent'), workload: '', only: '',
  rdp: '/gfx', codec: 'tiles,h264' };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in opts) || process.argv[i + 1] === undefined) throw new Error(`unknown option ${process.argv[i]}`);
  opts[key] = key === 'seconds' ? Number(process.argv[i + 1]) : process.argv[i + 1];
}
const CLIENT = path.join(path.dirname(opts.agent), 'qm-wayland-test-client');

const dir = mkdtempSync(path.join(tmpdir(), 'qm-bench-wayland-'));
const children = [];
const start = starter(children, () => ({ stdio: ['pipe', 'pipe', 'pipe'] }));
const env = {};





// The Mutter of our desktop: the mutter process whose environment names our
// runtime directory.
function mutterPid() {
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      if (readFileSync(`/proc/${p}/comm`, 'utf8').trim() !== 'mutter') continue;
      if (readFileSync(`/proc/${p}/environ`, 'utf8').includes(`XDG_RUNTIME_DIR=${env.XDG_RUNTIME_DIR}\0`)) return Number(p);
    } catch { /* gone */ }
  }
  return 0;
}

let client = null;
const reports = [];
let onReport = () => {};
const send = (line) => client.stdin.write(`${line}\n`);
// waitReport waits for the client's report line at or after index from,
// woken by each report (not polled: a repaint may take only a few ms).
async function waitReport(line, from, ms) {
  const deadline = Date.now() + ms;
  while (!reports.includes(line, from)) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`timed out waiting for "${line}" from the test client`);
    let timer;
    await new Promise((resolve) => {
      onReport = resolve;
      timer = setTimeout(resolve, left);
    });
    clearTimeout(timer);
  }
}
// Paced commands: fn(n) is sent n times a second for ms, waiting for each
// repaint before the next.
async function paced(ms, perSecond, fn) {
  let n = 0;
  const t0 = Date.now();
  while (Date.now() - t0 < ms) {
    const seen = reports.length;
    send(fn(n));
    await waitReport('painted 0', seen, 5000);
    n += 1;
    await sleep(Math.max(0, t0 + (n * 1000) / perSecond - Date.now()));
  }
  return `${(n / (ms / 1000)).toFixed(1)}/s`;
}

const workloads = [
  { name: 'idle', async drive(ms) { await sleep(ms); return 'nothing moves'; } },
  { name: 'scroll 20 rows of 16 px/s', drive: (ms) => paced(ms, 20, () => 'scroll 0 16') },
  { name: 'scroll repeated rows 20/s', drive: (ms) => paced(ms, 20, (n) => `lines 0 16 ${n}`) },
  {
    name: '96x96 block 30 Hz',
    drive: (ms) => paced(ms, 30, (n) => {
      const x = Math.round((WIDTH - 96) * (0.5 - 0.5 * Math.cos(n / 40)));
      const y = Math.round(500 + 300 * Math.sin(n / 23));
      return `block 0 ${x} ${y}`;
    }),
  },
  { name: 'video 640x360 30 frames/s', drive: (ms) => paced(ms, 30, (n) => `video 0 ${n}`) },
  { name: 'photo 5/s full screen', drive: (ms) => paced(ms, 5, (n) => `photo 0 ${n % 5}`) },
];

async function startAgent(codec) {
  const stats = { bytes: 0, frames: 0, hello: null, codec: '' };
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await once(wss, 'listening');
  wss.on('connection', (ws, req) => {
    if (req.url === '/ws/agent') {
      ws.once('message', () => ws.send(JSON.stringify({
        type: 'session', sid: 'bench', key: 'bench-key', consent: false, technician: 'Bench',
      })));
      return;
    }
    ws.on('message', (data, isBinary) => {
      stats.bytes += data.length;
      if (!isBinary) {
        const msg = JSON.parse(data.toString());
        if (msg.t === 'hello' && !stats.hello) {
          stats.hello = msg;
          ws.send(JSON.stringify({ t: 'decode', caps: Object.fromEntries(Object.keys(DECODES).map((k) => [k, true])) }));
          if (codec === 'h264') ws.send(JSON.stringify({ t: 'codec', codec: 'h264' }));
        }
        if (msg.t === 'stream') stats.codec = msg.codec;
        return;
      }
      if (data[0] === 2 && data.length >= 5) {
        stats.frames += 1;
        ws.send(JSON.stringify({ t: 'fa', seq: data.readUInt32BE(1) }));
      } else if (data[0] === 5 && data.length >= 6 && (data[1] & 2) !== 0) {
        // The last fragment of a video picture.
        stats.frames += 1;
        ws.send(JSON.stringify({ t: 'fa', seq: data.readUInt32BE(2) }));
      }
    });
  });
  const agent = start(opts.agent, ['-mode', 'quicksupport', '-server', `http://127.0.0.1:${wss.address().port}`],
    { cwd: dir, env: { PATH: process.env.PATH, HOME: dir, TMPDIR: dir, ...env } });
  agent.stdout.resume();
  await waitFor('the agent\'s first frame', () => stats.frames > 0 && stats.codec === codec).catch((err) => {
    throw new Error(`${err.message} (${codec})\n${agent.errText}`);
  });
  return { pid: agent.pid, stats, close: async () => { await stop(agent); wss.close(); } };
}

const onPath = (name) => {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};

// GNOME's remote-desktop server in headless mode on the same Mutter, its
// settings and credentials in files of the benchmark's own, in a network
// namespace of its own (only its loopback: the RDP port is reachable from
// nowhere else), and xfreerdp on a private Xvfb as its client inside that
// namespace. The X display and the desktop's bus and PipeWire are reached
// through their socket files, which the namespace does not hide.
const RDP_PORT = 3389;
async function startGrd() {
  const daemon = '/usr/libexec/gnome-remote-desktop-daemon';
  const missing = [daemon, 'grdctl', 'xfreerdp', 'Xvfb', 'openssl', 'unshare', 'nsenter', 'ip', 'ss']
    .filter((t) => !(t.startsWith('/') ? existsSync(t) : onPath(t)));
  if (missing.length) {
    console.log(`bench-wayland: no gnome-remote-desktop run (missing: ${missing.join(', ')})`);
    return null;
  }
  const genv = { PATH: process.env.PATH, HOME: dir, ...env, GSETTINGS_BACKEND: 'keyfile',
    XDG_CONFIG_HOME: path.join(dir, 'grd-config'), XDG_DATA_HOME: path.join(dir, 'grd-data') };
  const cert = path.join(dir, 'grd-cert.pem');
  const key = path.join(dir, 'grd-key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
    '-subj', '/CN=localhost'], { stdio: 'ignore' });
  for (const args of [['set-tls-cert', cert], ['set-tls-key', key], ['set-credentials', 'bench', 'bench-pw'],
    ['disable-view-only'], ['enable']]) {
    execFileSync('grdctl', ['--headless', 'rdp', ...args], { env: genv, stdio: 'ignore' });
  }
  // unshare and sh exec in place: the process is the daemon once its name
  // says so, and its namespace is the benchmark's.
  const server = start('unshare', ['--net', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', daemon,
    '--headless', '--rdp-port', String(RDP_PORT)], { env: genv });
  await waitFor('gnome-remote-desktop started', () => {
    try {
      return readFileSync(`/proc/${server.pid}/comm`, 'utf8').startsWith('gnome-remote');
    } catch {
      return false;
    }
  });
  const inNs = ['--net=' + `/proc/${server.pid}/ns/net`, '--'];
  const ss = (filter) => execFileSync('nsenter', [...inNs, 'ss', '-tnH', ...filter, `( sport = :${RDP_PORT} )`])
    .toString();
  await waitFor('gnome-remote-desktop listening', () => ss(['-l']).trim() !== '');
  let n = 90;
  while (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) n += 1;
  const xvfb = start('Xvfb', [`:${n}`, '-screen', '0', `${WIDTH}x${HEIGHT}x24`, '-nolisten', 'tcp']);
  await waitFor('the client\'s Xvfb', () => existsSync(`/tmp/.X11-unix/X${n}`));
  const client = start('nsenter', [...inNs, 'xfreerdp', `/v:127.0.0.1:${RDP_PORT}`, '/u:bench', '/p:bench-pw',
    '/cert:ignore', `/w:${WIDTH}`, `/h:${HEIGHT}`, '/bpp:32', ...opts.rdp.split(' ').filter(Boolean)],
  { env: { PATH: process.env.PATH, HOME: dir, DISPLAY: `:${n}` } });
  client.stdout.resume();
  // The server's bytes sent on its connections (ss reports them per socket).
  const bytesSent = () => [...ss(['-i']).matchAll(/bytes_sent:(\d+)/g)].reduce((sum, m) => sum + Number(m[1]), 0);
  await waitFor('gnome-remote-desktop streaming', () => bytesSent() > 100000, 30000).catch((err) => {
    throw new Error(`${err.message}\n${server.errText}\n${client.errText}`);
  });
  return {
    pid: server.pid, bytesSent,
    async close() {
      await stop(client);
      await stop(xvfb);
      await stop(server);
    },
  };
}

async function main() {
  for (const f of [opts.agent, CLIENT]) if (!existsSync(f)) throw new Error(`${f} is missing (build it first)`);
  const desktop = start('bash', [path.join(ROOT, 'scripts', 'wayland-desktop'), '--monitor', `${WIDTH}x${HEIGHT}`],
    { env: { ...process.env, TMPDIR: dir } });
  await new Promise((resolve, reject) => {
    createInterface({ input: desktop.stdout }).on('line', (line) => {
      if (line === 'ready') resolve();
      const eq = line.indexOf('=');
      if (eq > 0 && line.slice(eq + 1) !== '') env[line.slice(0, eq)] = line.slice(eq + 1);
    });
    desktop.once('exit', (code) => reject(new Error(`wayland-desktop exited (${code}): ${desktop.errText}`)));
  });
  client = start(CLIENT, [], { env: { PATH: process.env.PATH, ...env } });
  createInterface({ input: client.stdout }).on('line', (line) => {
    reports.push(line);
    onReport();
  });
  await waitReport('shown 0', 0, 20000);
  const mutter = mutterPid();
  console.log(`bench-wayland: ${WIDTH}x${HEIGHT} headless Mutter (pid ${mutter}), ${opts.seconds} s per workload, ` +
    'first without a streamer (what the desktop costs alone), then with the agent, then with ' +
    'gnome-remote-desktop');
  const rows = [];
  // quiet waits until the streamer has sent nothing for a second (the
  // refinement of the previous picture done), at most 15 s.
  const quiet = async (sample) => {
    const deadline = Date.now() + 15000;
    let last = sample().bytes;
    let since = Date.now();
    while (Date.now() - since < 1000 && Date.now() < deadline) {
      await sleep(100);
      const now = sample().bytes;
      if (now !== last) {
        last = now;
        since = Date.now();
      }
    }
  };
  // sample() gives the streamer's bytes and frames so far.
  const measure = async (streamer, pid, sample) => {
    for (const w of workloads) {
      if (opts.workload && !w.name.includes(opts.workload)) continue;
      send('pattern 0');
      await sleep(1500);
      await quiet(sample);
      const b = { t: performance.now(), cpu: pid ? cpuSeconds(pid) : 0, mcpu: mutter ? cpuSeconds(mutter) : 0,
        ...sample() };
      const did = await w.drive(opts.seconds * 1000);
      const secs = (performance.now() - b.t) / 1000;
      const a = sample();
      rows.push({ name: w.name, streamer, did, bytes: (a.bytes - b.bytes) / secs,
        frames: a.frames === null ? null : (a.frames - b.frames) / secs,
        cpu: pid ? (cpuSeconds(pid) - b.cpu) / secs : 0, mcpu: mutter ? (cpuSeconds(mutter) - b.mcpu) / secs : NaN });
    }
  };
  await measure('none', 0, () => ({ bytes: 0, frames: 0 }));
  if (!opts.only || opts.only === 'agent') {
    for (const codec of opts.codec.split(',').filter(Boolean)) {
      const agent = await startAgent(codec);
      await sleep(2000);
      await measure(`agent (${codec})`, agent.pid, () => ({ bytes: agent.stats.bytes, frames: agent.stats.frames }));
      await agent.close();
    }
  }
  if (!opts.only || opts.only === 'grd') {
    const grd = await startGrd();
    if (grd) {
      await sleep(2000);
      await measure(`gnome-remote-desktop (RDP${opts.rdp ? ` ${opts.rdp}` : ''})`, grd.pid, () => ({ bytes: grd.bytesSent(), frames: null }));
      await grd.close();
    }
  }
  const fmt = fmtRate;
  console.log('');
  console.log('| workload | streamer | bytes/s | frames/s | streamer CPU s/s | Mutter CPU s/s | workload achieved |');
  console.log('|---|---|---:|---:|---:|---:|---|');
  for (const w of workloads) {
    for (const r of rows.filter((x) => x.name === w.name)) {
      console.log(`| ${r.name} | ${r.streamer} | ${fmt(r.bytes)} | ${r.frames === null ? '–' : r.frames.toFixed(1)} | ` +
        `${r.cpu.toFixed(3)} | ` +
        `${r.mcpu.toFixed(3)} | ${r.did} |`);
    }
  }
}

let failed = false;
try {
  await main();
} catch (err) {
  console.error(`bench-wayland: ${err.message}`);
  failed = true;
} finally {
  for (const child of children.reverse()) await stop(child);
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
