// Streams one private Xvfb with the built agent and with x0vncserver, one
// after the other, through the same workloads, and prints bytes/s,
// frames/s and the streamer's CPU seconds per wall second for each. What
// the agent sends is also drawn by the viewer's own decoding in headless
// Chromium (bench/stream_viewer.html): a second after each workload's last
// change that picture is compared with the screen (mean difference per
// channel, share of pixels off by more than 48).
// Started by scripts/bench-stream; everything stays on 127.0.0.1.
//
// Options: --seconds N (per workload, default 10), --agent PATH,
// --encoding tight|zrle|raw (the RFB client's choice, default tight),
// --only agent|vnc, --workload TEXT (only the workloads whose name holds
// TEXT), --decode LIST (what the agent is told the viewer decodes, comma-
// separated; default the viewer's own, "none" for the plain stream),
// --codec LIST (the agent's streams measured: tiles, h264; default both),
// --fidelity on|off (the picture comparison; needs chromium and e2e's
// playwright-core).

import { execFile, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { open } from 'node:fs/promises';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { cpuSeconds, fmtRate, sleep, starter, stop, waitFor } from './processes.mjs';

const ROOT = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const { WebSocketServer } = createRequire(path.join(ROOT, 'devserver', 'package.json'))('ws');
const { DECODES } = await import(path.join(ROOT, 'devserver', 'public', 'protocol.js'));

const WIDTH = 1920;
const HEIGHT = 1080;
const PHOTOS = 5;

const opts = {
  seconds: 10, agent: path.join(ROOT, 'build/release/bin/quillowmar-agent'), encoding: 'tight', only: '', workload: '',
  decode: Object.keys(DECODES).join(','), codec: 'tiles,h264', fidelity: 'on',
};
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in opts) || process.argv[i + 1] === undefined) throw new Error(`unknown option ${process.argv[i]}`);
  opts[key] = key === 'seconds' ? Number(process.argv[i + 1]) : process.argv[i + 1];
}

const dir = mkdtempSync(path.join(tmpdir(), 'qm-bench-stream-'));
const children = [];
let display = '';
const xenv = () => ({ PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: dir, DISPLAY: display });
const start = starter(children, () => ({ stdio: ['ignore', 'ignore', 'pipe'], env: xenv() }), 2000);



// Runs a command to its end; `anyStatus` accepts a failing exit status
// (display -window root ends with 1 after setting the picture).
const run = (command, args, anyStatus = false) => new Promise((resolve, reject) => {
  execFile(command, args, { env: xenv(), maxBuffer: 1 << 20 },
    (err, stdout) => (err && !(anyStatus && typeof err.code === 'number') ? reject(err) : resolve(stdout)));
});



// ---- the X display and its workloads ----

const screen = { xterm: null, fifo: null, lines: 0 };

async function startDisplay() {
  // Xvfb picks a free display itself and names it once it accepts clients:
  // tests and other runs beside this one never share a display.
  const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', `${WIDTH}x${HEIGHT}x24`, '-nolisten', 'tcp', '-br', '-noreset'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const [number] = await Promise.race([once(xvfb.stdio[3], 'data'),
    once(xvfb, 'exit').then(() => { throw new Error(`Xvfb exited: ${xvfb.errText}`); })]);
  display = `:${String(number).trim()}`;
  await waitFor('the X display', async () => {
    try {
      await run('xdpyinfo', []);
      return true;
    } catch {
      return false;
    }
  });
  const fifo = path.join(dir, 'xterm.fifo');
  execFileSync('mkfifo', [fifo]);
  screen.xterm = start('xterm', ['-geometry', '300x80+0+0', '-e', 'cat', fifo]);
  screen.fifo = await open(fifo, 'w');
  for (let i = 0; i < 80; i++) await writeLine();
}

const WORDS = 'capture encode tile frame acknowledge viewer session stream pixel window scroll photo'.split(' ');
const LOG = ('info warn debug connected request reply took ms bytes path /var/log/syslog user admin ' +
  'opened closed socket handshake timeout retry 200 404 GET POST config loaded module started worker ' +
  'queue flushed cache miss hit compile linking object archive test passed failed').split(' ');
let seed = 12345;
function rand(n) {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return Math.floor((seed / 2147483648) * n);
}

// `repeated`: every line the same words after its number, so a scroll
// changes only the number column; otherwise log-like lines of random words
// and lengths, so a scroll changes the whole terminal.
async function writeLine(repeated = false) {
  screen.lines += 1;
  let text;
  if (repeated) {
    text = `${WORDS.join(' ')} ${[...WORDS].reverse().join(' ')}`;
  } else {
    const words = [];
    for (let n = 20 + rand(200); words.join(' ').length < n;) words.push(LOG[rand(LOG.length)]);
    text = words.join(' ');
  }
  await screen.fifo.write(`${String(screen.lines).padStart(6)} ${text}\n`);
}

async function scroll(ms, repeated) {
  let n = 0;
  const t0 = Date.now();
  while (Date.now() - t0 < ms) {
    await writeLine(repeated);
    n += 1;
    await sleep(Math.max(0, t0 + n * 50 - Date.now()));
  }
  return `${(n / (ms / 1000)).toFixed(1)} lines/s`;
}

async function windowId(cls) {
  const out = await run('xdotool', ['search', '--sync', '--maxdepth', '1', '--class', cls]);
  return out.trim().split('\n')[0];
}

// Photo-like pictures made once, before any measurement.
async function makePhotos() {
  await Promise.all(Array.from({ length: PHOTOS }, (_, i) => run('convert',
    ['-size', `${WIDTH}x${HEIGHT}`, '-seed', String(i + 1), 'plasma:fractal', '-blur', '0x1', '-depth', '8',
      path.join(dir, `photo${i}.ppm`)])));
}

// Each workload: setup before the measured window, a driver that runs for
// `ms` and returns what it did, and a teardown.
const workloads = [
  {
    name: 'idle xterm',
    async drive(ms) { await sleep(ms); return 'nothing moves'; },
  },
  {
    name: 'scroll 20 lines/s',
    async setup() {
      seed = 12345;
      for (let i = 0; i < 80; i++) await writeLine();
    },
    drive: (ms) => scroll(ms, false),
  },
  {
    name: 'scroll repeated lines 20 lines/s',
    async setup() { for (let i = 0; i < 80; i++) await writeLine(true); },
    drive: (ms) => scroll(ms, true),
  },
  {
    name: '96x96 window 30 Hz',
    async setup(state) {
      state.logo = start('xlogo', ['-geometry', '96x96+0+500']);
      state.wid = await windowId('xlogo');
    },
    // One xdotool per move: a single chained xdotool holds its requests
    // until it exits.
    async drive(ms, state) {
      let n = 0;
      const t0 = Date.now();
      while (Date.now() - t0 < ms) {
        const x = Math.round((WIDTH - 96) * (0.5 - 0.5 * Math.cos(n / 40)));
        const y = Math.round(500 + 300 * Math.sin(n / 23));
        await run('xdotool', ['windowmove', state.wid, String(x), String(y)]);
        n += 1;
        await sleep(Math.max(0, t0 + (n * 1000) / 30 - Date.now()));
      }
      return `${(n / (ms / 1000)).toFixed(1)} moves/s`;
    },
    async teardown(state) { await stop(state.logo); },
  },
  {
    // A player's window of moving pictures (a camera panning over a
    // photo), stopped (SIGSTOP) for the picture comparison.
    name: 'video 640x360 30 frames/s',
    async setup(state) {
      state.player = start('ffplay', ['-loglevel', 'error', '-an', '-noborder', '-left', '640', '-top', '300',
        '-window_title', 'bench-video', '-f', 'lavfi',
        `movie=${path.join(dir, 'photo0.ppm')}:loop=0,setpts=N/30/TB,` +
          "crop=640:360:x='mod(n*4,1280)':y='360+180*sin(n/50)'"]);
      await run('xdotool', ['search', '--sync', '--name', 'bench-video']);
    },
    async drive(ms) { await sleep(ms); return 'playing'; },
    still(state) { state.player.kill('SIGSTOP'); },
    async teardown(state) {
      state.player.kill('SIGCONT');
      await stop(state.player);
    },
  },
  {
    name: 'photo 5/s full screen',
    async setup(state) {
      state.wid = await windowId('xterm');
      await run('xdotool', ['windowunmap', '--sync', state.wid]);
    },
    async drive(ms) {
      let n = 0;
      const t0 = Date.now();
      while (Date.now() - t0 < ms) {
        await run('display', ['-window', 'root', path.join(dir, `photo${n % PHOTOS}.ppm`)], true);
        n += 1;
        await sleep(Math.max(0, t0 + n * 200 - Date.now()));
      }
      return `${(n / (ms / 1000)).toFixed(1)} photos/s`;
    },
    async teardown(state) {
      await run('xsetroot', ['-solid', 'black']);
      await run('xdotool', ['windowmap', '--sync', state.wid]);
    },
  },
];

// ---- streamer (a): the agent against a loopback server of our own ----

// The page that draws what the agent sends (bench/stream_viewer.html), and
// the viewer's protocol.js it imports.
const PAGES = {
  '/': ['text/html', path.join(ROOT, 'bench', 'stream_viewer.html')],
  '/protocol.js': ['text/javascript', path.join(ROOT, 'devserver', 'public', 'protocol.js')],
};

async function startAgent(codec) {
  const stats = { bytes: 0, frames: 0, tiles: 0, hello: null };
  const server = http.createServer((req, res) => {
    const page = PAGES[req.url];
    if (!page) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': page[0] }).end(readFileSync(page[1]));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const wss = new WebSocketServer({ server });
  const port = server.address().port;
  // The page's socket: everything the session sends goes on to it.
  let feed = null;
  let page = null;
  if (browser) {
    page = await browser.newPage();
    const fed = new Promise((resolve) => wss.once('connection', (ws, req) => {
      if (req.url === '/feed') resolve(ws);
    }));
    await page.goto(`http://127.0.0.1:${port}/`);
    feed = await fed;
  }
  wss.on('connection', (ws, req) => {
    if (req.url === '/feed') return;
    if (req.url === '/ws/agent') {
      // Control connection: ask for one session without a consent question.
      ws.once('message', () => ws.send(JSON.stringify({
        type: 'session', sid: 'bench', key: 'bench-key', consent: false, technician: 'Bench',
      })));
      return;
    }
    // The session socket: count everything, acknowledge every frame at once.
    ws.on('message', (data, isBinary) => {
      stats.bytes += data.length;
      feed?.send(data, { binary: isBinary });
      if (!isBinary) {
        const msg = JSON.parse(data.toString());
        if (msg.t === 'hello' && !stats.hello) {
          stats.hello = msg;
          // What the viewer announces (--decode none: the plain stream).
          const caps = Object.fromEntries(opts.decode.split(',').filter((k) => k && k !== 'none').map((k) => [k, true]));
          if (Object.keys(caps).length > 0) ws.send(JSON.stringify({ t: 'decode', caps }));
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
      } else if (data[0] === 1 || data[0] === 4) {
        stats.tiles += 1;
      }
    });
  });
  const agent = start(opts.agent, ['-mode', 'quicksupport', '-server', `http://127.0.0.1:${port}`],
    // The terminal interface: a window of the agent's own would be part of
    // the picture measured.
    { stdio: ['pipe', 'ignore', 'pipe'], cwd: dir, env: { ...xenv(), TMPDIR: dir, QM_UI: 'terminal' } });
  try {
    await waitFor('the agent\'s first frame', () => stats.frames > 0);
    await waitFor(`the ${codec} stream`, () => stats.codec === codec);
  } catch (err) {
    throw new Error(`${err.message}\n${agent.errText}`);
  }
  const m = stats.hello?.monitors?.[0];
  return {
    name: `agent (${codec})`, pid: agent.pid, stats, page,
    note: `monitor ${m?.w}x${m?.h}`,
    async close() {
      await stop(agent);
      await page?.close();
      for (const c of wss.clients) c.terminate();
      wss.close();
      server.close();
    },
  };
}

// ---- streamer (b): x0vncserver and a small RFB 3.8 client ----

// Reads exact byte counts from a socket.
class Reader {
  constructor(sock, stats) {
    this.chunks = [];
    this.have = 0;
    this.wake = null;
    this.ended = false;
    sock.on('data', (d) => {
      stats.bytes += d.length;
      this.chunks.push(d);
      this.have += d.length;
      this.wake?.();
    });
    sock.on('close', () => { this.ended = true; this.wake?.(); });
  }

  async fill(n) {
    while (this.have < n) {
      if (this.ended) throw new Error('RFB connection closed');
      await new Promise((resolve) => { this.wake = resolve; });
      this.wake = null;
    }
  }

  async bytes(n) {
    await this.fill(n);
    const all = Buffer.concat(this.chunks);
    this.chunks = all.length > n ? [all.subarray(n)] : [];
    this.have -= n;
    return all.subarray(0, n);
  }

  async skip(n) {
    while (n > 0) {
      await this.fill(1);
      const c = this.chunks[0];
      if (c.length <= n) {
        this.chunks.shift();
        this.have -= c.length;
        n -= c.length;
      } else {
        this.chunks[0] = c.subarray(n);
        this.have -= n;
        n = 0;
      }
    }
  }

  async u8() { return (await this.bytes(1))[0]; }
  async u16() { return (await this.bytes(2)).readUInt16BE(0); }
  async u32() { return (await this.bytes(4)).readUInt32BE(0); }

  // Tight's compact length: 1 to 3 bytes, 7 bits each.
  async compact() {
    let len = 0;
    for (let i = 0; i < 3; i++) {
      const b = await this.u8();
      len |= (i < 2 ? b & 0x7f : b) << (7 * i);
      if (i === 2 || !(b & 0x80)) break;
    }
    return len;
  }
}

const ENCODINGS = {
  raw: [0],
  zrle: [16, 1],
  tight: [7, 1, -24 /* JPEG quality level 8 */, -254 /* compression level 2 */],
};

async function rfbClient(port, stats) {
  const sock = net.connect({ host: '127.0.0.1', port });
  await once(sock, 'connect');
  sock.setNoDelay(true);
  const r = new Reader(sock, stats);
  const version = (await r.bytes(12)).toString();
  if (!version.startsWith('RFB 003.')) throw new Error(`not an RFB server: ${JSON.stringify(version)}`);
  sock.write('RFB 003.008\n');
  const types = await r.bytes(await r.u8());
  if (!types.includes(1)) throw new Error(`security types ${[...types]} offer no "None"`);
  sock.write(Buffer.from([1]));
  if ((await r.u32()) !== 0) throw new Error('RFB security handshake failed');
  sock.write(Buffer.from([1])); // shared
  const width = await r.u16();
  const height = await r.u16();
  await r.skip(16);
  await r.skip(await r.u32());
  // 32 bits per pixel, depth 24, little-endian true colour.
  const pf = Buffer.from([0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0]);
  const encs = ENCODINGS[opts.encoding];
  if (!encs) throw new Error(`unknown encoding ${opts.encoding}`);
  const se = Buffer.alloc(4 + 4 * encs.length);
  se.writeUInt8(2, 0);
  se.writeUInt16BE(encs.length, 2);
  encs.forEach((e, i) => se.writeInt32BE(e, 4 + 4 * i));
  const request = (incremental) => {
    const b = Buffer.alloc(10);
    b.writeUInt8(3, 0);
    b.writeUInt8(incremental, 1);
    b.writeUInt16BE(width, 6);
    b.writeUInt16BE(height, 8);
    sock.write(b);
  };
  sock.write(Buffer.concat([pf, se]));
  request(0);

  const loop = (async () => {
    for (;;) {
      const type = await r.u8();
      if (type === 0) {
        await r.skip(1);
        const rects = await r.u16();
        for (let i = 0; i < rects; i++) {
          const h = await r.bytes(12);
          await skipRect(r, h.readUInt16BE(4), h.readUInt16BE(6), h.readInt32BE(8));
        }
        stats.frames += 1;
        request(1);
      } else if (type === 1) {
        await r.skip(3);
        await r.skip(6 * (await r.u16()));
      } else if (type === 2) {
        // bell
      } else if (type === 3) {
        await r.skip(3);
        await r.skip(await r.u32());
      } else {
        throw new Error(`unknown RFB server message ${type}`);
      }
    }
  })();
  loop.catch((err) => { if (!stats.closing) console.error(`rfb client: ${err.message}`); });
  return { width, height, close: () => { stats.closing = true; sock.destroy(); } };
}

async function skipRect(r, w, h, enc) {
  if (enc === 0) return r.skip(w * h * 4);
  if (enc === 1) return r.skip(4);
  if (enc === 16) return r.skip(await r.u32());
  if (enc !== 7) throw new Error(`unexpected encoding ${enc}`);
  const ctl = await r.u8();
  const comp = ctl >> 4;
  if (comp === 8) return r.skip(3);
  if (comp === 9) return r.skip(await r.compact());
  if (comp > 9) throw new Error(`bad tight control byte ${ctl}`);
  let size = w * h * 3;
  if (comp & 4) {
    const filter = await r.u8();
    if (filter === 1) {
      const colours = (await r.u8()) + 1;
      await r.skip(colours * 3);
      size = colours === 2 ? ((w + 7) >> 3) * h : w * h;
    }
  }
  return r.skip(size < 12 ? size : await r.compact());
}

async function startVnc() {
  const stats = { bytes: 0, frames: 0 };
  const port = await new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
  const server = start('X0tigervnc', ['-display', display, '-rfbport', String(port), '-interface', '127.0.0.1',
    '-localhost', '-SecurityTypes', 'None']);
  let client;
  try {
    client = await waitFor('x0vncserver', async () => {
      try {
        return await rfbClient(port, stats);
      } catch (err) {
        if (server.exitCode !== null) throw err;
        return null;
      }
    });
    await waitFor('the first update', () => stats.frames > 0);
  } catch (err) {
    throw new Error(`${err.message}\n${server.errText}`);
  }
  return {
    name: `x0vncserver (${opts.encoding})`, pid: server.pid, stats,
    note: `framebuffer ${client.width}x${client.height}`,
    async close() {
      client.close();
      await stop(server);
    },
  };
}

// ---- measurement ----

let browser = null;

// The page's picture against the screen, a second after the last change.
async function fidelity(page) {
  await sleep(1000);
  const rgb = await new Promise((resolve, reject) => {
    execFile('import', ['-window', 'root', '-depth', '8', 'rgb:-'], { env: xenv(), encoding: 'buffer', maxBuffer: 16 << 20 },
      (err, stdout) => (err ? reject(err) : resolve(stdout)));
  });
  return page.evaluate(([b64, w, h]) => window.bench.compare(b64, w, h), [rgb.toString('base64'), WIDTH, HEIGHT]);
}

async function measure(streamer) {
  const rows = [];
  await sleep(2000);
  for (const w of workloads) {
    if (opts.workload && !w.name.includes(opts.workload)) continue;
    const state = {};
    await w.setup?.(state);
    await sleep(1000);
    const before = { t: performance.now(), cpu: cpuSeconds(streamer.pid), ...streamer.stats };
    const did = await w.drive(opts.seconds * 1000, state);
    const secs = (performance.now() - before.t) / 1000;
    const cpu = (cpuSeconds(streamer.pid) - before.cpu) / secs;
    const bytes = (streamer.stats.bytes - before.bytes) / secs;
    const frames = (streamer.stats.frames - before.frames) / secs;
    w.still?.(state);
    const fid = streamer.page ? await fidelity(streamer.page) : null;
    rows.push({
      streamer: streamer.name,
      workload: w.name,
      bytes, frames, cpu, did, fid,
    });
    await w.teardown?.(state);
    await sleep(500);
  }
  return rows;
}


async function main() {
  for (const tool of ['Xvfb', 'xterm', 'xlogo', 'xdotool', 'xdpyinfo', 'xsetroot', 'display', 'convert', 'import', 'ffplay', 'X0tigervnc']) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    } catch {
      throw new Error(`${tool} is missing (scripts/setup installs it)`);
    }
  }
  if (!existsSync(opts.agent)) throw new Error(`${opts.agent} is missing (build it first)`);
  console.log(`bench-stream: ${WIDTH}x${HEIGHT}x24 Xvfb, ${opts.seconds} s per workload; making the photos…`);
  await startDisplay();
  await makePhotos();
  console.log(`bench-stream: display ${display}`);
  const rows = [];
  if (opts.fidelity === 'on' && opts.only !== 'vnc') {
    const { launchBrowser } = await import(path.join(ROOT, 'e2e', 'harness.mjs'));
    browser = await launchBrowser();
  }
  const starters = [
    ...opts.codec.split(',').filter(Boolean).map((c) => ['agent', () => startAgent(c)]),
    ['vnc', startVnc],
  ];
  for (const [key, begin] of starters) {
    if (opts.only && opts.only !== key) continue;
    const streamer = await begin();
    console.log(`bench-stream: measuring ${streamer.name} (pid ${streamer.pid}, ${streamer.note})`);
    try {
      rows.push(...(await measure(streamer)));
    } finally {
      await streamer.close();
    }
  }
  console.log('');
  console.log('| workload | streamer | bytes/s | frames/s | CPU s/s | mean difference | off > 48 | workload achieved |');
  console.log('|---|---|---:|---:|---:|---:|---:|---|');
  const fmtFid = (f) => {
    if (!f) return '– | –';
    if (f.size) return `picture ${f.size} | –`;
    return `${f.mean.toFixed(2)} | ${(100 * f.off).toFixed(2)} % `;
  };
  for (const w of workloads) {
    for (const row of rows.filter((x) => x.workload === w.name)) {
      console.log(`| ${row.workload} | ${row.streamer} | ${fmtRate(row.bytes)} | ${row.frames.toFixed(1)} | ` +
        `${row.cpu.toFixed(3)} | ${fmtFid(row.fid)} | ${row.did} |`);
    }
  }
}

let failed = false;
try {
  await main();
} catch (err) {
  console.error(`bench-stream: ${err.message}`);
  failed = true;
} finally {
  await screen.fifo?.close().catch(() => {});
  await browser?.close().catch(() => {});
  for (const child of children.reverse()) await stop(child);
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
