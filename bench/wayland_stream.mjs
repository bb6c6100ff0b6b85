// Streams the Wayland test desktop (scripts/wayland-desktop: headless
// Mutter, one 1920x1080 monitor) with the built agent through workloads the
// Wayland test client draws (idle, scrolling text-like rows, a moving 96x96
// block, a new full-screen photo 5 times a second) and prints bytes/s,
// frames/s and CPU seconds per wall second of the agent and of Mutter
// (whose screen-cast work the stream costs too). Loopback only.
// Started by scripts/bench-wayland. Options: --seconds N (per workload,
// default 10), --agent PATH, --workload TEXT.

import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const ROOT = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const { WebSocketServer } = createRequire(path.join(ROOT, 'devserver', 'package.json'))('ws');
const { DECODES } = await import(path.join(ROOT, 'devserver', 'public', 'protocol.js'));

const WIDTH = 1920;
const HEIGHT = 1080;
const opts = { seconds: 10, agent: path.join(ROOT, 'build/release/bin/quillowmar-agent'), workload: '' };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in opts) || process.argv[i + 1] === undefined) throw new Error(`unknown option ${process.argv[i]}`);
  opts[key] = key === 'seconds' ? Number(process.argv[i + 1]) : process.argv[i + 1];
}
const CLIENT = path.join(path.dirname(opts.agent), 'qm-wayland-test-client');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const dir = mkdtempSync(path.join(tmpdir(), 'qm-bench-wayland-'));
const children = [];
const env = {};

function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  child.errText = '';
  child.stderr?.on('data', (d) => { child.errText = (child.errText + d).slice(-4000); });
  child.on('error', (err) => { child.errText += err.message; });
  children.push(child);
  return child;
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.stdin?.end();
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

async function waitFor(what, fn, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

const TICK = Number(execFileSync('getconf', ['CLK_TCK']).toString()) || 100;
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICK;
}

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
const send = (line) => client.stdin.write(`${line}\n`);
// Paced commands: fn(n) is sent n times a second for ms, waiting for each
// repaint before the next.
async function paced(ms, perSecond, fn) {
  let n = 0;
  const t0 = Date.now();
  while (Date.now() - t0 < ms) {
    const seen = reports.length;
    send(fn(n));
    await waitFor('the repaint', () => reports.slice(seen).includes('painted 0'), 5000);
    n += 1;
    await sleep(Math.max(0, t0 + (n * 1000) / perSecond - Date.now()));
  }
  return `${(n / (ms / 1000)).toFixed(1)}/s`;
}

const workloads = [
  { name: 'idle', async drive(ms) { await sleep(ms); return 'nothing moves'; } },
  { name: 'scroll 20 rows of 16 px/s', drive: (ms) => paced(ms, 20, () => 'scroll 0 16') },
  {
    name: '96x96 block 30 Hz',
    drive: (ms) => paced(ms, 30, (n) => {
      const x = Math.round((WIDTH - 96) * (0.5 - 0.5 * Math.cos(n / 40)));
      const y = Math.round(500 + 300 * Math.sin(n / 23));
      return `block 0 ${x} ${y}`;
    }),
  },
  { name: 'photo 5/s full screen', drive: (ms) => paced(ms, 5, (n) => `photo 0 ${n % 5}`) },
];

async function startAgent() {
  const stats = { bytes: 0, frames: 0, hello: null };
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
        }
        return;
      }
      if (data[0] === 2 && data.length >= 5) {
        stats.frames += 1;
        ws.send(JSON.stringify({ t: 'fa', seq: data.readUInt32BE(1) }));
      }
    });
  });
  const agent = start(opts.agent, ['-mode', 'quicksupport', '-server', `http://127.0.0.1:${wss.address().port}`],
    { cwd: dir, env: { PATH: process.env.PATH, HOME: dir, TMPDIR: dir, ...env } });
  agent.stdout.resume();
  await waitFor('the agent\'s first frame', () => stats.frames > 0).catch((err) => {
    throw new Error(`${err.message}\n${agent.errText}`);
  });
  return { pid: agent.pid, stats, close: async () => { await stop(agent); wss.close(); } };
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
  createInterface({ input: client.stdout }).on('line', (line) => reports.push(line));
  await waitFor('the client\'s window', () => reports.includes('shown 0'));
  const mutter = mutterPid();
  console.log(`bench-wayland: ${WIDTH}x${HEIGHT} headless Mutter (pid ${mutter}), ${opts.seconds} s per workload, ` +
    'first without a streamer (what the desktop costs alone), then with the agent');
  const rows = [];
  const measure = async (streamer, agent) => {
    for (const w of workloads) {
      if (opts.workload && !w.name.includes(opts.workload)) continue;
      send('pattern 0');
      await sleep(1500);
      const stats = agent ? agent.stats : { bytes: 0, frames: 0 };
      const before = { t: performance.now(), cpu: agent ? cpuSeconds(agent.pid) : 0,
        mcpu: mutter ? cpuSeconds(mutter) : 0, bytes: stats.bytes, frames: stats.frames };
      const did = await w.drive(opts.seconds * 1000);
      const secs = (performance.now() - before.t) / 1000;
      rows.push({ name: w.name, streamer, did, bytes: (stats.bytes - before.bytes) / secs,
        frames: (stats.frames - before.frames) / secs, cpu: agent ? (cpuSeconds(agent.pid) - before.cpu) / secs : 0,
        mcpu: mutter ? (cpuSeconds(mutter) - before.mcpu) / secs : NaN });
    }
  };
  await measure('none', null);
  const agent = await startAgent();
  await sleep(2000);
  await measure('agent', agent);
  await agent.close();
  const fmt = (v) => (v >= 1e6 ? `${(v / 1e6).toFixed(2)} MB/s` : v >= 1e3 ? `${(v / 1e3).toFixed(1)} kB/s` : `${v.toFixed(0)} B/s`);
  console.log('');
  console.log('| workload | streamer | bytes/s | frames/s | streamer CPU s/s | Mutter CPU s/s | workload achieved |');
  console.log('|---|---|---:|---:|---:|---:|---|');
  for (const w of workloads) {
    for (const r of rows.filter((x) => x.name === w.name)) {
      console.log(`| ${r.name} | ${r.streamer} | ${fmt(r.bytes)} | ${r.frames.toFixed(1)} | ${r.cpu.toFixed(3)} | ` +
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
