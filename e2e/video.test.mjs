// End to end with H.264: the built agent on its demo desktop with the
// platform's video encoder, the dev server, and the viewer decoding with
// WebCodecs in headless Chromium. Run it inside a network namespace of its
// own (run-in-netns.sh):
//
//   QM_BUILD_DIR=<build> ./run-in-netns.sh node --test video.test.mjs
//
// A second agent's encoder fails after a few frames (QM_DEMO_VIDEO_FAIL,
// honoured by the demo desktop only), and a page without WebCodecs stays
// with tiles.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import {
  AGENT, accessNumber, agentEnv, launchBrowser, makeWait, openViewer, skip, startDevServer, startProcess, stopProcess,
} from './harness.mjs';

const ctx = { dir: '', server: null, port: 0, agents: [], browser: null, console: [] };
const VIEWPORT = { width: 1366, height: 768 };
// Points of the demo desktop that the moving square never covers.
const STILL_POINTS = [
  { x: 1000, y: 700, rgb: [30, 30, 40], what: 'task bar' },
  { x: 300, y: 70, rgb: [40, 90, 200], what: 'title bar of the left window' },
  { x: 900, y: 150, rgb: [200, 80, 40], what: 'title bar of the right window' },
  { x: 660, y: 20, rgb: [98, 50, 139], what: 'background gradient' },
];
const TOLERANCE = 24;
const FALLBACK_INFO = 'Videoübertragung ist auf diesem Gerät nicht verfügbar – es werden Einzelbilder übertragen.';
const UNSUPPORTED = 'Dieser Browser kann H.264 nicht dekodieren – es werden Einzelbilder übertragen.';

function diagnostics() {
  const tail = (proc) => (proc ? `--- ${proc.name}:\n${proc.output.slice(-30).join('\n')}` : '');
  return `\n${ctx.agents.map(tail).join('\n')}\n${tail(ctx.server)}\n--- browser:\n${ctx.console.slice(-20).join('\n')}`;
}
const { waitFor } = makeWait(diagnostics);

// startAgent starts a quick-support agent on the demo desktop, in a folder
// of its own, and returns its access number.
async function startAgent(name, extra = {}) {
  const dir = path.join(ctx.dir, name);
  mkdirSync(path.join(dir, 'home'), { recursive: true });
  const before = new Set((await (await fetch(`http://127.0.0.1:${ctx.port}/api/agents`)).json()).map((a) => a.code));
  const agent = startProcess(name, AGENT, ['-mode', 'quicksupport', '-server', `http://127.0.0.1:${ctx.port}`], {
    cwd: dir,
    env: agentEnv(path.join(dir, 'home'), dir, { QM_DESKTOP: 'demo', ...extra }),
  });
  ctx.agents.push(agent);
  return waitFor(`the access number of ${name}`, async () => {
    const agents = await (await fetch(`http://127.0.0.1:${ctx.port}/api/agents`)).json();
    return agents.find((a) => a.mode === 'quicksupport' && a.code && !before.has(a.code))?.code;
  });
}

async function session(code, init) {
  const page = await ctx.browser.newPage({ viewport: VIEWPORT });
  page.on('console', (m) => ctx.console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => ctx.console.push(`pageerror: ${e.message}`));
  if (init) await page.addInitScript(init);
  await openViewer(page, ctx.port, code);
  const v = (fn, arg) => page.evaluate(fn, arg);
  await waitFor('the hello', () => v(() => window.qmViewer.hello && window.qmViewer.state.phase === 'connected'));
  return { page, v };
}

const points = (v) => v((pts) => {
  const context = window.qmViewer.canvas.getContext('2d');
  return pts.map(({ x, y }) => [...context.getImageData(x, y, 1, 1).data.slice(0, 3)]);
}, STILL_POINTS);
const matches = (got) => STILL_POINTS.every((p, n) => p.rgb.every((c, i) => Math.abs(got[n][i] - c) <= TOLERANCE));

before(async () => {
  if (skip) return;
  ctx.dir = mkdtempSync(path.join(tmpdir(), 'qm-e2e-video-'));
  ({ proc: ctx.server, port: ctx.port } = await startDevServer(['--allow-no-consent']));
  ctx.browser = await launchBrowser();
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  for (const a of ctx.agents) await stopProcess(a);
  await stopProcess(ctx.server);
  if (ctx.dir) rmSync(ctx.dir, { recursive: true, force: true });
});

test('"h264" switches to video, the picture shows, and each refresh brings a key frame', { skip, timeout: 60_000 },
  async (t) => {
    const code = await startAgent('agent');
    const { page, v } = await session(code);
    const supported = await v(async () => {
      if (typeof VideoDecoder !== 'function') return 'no VideoDecoder';
      const r = await VideoDecoder.isConfigSupported({ codec: 'avc1.42E033', optimizeForLatency: true });
      return r.supported ? 'supported' : 'not supported';
    });
    t.diagnostic(`Chromium ${ctx.browser.version()}: WebCodecs H.264 ${supported}`);
    assert.equal((await v(() => window.qmViewer.hello)).caps.h264, true, 'the agent offers H.264');
    await waitFor('tiles first', () => v(() => window.qmViewer.counters.frames > 0));

    await page.check('#use-h264');
    const stream = await waitFor('the video stream', () => v(() => window.qmViewer.stream?.codec === 'h264' && window.qmViewer.stream));
    assert.equal(stream.w, 1280);
    assert.equal(stream.h, 720);
    assert.ok(stream.kbps > 0, 'a bit rate');
    if (supported !== 'supported') {
      t.diagnostic('this Chromium cannot decode H.264: the fallback test covers the viewer');
      return;
    }
    await waitFor('a decoded picture', () => v(() => window.qmViewer.video.decoded >= 1)).catch(async (err) => {
      throw new Error(`${JSON.stringify(await v(() => window.qmViewer.video))}\n${err.message}`);
    });
    let got;
    await waitFor('the demo desktop on the canvas', async () => matches(got = await points(v))).catch((err) => {
      throw new Error(`${JSON.stringify(got)}\n${err.message}`);
    });
    const video = await v(() => ({ ...window.qmViewer.video }));
    assert.equal(video.errors, 0);
    assert.ok(video.keyUnits >= 1, 'the stream starts with a key frame');
    assert.deepEqual(await v(() => [window.qmViewer.canvas.width, window.qmViewer.canvas.height]), [1280, 720]);

    for (let i = 0; i < 2; i++) {
      const keys = await v(() => window.qmViewer.video.keyUnits);
      await page.click('#refresh');
      await waitFor(`a key frame after refresh ${i + 1}`, () => v((k) => window.qmViewer.video.keyUnits > k, keys));
    }
    await waitFor('the key frames decoded', () => v(() => window.qmViewer.video.decoded >= 3));
    // The demo desktop's square is far less than a sixteenth of the
    // screen: it moves on as tiles while the stream stays video.
    const frames = await v(() => window.qmViewer.counters.frames);
    await waitFor('the square as tiles', () => v((f) => window.qmViewer.counters.frames > f + 5, frames));
    assert.equal(await v(() => window.qmViewer.stream?.codec), 'h264');
    t.diagnostic(`video: ${JSON.stringify(await v(() => window.qmViewer.video))}`);
    await page.close();
  });

test('a failing encoder falls back to tiles with the two messages', { skip, timeout: 60_000 }, async () => {
  const code = await startAgent('failing', { QM_DEMO_VIDEO_FAIL: '5' });
  const { page, v } = await session(code);
  await waitFor('tiles first', () => v(() => window.qmViewer.counters.frames > 0));
  await page.check('#use-h264');
  await waitFor('the video stream', () => v(() => window.qmViewer.stream?.codec === 'h264'));
  // The square alone goes as tiles: refreshes (key frames) bring the
  // encoder to its failure.
  await waitFor('the notice', async () => {
    if (await v((text) => window.qmViewer.infos.includes(text), FALLBACK_INFO)) return true;
    if (await page.isChecked('#use-h264')) await page.click('#refresh');
    return false;
  });
  await waitFor('the tiles stream again', () => v(() => window.qmViewer.stream?.codec === 'tiles'));
  const frames = await v(() => window.qmViewer.counters.frames);
  await waitFor('tile frames again', () => v((f) => window.qmViewer.counters.frames > f + 2, frames));
  assert.equal(await page.isChecked('#use-h264'), false);
  const logFile = path.join(ctx.dir, 'failing', 'quillowmar-quicksupport.log');
  const log = await waitFor('the log line', () => {
    const text = existsSync(logFile) ? readFileSync(logFile, 'utf8') : '';
    return text.includes('H.264 encoder failed') && text;
  });
  assert.match(log, /H\.264 encoder failed, using image tiles: openh264: injected failure/);
  await page.close();
});

test('a browser without WebCodecs H.264 stays with tiles', { skip, timeout: 60_000 }, async () => {
  const code = await startAgent('plain');
  const { page, v } = await session(code, () => { delete window.VideoDecoder; });
  await waitFor('tiles first', () => v(() => window.qmViewer.counters.frames > 0));
  await page.click('#use-h264');
  await waitFor('the notice', () => v((text) => [...document.querySelectorAll('#notices li span')].some((s) => s.textContent.endsWith(text)), UNSUPPORTED));
  assert.equal(await page.isChecked('#use-h264'), false);
  assert.equal(await v(() => window.qmViewer.video.supported), false);
  const frames = await v(() => window.qmViewer.counters.frames);
  await page.click('#refresh');
  await waitFor('tile frames go on', () => v((f) => window.qmViewer.counters.frames > f, frames));
  assert.notEqual(await v(() => window.qmViewer.stream?.codec), 'h264');
  assert.equal(await v(() => window.qmViewer.video.units), 0);
  await page.close();
});
