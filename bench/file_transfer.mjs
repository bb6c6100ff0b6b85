// File transfer throughput of a real session: the built agent (headless
// desktop, no screen to stream) against a loopback server of our own that
// plays both the service's server and the technician's viewer on the
// session socket. One upload and one download of --mib MiB (default 100),
// paced the way the viewer paces them (48 KiB chunks, at most 1 MiB beyond
// the agent's last acknowledgement; every download chunk acknowledged at
// once). Prints MiB/s of each and the agent's resident memory (now and its
// peak) before and after. Started by bench/file-transfer; 127.0.0.1 only.
//
// Options: --mib N, --agent PATH, --rounds N (each direction, default 1).

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, statSync, writeSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const { WebSocketServer } = createRequire(path.join(ROOT, 'devserver', 'package.json'))('ws');

const CHUNK = 48 * 1024;
const WINDOW = 1024 * 1024;
const FILE_CHUNK = 3;

const opts = { mib: 100, agent: path.join(ROOT, 'build/release/bin/quillowmar-agent'), rounds: 1 };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in opts) || process.argv[i + 1] === undefined) throw new Error(`unknown option ${process.argv[i]}`);
  opts[key] = key === 'agent' ? process.argv[i + 1] : Number(process.argv[i + 1]);
}
const SIZE = opts.mib * 1024 * 1024;

const dir = mkdtempSync(path.join(tmpdir(), 'qm-bench-files-'));
const home = path.join(dir, 'home');
mkdirSync(path.join(home, 'Desktop'), { recursive: true });

// The agent's memory from /proc: resident now and the peak so far, in MiB.
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? NaN);
  return { rss: kib('VmRSS') / 1024, peak: kib('VmHWM') / 1024 };
}
const mem = (m) => `RSS ${m.rss.toFixed(1)} MiB, peak ${m.peak.toFixed(1)} MiB`;

function chunkFrame(id, data, off, len) {
  const frame = Buffer.allocUnsafe(5 + len);
  frame[0] = FILE_CHUNK;
  frame.writeUInt32BE(id, 1);
  data.copy(frame, 5, off, off + len);
  return frame;
}

// The session socket, with a queue of the agent's messages by type.
class Session {
  constructor(ws) {
    this.ws = ws;
    this.waiters = [];
    this.onBinary = null;
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        if (data[0] === 2 && data.length >= 5) ws.send(JSON.stringify({ t: 'fa', seq: data.readUInt32BE(1) }));
        else this.onBinary?.(data);
        return;
      }
      const msg = JSON.parse(data.toString());
      for (const w of this.waiters) {
        if (w.match(msg)) {
          this.waiters.splice(this.waiters.indexOf(w), 1);
          w.resolve(msg);
          return;
        }
      }
      this.onText?.(msg);
    });
  }

  next(match, ms = 60_000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no answer from the agent')), ms);
      this.waiters.push({ match, resolve: (m) => { clearTimeout(timer); resolve(m); } });
    });
  }

  send(msg) { this.ws.send(JSON.stringify(msg)); }

  // The socket's own buffer is kept small, as a browser's would be.
  async drain() {
    while (this.ws.bufferedAmount > 4 * CHUNK) await new Promise((resolve) => setImmediate(resolve));
  }
}

async function upload(s, id, data) {
  let acked = 0;
  let wake = null;
  s.onText = (msg) => {
    if (msg.t === 'fack' && msg.id === id) {
      acked = Math.max(acked, msg.size);
      wake?.();
    } else if (msg.t === 'ferr') {
      throw new Error(`upload: ${msg.text}`);
    }
  };
  const done = s.next((m) => (m.t === 'fdone' || m.t === 'ferr') && m.id === id);
  const t0 = process.hrtime.bigint();
  s.send({ t: 'fput', id, name: `upload-${id}.bin`, size: data.length });
  for (let off = 0; off < data.length;) {
    if (off - acked >= WINDOW) {
      await new Promise((resolve) => { wake = resolve; });
      wake = null;
      continue;
    }
    const len = Math.min(CHUNK, data.length - off, WINDOW - (off - acked));
    s.ws.send(chunkFrame(id, data, off, len));
    off += len;
    await s.drain();
  }
  s.send({ t: 'fend', id, size: data.length });
  const end = await done;
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  if (end.t !== 'fdone') throw new Error(`upload: ${end.text}`);
  if (statSync(end.path).size !== data.length) throw new Error('upload: stored size differs');
  rmSync(end.path);
  return secs;
}

async function download(s, id, file) {
  let received = 0;
  s.onBinary = (data) => {
    if (data[0] !== FILE_CHUNK || data.readUInt32BE(1) !== id) return;
    received += data.length - 5;
    s.send({ t: 'fack', id, size: received });
  };
  const started = s.next((m) => (m.t === 'fput' || m.t === 'ferr') && m.id === id);
  const ended = s.next((m) => (m.t === 'fend' || m.t === 'ferr') && m.id === id);
  const t0 = process.hrtime.bigint();
  s.send({ t: 'fget', id, path: file });
  const head = await started;
  if (head.t !== 'fput') throw new Error(`download: ${head.text}`);
  const end = await ended;
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  if (end.t !== 'fend' || received !== SIZE) throw new Error(`download: ${end.text ?? `${received} bytes`}`);
  return secs;
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 16 << 20 });
await once(wss, 'listening');
let sessionReady;
const sessionPromise = new Promise((resolve) => { sessionReady = resolve; });
wss.on('connection', (ws, req) => {
  if (req.url === '/ws/agent') {
    ws.once('message', () => ws.send(JSON.stringify({
      type: 'session', sid: 'bench', key: 'bench-key', consent: false, technician: 'Bench',
    })));
    return;
  }
  const s = new Session(ws);
  s.next((m) => m.t === 'hello').then(() => sessionReady(s));
});

const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: home, TMPDIR: dir };
const agent = spawn(opts.agent, ['-mode', 'quicksupport', '-server', `http://127.0.0.1:${wss.address().port}`],
  { stdio: ['pipe', 'ignore', 'pipe'], cwd: dir, env });
let errText = '';
agent.stderr.on('data', (d) => { errText = (errText + d).slice(-4000); });

try {
  const s = await Promise.race([sessionPromise, new Promise((_, reject) => setTimeout(
    () => reject(new Error(`the agent did not start a session\n${errText}`)), 20_000))]);
  const data = Buffer.alloc(SIZE);
  for (let i = 0; i < SIZE; i += 4096) data.writeUInt32BE((i * 2654435761) >>> 0, i);
  const file = path.join(home, 'download.bin');
  const fd = openSync(file, 'w');
  writeSync(fd, data);
  closeSync(fd);

  const m0 = memory(agent.pid);
  console.log(`file-transfer: ${opts.mib} MiB each way, agent ${path.relative(ROOT, opts.agent)}`);
  console.log(`  before:          ${mem(m0)}`);
  let id = 1;
  for (let r = 0; r < opts.rounds; r++) {
    const up = await upload(s, id++, data);
    console.log(`  upload:   ${(opts.mib / up).toFixed(1).padStart(7)} MiB/s (${up.toFixed(2)} s)   ${mem(memory(agent.pid))}`);
  }
  for (let r = 0; r < opts.rounds; r++) {
    const down = await download(s, id++, file);
    console.log(`  download: ${(opts.mib / down).toFixed(1).padStart(7)} MiB/s (${down.toFixed(2)} s)   ${mem(memory(agent.pid))}`);
  }
  const left = readdirSync(path.join(home, 'Desktop'));
  if (left.length > 0) throw new Error(`left behind: ${left.join(', ')}`);
  s.send({ t: 'bye' });
} finally {
  agent.kill('SIGTERM');
  await once(agent, 'exit');
  for (const c of wss.clients) c.terminate();
  wss.close();
  rmSync(dir, { recursive: true, force: true });
}
