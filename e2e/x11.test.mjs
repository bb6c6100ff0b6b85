// End to end on a real X display: the built agent with its X11 desktop on a
// fresh Xvfb, the dev server and its viewer in headless Chromium. The viewer
// must show what the X screen shows, follow a change of it, and a click in
// the viewer must land at the same place on the X screen (seen by xev), and
// the X display's clipboard (xclip as the other program) must meet the
// viewer's both ways, for text and for files.
// Run inside a network namespace of its own, like session.test.mjs:
//
//   QM_BUILD_DIR=<build> ./run-in-netns.sh node --test x11.test.mjs

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import {
  BUILD_DIR, connectViewer, makeWait, onPath, skip as baseSkip, startDevServer, startProcess, startQuickSupport, startXvfb,
  stopProcess,
} from './harness.mjs';

const WIDTH = 1280;
const HEIGHT = 800;
const TOLERANCE = 24;

const tools = ['Xvfb', 'xterm', 'xev', 'xdpyinfo', 'xclip'].filter((t) => !onPath(t));
const skip = baseSkip || (tools.length > 0 ? `missing: ${tools.join(', ')}` : false);

const ctx = { dir: '', display: '', xvfb: null, xev: null, xterm: null, server: null, agent: null, browser: null, page: null };
const diagnostics = () => `\nlast canvas pixel: ${JSON.stringify(lastPixel)}` +
  [ctx.agent, ctx.server, ctx.xev].filter(Boolean).map((p) => `\n--- ${p.name}:\n${p.output.slice(-30).join('\n')}`).join('');
const { waitFor } = makeWait(diagnostics);
const x11Env = () => ({ PATH: process.env.PATH ?? '/usr/bin:/bin', DISPLAY: ctx.display });

// A window of one colour (an xterm whose text has its background colour)
// over the top-left part of the screen.
function showBlock(colour) {
  return startProcess('xterm', 'xterm', ['-bg', colour, '-fg', colour, '-cr', colour, '-geometry', '80x24+0+0'],
    { env: x11Env() });
}

// The canvas pixel at x, y once everything received is drawn.
async function canvasPixel(x, y) {
  return ctx.page.evaluate(async ([px, py]) => {
    await window.qmViewer.idle();
    const c = window.qmViewer.canvas;
    return Array.from(c.getContext('2d').getImageData(px, py, 1, 1).data.slice(0, 3));
  }, [x, y]);
}

let lastPixel = [];
const near = (rgb, want) => {
  lastPixel = rgb;
  return rgb.every((v, i) => Math.abs(v - want[i]) <= TOLERANCE);
};

before(async () => {
  if (skip) return;
  ctx.dir = mkdtempSync(path.join(tmpdir(), 'qm-e2e-x11-'));
  ({ proc: ctx.xvfb, display: ctx.display } = await startXvfb(`${WIDTH}x${HEIGHT}`, waitFor));
  ctx.xterm = showBlock('#3366cc');
  ctx.xev = startProcess('xev', 'xev', ['-root', '-event', 'button'], { env: x11Env() });

  ({ proc: ctx.server, port: ctx.port } = await startDevServer(['--allow-no-consent']));
  ctx.agent = startQuickSupport(ctx.dir, ctx.port, { DISPLAY: ctx.display });
  ({ browser: ctx.browser, page: ctx.page } = await connectViewer(ctx.port, waitFor));
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  await stopProcess(ctx.agent);
  await stopProcess(ctx.server);
  await stopProcess(ctx.xev);
  await stopProcess(ctx.xterm);
  await stopProcess(ctx.xvfb);
  if (ctx.dir) rmSync(ctx.dir, { recursive: true, force: true });
});

test('the viewer shows the X screen and follows it', { skip, timeout: 60_000 }, async () => {
  const hello = await waitFor('the hello', () => ctx.page.evaluate(() => window.qmViewer.hello));
  assert.equal(hello.monitors.length, 1);
  assert.deepEqual([hello.monitors[0].w, hello.monitors[0].h], [WIDTH, HEIGHT]);
  await waitFor('frames', () => ctx.page.evaluate(() => window.qmViewer.counters.frames > 0));
  // A frame end is counted when it arrives; its tiles are drawn (and the
  // canvas sized) once they are decoded.
  const size = await ctx.page.evaluate(async () => {
    await window.qmViewer.idle();
    return [window.qmViewer.canvas.width, window.qmViewer.canvas.height];
  });
  assert.deepEqual(size, [WIDTH, HEIGHT]);
  await waitFor('the blue window on the canvas', async () => near(await canvasPixel(100, 100), [0x33, 0x66, 0xcc]));
  assert.ok(near(await canvasPixel(1200, 760), [0, 0, 0]), 'the black root window around it');
  // The window goes away: the viewer follows.
  await stopProcess(ctx.xterm);
  ctx.xterm = null;
  await waitFor('the root window where the window was', async () => near(await canvasPixel(100, 100), [0, 0, 0]));
});

test('a click in the viewer lands at the same place on the X screen', { skip, timeout: 60_000 }, async () => {
  // The click must reach the root window, which xev watches.
  await stopProcess(ctx.xterm);
  ctx.xterm = null;
  const box = await ctx.page.locator('#screen').boundingBox();
  assert.ok(box, 'the canvas is on the page');
  const target = { x: 300, y: 200 };
  await ctx.page.mouse.click(box.x + ((target.x + 0.5) * box.width) / WIDTH, box.y + ((target.y + 0.5) * box.height) / HEIGHT);
  const line = await waitFor('the button press at xev', () =>
    ctx.xev.output.find((l) => /root:\(\d+,\d+\)/.test(l) && ctx.xev.output.some((p) => p.startsWith('ButtonPress'))));
  const [, x, y] = /root:\((\d+),(\d+)\)/.exec(line);
  assert.ok(Math.abs(Number(x) - target.x) <= 1 && Math.abs(Number(y) - target.y) <= 1, `clicked at ${x},${y}: ${line}`);
  assert.ok(ctx.xev.output.some((l) => /state 0x0, button 1,/.test(l)), `left button${diagnostics()}`);
});

// xclip copies the data and stays in the background as the clipboard's
// owner until another program takes it (or the display ends).
function xclipCopy(data, target) {
  const args = ['-selection', 'clipboard', '-i'];
  if (target) args.push('-t', target);
  execFileSync('xclip', args, { input: data, env: x11Env(), stdio: ['pipe', 'ignore', 'ignore'] });
}

function xclipPaste(target) {
  const args = ['-selection', 'clipboard', '-o'];
  if (target) args.push('-t', target);
  try {
    return execFileSync('xclip', args, { env: x11Env(), stdio: ['ignore', 'pipe', 'ignore'], timeout: 10_000 }).toString();
  } catch {
    return null;
  }
}

const viewer = (fn) => ctx.page.evaluate(fn);

test('clipboard text goes from the X display to the viewer and back', { skip, timeout: 60_000 }, async () => {
  const copied = 'Vom X-Bildschirm kopiert: äöü ß – 𝄞';
  xclipCopy(copied);
  assert.equal(await waitFor('the copied text in the viewer', () => viewer(() => window.qmViewer.files.clip)), copied);

  const sent = 'Vom Techniker: Grüße\nzweite Zeile';
  await ctx.page.click('#clip-button');
  await ctx.page.fill('#clip-text', sent);
  await ctx.page.click('#clip-send');
  await waitFor('the sent text on the X clipboard', () => xclipPaste() === sent);
  assert.equal(xclipPaste('UTF8_STRING'), sent);
});

test('files go between the X clipboard and the viewer', { skip, timeout: 60_000 }, async () => {
  // Pasted in the viewer: stored on the device, and on the X clipboard as a file list.
  await ctx.page.setInputFiles('#files-clip-upload', { name: 'Notiz 1.txt', mimeType: 'text/plain', buffer: Buffer.from('Inhalt') });
  const up = await waitFor('the pasted file stored', () =>
    viewer(() => window.qmViewer.files.uploads.find((u) => u.name === 'Notiz 1.txt' && u.clip)));
  assert.ok(up.path.startsWith('/'), up.path);
  const uri = `file://${up.path.split('/').map(encodeURIComponent).join('/')}\r\n`;
  await waitFor('the pasted file on the X clipboard', () => xclipPaste('text/uri-list') === uri);

  // Copied on the X display (as a file manager does): offered to the viewer by path.
  const file = path.join(ctx.dir, 'home', 'Bericht.txt');
  writeFileSync(file, 'zwölf Bytes!');
  xclipCopy(`file://${file.split('/').map(encodeURIComponent).join('/')}\r\n`, 'text/uri-list');
  const offered = await waitFor('the copied file in the viewer', async () => {
    const list = await viewer(() => window.qmViewer.files.clipFiles);
    return list.find((f) => f.path === file) ?? null;
  });
  assert.equal(offered.name, 'Bericht.txt');
  assert.equal(offered.size, Buffer.byteLength('zwölf Bytes!'));
});

// The X screen as RGB bytes (ImageMagick's import reads the root window).
const screenRGB = () => execFileSync('import', ['-window', 'root', '-depth', '8', 'rgb:-'],
  { env: x11Env(), maxBuffer: 16 << 20 });

// How the canvas differs from the RGB bytes of the screen, once everything
// received is drawn: the pixels that differ inside the rectangle `exact`,
// and the largest difference of a channel outside it.
const canvasDiffers = (rgb, exact) => ctx.page.evaluate(async ([b64, r]) => {
  await window.qmViewer.idle();
  const c = window.qmViewer.canvas;
  const want = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
  const got = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let inside = 0;
  let outside = 0;
  for (let i = 0, j = 0; i < got.length; i += 4, j += 3) {
    const d = Math.max(Math.abs(got[i] - want[j]), Math.abs(got[i + 1] - want[j + 1]), Math.abs(got[i + 2] - want[j + 2]));
    const x = (i / 4) % c.width;
    const y = Math.floor(i / 4 / c.width);
    if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) inside += d > 0 ? 1 : 0;
    else outside = Math.max(outside, d);
  }
  return { inside, outside };
}, [rgb.toString('base64'), exact]);

// scrollThenStay runs a terminal that prints `lines` lines that differ a
// few a second, waits until `until` holds, then until the terminal's text is
// exact on the canvas (elsewhere, where the agent's own window may be,
// close), and closes the terminal.
async function scrollThenStay(lines, what, until) {
  const script = `i=0; while [ $i -lt ${lines} ]; do i=$((i+1)); ` +
    'echo "$i connected request reply took $((i*37%1000)) ms bytes path /var/log/syslog user $((i*i%97))"; ' +
    'sleep 0.03; done; exec sleep 600';
  ctx.xterm = startProcess('xterm', 'xterm', ['-geometry', '120x40+0+0', '-e', 'sh', '-c', script], { env: x11Env() });
  await waitFor(what, until);
  let got = null;
  await waitFor('the terminal on the canvas equal to the X screen', async () => {
    got = await canvasDiffers(screenRGB(), { x: 0, y: 0, w: 720, h: 520 });
    return got.inside === 0 && got.outside <= 8;
  }).catch((err) => { throw new Error(`${JSON.stringify(got)}\n${err.message}`); });
  await stopProcess(ctx.xterm);
  ctx.xterm = null;
}

test('a scrolling terminal arrives as copies, and its text settles exactly on the screen', { skip, timeout: 90_000 }, async () => {
  const before = await viewer(() => window.qmViewer.counters.copies);
  await scrollThenStay(120, 'copies in the viewer', async () => (await viewer(() => window.qmViewer.counters.copies)) > before + 5);
});

test('with H.264 a terminal that stops scrolling settles exactly on the screen', { skip, timeout: 90_000 }, async (t) => {
  const supported = await viewer(async () => typeof VideoDecoder === 'function' &&
    (await VideoDecoder.isConfigSupported({ codec: 'avc1.42E033', optimizeForLatency: true })).supported);
  if (!supported) {
    t.skip('this Chromium cannot decode H.264');
    return;
  }
  await ctx.page.check('#use-h264');
  await waitFor('the video stream', () => viewer(() => window.qmViewer.stream?.codec === 'h264'));
  const before = await viewer(() => window.qmViewer.video.decoded);
  // The terminal's window comes as a video picture, its scrolling as copies.
  await scrollThenStay(80, 'a video picture drawn', async () => (await viewer(() => window.qmViewer.video.decoded)) > before);
  await ctx.page.uncheck('#use-h264');
  await waitFor('the tiles stream again', () => viewer(() => window.qmViewer.stream?.codec === 'tiles'));
});

// A text within the 1 MiB limit that would pass the viewer's 4 MiB read
// limit once escaped for JSON (control characters take six bytes each) is
// not sent, with a log line; the session goes on and the next text arrives.
test('a clipboard text too large once escaped is not sent, and the session goes on', { skip, timeout: 60_000 }, async () => {
  xclipCopy('\u0001'.repeat(700000));
  const logFile = path.join(ctx.dir, 'quillowmar-quicksupport.log');
  await waitFor('the log line', () => existsSync(logFile) && readFileSync(logFile, 'utf8').includes(
    'clipboard: a text of 700000 bytes is 4200022 bytes as a message, more than the viewer reads; not sent'));
  const next = 'Nach den Steuerzeichen';
  xclipCopy(next);
  await waitFor('the next text in the viewer', async () => (await viewer(() => window.qmViewer.files.clip)) === next);
  assert.equal(await viewer(() => window.qmViewer.state.phase), 'connected');
});

// A clipboard owner of the test's own that answers every request with INCR,
// one byte every 600 ms: the agent gives up on it after its overall limit
// (3 s, about five pieces) and asks it once per change, input reaches the X
// screen meanwhile, and the technician's text sent meanwhile lands on the X
// clipboard afterwards.
const TRICKLE = path.join(BUILD_DIR, 'bin', 'qm-x11-trickle-owner');

test('a clipboard owner that trickles its answer costs one limit, and input flows meanwhile', {
  skip: skip || (existsSync(TRICKLE) ? false : `missing: ${TRICKLE}`), timeout: 90_000,
}, async () => {
  await stopProcess(ctx.xterm); // clicks go to the root window, which xev watches
  ctx.xterm = null;
  const owner = startProcess('trickle owner', TRICKLE, ['600', '100000'], { env: x11Env() });
  const pieces = () => owner.output.filter((l) => l.startsWith('piece ')).length;
  try {
    await waitFor('the agent asking the trickling owner', () => pieces() > 0);
    // A click while the agent's conversion runs lands at once.
    const presses = () => ctx.xev.output.filter((l) => l.startsWith('ButtonPress')).length;
    const before = presses();
    const box = await ctx.page.locator('#screen').boundingBox();
    await ctx.page.mouse.click(box.x + (400.5 * box.width) / WIDTH, box.y + (300.5 * box.height) / HEIGHT);
    await waitFor('the click at xev', () => presses() > before);
    assert.ok(pieces() < 5, `the click waited for the clipboard: ${pieces()} pieces went before it`);

    // The technician's text, sent while the conversion runs.
    const sent = 'Nach dem Tröpfeln';
    if (!(await ctx.page.isVisible('#clip-text'))) await ctx.page.click('#clip-button');
    await ctx.page.fill('#clip-text', sent);
    await ctx.page.click('#clip-send');
    await waitFor('the agent taking the clipboard from the owner', () => owner.output.includes('lost'));
    await waitFor('the sent text on the X clipboard', () => xclipPaste() === sent);
    // One conversion, given up at its limit: about five pieces, not one per
    // 600 ms for as long as the owner would go on.
    assert.ok(pieces() <= 7, `${pieces()} pieces taken`);
    assert.equal(owner.output.filter((l) => l === 'request').length, 1, owner.output.join('\n'));
  } finally {
    await stopProcess(owner);
  }
});
