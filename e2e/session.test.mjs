// End to end: the built agent on its demo desktop, the dev server, and the
// dev server's viewer in headless Chromium. Run it inside a network
// namespace of its own (run-in-netns.sh), so that ICE sees only our
// addresses:
//
//   QM_BUILD_DIR=<build> ./run-in-netns.sh node --test session.test.mjs
//
// The agent's input goes to the demo desktop's events file; the page is
// instrumented so that the test sees which messages went over the WebSocket
// and which over the data channel.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, truncateSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import {
  AGENT, RTC_ANSWER_MS, accessNumber, agentEnv, launchBrowser, makeWait, openViewer, skip, startDevServer, startProcess,
  stopProcess,
} from './harness.mjs';

// Counts what the page sends and receives on each transport; installed
// before the viewer's script runs.
function instrumentPage() {
  const log = { wsIn: [], wsOut: [], dcIn: [], dcOut: [], candidates: { agent: [], viewer: [] } };
  window.__qmTransport = log;
  // The message's "t"; the candidate lines of "rtc-ice" are kept as well.
  const kind = (data, from) => {
    if (typeof data !== 'string') return '(binary)';
    try {
      const msg = JSON.parse(data);
      if (msg.t === 'rtc-ice' && typeof msg.candidate?.candidate === 'string') {
        log.candidates[from].push(msg.candidate.candidate);
      }
      return msg.t ?? '(no t)';
    } catch {
      return '(not json)';
    }
  };
  const NativeWebSocket = window.WebSocket;
  window.WebSocket = class extends NativeWebSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => log.wsIn.push(kind(event.data, 'agent')));
    }
    send(data) {
      log.wsOut.push(kind(data, 'viewer'));
      return super.send(data);
    }
  };
  const channelSend = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function send(data) {
    log.dcOut.push(kind(data, 'viewer'));
    return channelSend.call(this, data);
  };
  const createDataChannel = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function create(...args) {
    const channel = createDataChannel.apply(this, args);
    channel.addEventListener('message', (event) => log.dcIn.push(kind(event.data, 'agent')));
    return channel;
  };
}

const ctx = {
  dir: '', home: '', events: '', server: null, agent: null, port: 0, code: '', browser: null, page: null, failedRequests: [],
};
// A laptop's window: smaller than the demo desktop's 1280×720 and the bar
// together, so the fitted view scales the screen down.
const VIEWPORT = { width: 1366, height: 768 };
const SCREEN = { w: 1280, h: 720 };

function diagnostics() {
  const tail = (proc) => (proc ? `--- ${proc.name}:\n${proc.output.slice(-30).join('\n')}` : '');
  const events = ctx.events && existsSync(ctx.events) ? readFileSync(ctx.events, 'utf8') : '(none)';
  return `\n${tail(ctx.agent)}\n${tail(ctx.server)}\n--- events:\n${events}`;
}

const { waitFor, poll } = makeWait(diagnostics);

function eventLines() {
  if (!existsSync(ctx.events)) return [];
  return readFileSync(ctx.events, 'utf8').split('\n').filter(Boolean);
}

const transport = () => ctx.page.evaluate(() => structuredClone(window.__qmTransport));
const viewer = (fn, arg) => ctx.page.evaluate(fn, arg);

before(async () => {
  if (skip) return;
  ctx.dir = mkdtempSync(path.join(tmpdir(), 'qm-e2e-'));
  ctx.events = path.join(ctx.dir, 'events');

  ({ proc: ctx.server, port: ctx.port } = await startDevServer(['--allow-no-consent']));

  const home = path.join(ctx.dir, 'home');
  ctx.home = home;
  mkdirSync(home);
  ctx.agent = startProcess('agent', AGENT,
    ['-mode', 'quicksupport', '-server', `http://127.0.0.1:${ctx.port}`], {
      cwd: ctx.dir,
      env: agentEnv(home, ctx.dir, { QM_DESKTOP: 'demo', QM_DEMO_EVENTS: ctx.events }),
    });

  ctx.code = await accessNumber(ctx.port, waitFor);

  ctx.browser = await launchBrowser();
  ctx.page = await ctx.browser.newPage({ viewport: VIEWPORT });
  ctx.page.on('response', (res) => {
    if (res.status() >= 400) ctx.failedRequests.push(`${res.status()} ${res.url()}`);
  });
  await ctx.page.addInitScript(instrumentPage);
  await openViewer(ctx.page, ctx.port, ctx.code);
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  await stopProcess(ctx.agent);
  await stopProcess(ctx.server);
  if (ctx.dir) rmSync(ctx.dir, { recursive: true, force: true });
});

test('the session hello reaches the viewer with caps and the monitor', { skip, timeout: 60_000 }, async () => {
  const hello = await waitFor('the hello', () => viewer(() => window.qmViewer.hello));
  assert.equal(hello.t, 'hello');
  assert.equal(hello.mode, 'quicksupport');
  for (const cap of ['files', 'clipboard', 'webrtc']) assert.equal(hello.caps?.[cap], true, `caps.${cap}`);
  assert.notEqual(hello.caps?.cad, true, 'no Ctrl+Alt+Del in quick support');
  assert.deepEqual(hello.monitors, [{ i: 0, x: 0, y: 0, w: 1280, h: 720, primary: true, name: 'Bildschirm 1' }]);
  assert.equal(await viewer(() => window.qmViewer.state.phase), 'connected');
  assert.deepEqual(ctx.failedRequests, [], 'every request of the page was answered');
});

test('a key press and a click on the canvas reach the desktop', { skip, timeout: 60_000 }, async () => {
  await waitFor('the connected viewer', () => viewer(() => window.qmViewer.state.phase === 'connected'));
  const canvas = ctx.page.locator('#screen');
  await canvas.focus();
  await ctx.page.keyboard.press('KeyA');
  await waitFor('key A down and up in the events file', () => {
    const lines = eventLines();
    const down = lines.indexOf('key 30 ext=0 down=1');
    return down >= 0 && lines.indexOf('key 30 ext=0 down=0', down) > down;
  });

  // The canvas takes the monitor's size with the first frame; its place on
  // the page is read after that.
  await waitFor('the canvas sized from the frames', () => viewer(async () => {
    await window.qmViewer.idle();
    return window.qmViewer.canvas.width === 1280;
  }));
  const box = await canvas.boundingBox();
  await ctx.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await waitFor('button 0 down and up in the events file', () => {
    const lines = eventLines();
    const down = lines.indexOf('button 0 down=1');
    return down >= 0 && lines.indexOf('button 0 down=0', down) > down;
  });
  // The pointer was moved to the middle of the canvas first, scaled to the
  // monitor's 1280×720.
  const moves = eventLines().filter((l) => l.startsWith('move ')).map((l) => l.split(' ').map(Number));
  assert.ok(moves.length > 0, `no pointer move${diagnostics()}`);
  const [, monitor, x, y] = moves.at(-1);
  assert.equal(monitor, 0);
  assert.ok(Math.abs(x - 640) <= 3 && Math.abs(y - 360) <= 3, `pointer at ${x},${y}`);
});

test('WebRTC opens the "ql" channel and the session moves onto it', { skip, timeout: 60_000 }, async (t) => {
  await waitFor('the offer', async () => (await transport()).wsOut.includes('rtc-offer'));
  const answered = await poll(async () => (await transport()).wsIn.includes('rtc-answer'), RTC_ANSWER_MS);
  assert.ok(answered, `the agent did not answer the WebRTC offer within ${RTC_ANSWER_MS / 1000} s`);
  await waitFor('"rtc-active" and the open channel',
    () => viewer(() => window.qmViewer.state.transport === 'rtc'));
  const before = await transport();
  assert.ok(before.wsIn.includes('rtc-active'), '"rtc-active" came on the WebSocket');
  // Both sides trickled candidates; inside our namespace they carry only its
  // addresses.
  for (const side of ['agent', 'viewer']) {
    const lines = before.candidates[side];
    assert.ok(lines.length > 0, `no candidates from the ${side}`);
    if (process.env.QM_NETNS !== '1') continue;
    for (const line of lines) {
      const address = line.split(' ')[4] ?? '';
      assert.match(address, /^(10\.77\.0\.[12]|127\.0\.0\.1|::1|fe80:.*)$/, `${side} candidate ${line}`);
    }
  }
  const keysBefore = eventLines().filter((l) => l === 'key 30 ext=0 down=0').length;

  // Input goes over the channel now, and reaches the desktop.
  await ctx.page.locator('#screen').focus();
  await ctx.page.keyboard.press('KeyA');
  await waitFor('key A over the channel in the events file',
    () => eventLines().filter((l) => l === 'key 30 ext=0 down=0').length > keysBefore);
  const afterKey = await transport();
  assert.deepEqual(afterKey.dcOut.slice(before.dcOut.length).filter((k) => k === 'k'), ['k', 'k']);
  assert.deepEqual(afterKey.wsOut.slice(before.wsOut.length).filter((k) => k === 'k'), [],
    'no key message on the WebSocket');

  // The agent's answers come over the channel as well.
  await viewer(() => window.qmViewer.send({ t: 'cad' }));
  await waitFor('the "cad" info over the channel', async () => (await transport()).dcIn.includes('info'));
  assert.equal(await viewer(() => window.qmViewer.info), 'Strg+Alt+Entf ist nur im Host-Modus verfügbar.');
  const end = await transport();
  assert.ok(!end.wsIn.slice(before.wsIn.length).includes('info'), 'the info did not come on the WebSocket');
  const tally = (kinds) => JSON.stringify(kinds.reduce((n, k) => ({ ...n, [k]: (n[k] ?? 0) + 1 }), {}));
  t.diagnostic(`data channel: sent ${tally(end.dcOut)}, received ${tally(end.dcIn)}`);
  t.diagnostic(`WebSocket: sent ${tally(end.wsOut)}, received ${tally(end.wsIn)}`);
});

// Points of the demo desktop's still picture (demo_desktop.cpp) in flat
// areas, with their colours: the moving square covers at most one of them
// at a time, and moves on with the next frame.
const STILL_POINTS = [
  { x: 1000, y: 700, rgb: [30, 30, 40], what: 'task bar' },
  { x: 300, y: 70, rgb: [40, 90, 200], what: 'title bar of the left window' },
  { x: 900, y: 150, rgb: [200, 80, 40], what: 'title bar of the right window' },
  { x: 632, y: 300, rgb: [250, 250, 250], what: 'margin of the left window' },
  { x: 660, y: 20, rgb: [98, 50, 139], what: 'background gradient' },
];
const JPEG_TOLERANCE = 24;
const FRAME_MS = 10_000;

test('the viewer draws the demo desktop and follows it', { skip, timeout: 60_000 }, async (t) => {
  await waitFor('the connected viewer', () => viewer(() => window.qmViewer.state.phase === 'connected'));
  const framed = await poll(() => viewer(() => window.qmViewer.counters.frames > 0), FRAME_MS);
  assert.ok(framed, `no frame within ${FRAME_MS / 1000} s`);
  const size = await viewer(async () => {
    await window.qmViewer.idle();
    return [window.qmViewer.canvas.width, window.qmViewer.canvas.height];
  });
  assert.deepEqual(size, [1280, 720], 'canvas sized from the frames');

  // Reads the canvas once everything received so far is drawn.
  const sample = () => viewer(async (points) => {
    await window.qmViewer.idle();
    const context = window.qmViewer.canvas.getContext('2d');
    const whole = context.getImageData(0, 0, window.qmViewer.canvas.width, window.qmViewer.canvas.height).data;
    let hash = 0;
    for (let i = 0; i < whole.length; i += 97) hash = (hash * 31 + whole[i]) >>> 0;
    return {
      hash,
      points: points.map(({ x, y }) => [...context.getImageData(x, y, 1, 1).data.slice(0, 3)]),
      counters: { ...window.qmViewer.counters },
    };
  }, STILL_POINTS);
  const matches = (got) => STILL_POINTS.map((p, n) =>
    p.rgb.every((v, c) => Math.abs(got.points[n][c] - v) <= JPEG_TOLERANCE));

  // The still picture is there (at every point, once the square is elsewhere).
  let last;
  await waitFor('the demo desktop\'s picture on the canvas', async () => {
    last = await sample();
    return matches(last).every(Boolean);
  }).catch((err) => {
    if (!last) throw err;
    const ok = matches(last);
    const bad = STILL_POINTS.flatMap((p, n) =>
      ok[n] ? [] : [`${p.what} (${p.x},${p.y}): ${last.points[n]} instead of ${p.rgb}`]);
    throw new Error(`${bad.join('; ')}\n${err.message}`);
  });
  assert.equal(last.counters.decodeErrors, 0, 'tiles decode');

  // The square moves with each capture: the canvas changes, and the
  // acknowledgements keep frames coming.
  const first = await sample();
  const later = await waitFor('more frames with a changed picture', async () => {
    const s = await sample();
    return s.counters.frames >= first.counters.frames + 3 && s.hash !== first.hash ? s : null;
  });
  assert.ok(later.counters.acks >= first.counters.frames, 'every frame before was acknowledged');
  assert.ok(later.counters.acks > first.counters.acks, 'acknowledgements go on');
  t.diagnostic(`frames ${later.counters.frames}, tiles ${later.counters.tiles}, acks ${later.counters.acks}`);
});

// The last pointer move and the button press and release that followed it,
// among the events after `from`.
async function clickAt(point, from) {
  await ctx.page.mouse.click(point.x, point.y);
  await waitFor('button 0 down and up in the events file', () => {
    const lines = eventLines().slice(from);
    const down = lines.indexOf('button 0 down=1');
    return down >= 0 && lines.indexOf('button 0 down=0', down) > down;
  });
  const lines = eventLines().slice(from);
  const moves = lines.slice(0, lines.indexOf('button 0 down=1')).filter((l) => l.startsWith('move '));
  assert.ok(moves.length > 0, `no pointer move before the press${diagnostics()}`);
  const [, monitor, x, y] = moves.at(-1).split(' ').map(Number);
  assert.equal(monitor, 0);
  return { x, y };
}

test('a click lands on the remote pixel aimed at, fitted and 1:1', { skip, timeout: 60_000 }, async () => {
  await waitFor('the canvas sized from the frames', () => viewer(async (w) => {
    await window.qmViewer.idle();
    return window.qmViewer.canvas.width === w;
  }, SCREEN.w));
  const canvas = ctx.page.locator('#screen');
  const box = await canvas.boundingBox();
  // Fitted: the whole screen is in the window, scaled down.
  assert.ok(box.width < SCREEN.w && box.height < SCREEN.h, `not scaled: ${JSON.stringify(box)}`);
  assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= VIEWPORT.width && box.y + box.height <= VIEWPORT.height,
    `not all in the window: ${JSON.stringify(box)}`);
  assert.ok(Math.abs(box.width / box.height - SCREEN.w / SCREEN.h) < 0.01, `proportions: ${JSON.stringify(box)}`);

  // Near the bottom right, on a canvas without the keyboard: taking it must
  // not scroll the page under the pointer.
  await ctx.page.locator('#type-text').focus();
  const target = { x: 1100, y: 650 };
  const shownAt = (b, p) => ({
    x: b.x + ((p.x + 0.5) * b.width) / SCREEN.w,
    y: b.y + ((p.y + 0.5) * b.height) / SCREEN.h,
  });
  const fitted = await clickAt(shownAt(box, target), eventLines().length);
  assert.ok(Math.abs(fitted.x - target.x) <= 1 && Math.abs(fitted.y - target.y) <= 1,
    `fitted: aimed at ${target.x},${target.y}, landed at ${fitted.x},${fitted.y}`);
  assert.deepEqual(await viewer(() => [window.scrollX, window.scrollY]), [0, 0], 'the page did not scroll');

  // 1:1: one canvas pixel to one CSS pixel, the rest behind scroll bars.
  await ctx.page.selectOption('#view', 'actual');
  const actualBox = await waitFor('the canvas at its own size', async () => {
    const b = await canvas.boundingBox();
    return b && Math.round(b.width) === SCREEN.w ? b : null;
  });
  const near = { x: 200, y: 100 };
  const actual = await clickAt(shownAt(actualBox, near), eventLines().length);
  assert.ok(Math.abs(actual.x - near.x) <= 1 && Math.abs(actual.y - near.y) <= 1,
    `1:1: aimed at ${near.x},${near.y}, landed at ${actual.x},${actual.y}`);
  await ctx.page.selectOption('#view', 'fit');
});

test('text sent from the text field arrives as key presses, with Shift where needed', { skip, timeout: 60_000 },
  async () => {
    await waitFor('the connected viewer', () => viewer(() => window.qmViewer.state.phase === 'connected'));
    const from = eventLines().length;
    await ctx.page.fill('#type-text', 'Hallo 1!');
    await ctx.page.press('#type-text', 'Enter');
    // Set-1 scan codes: Shift 42, H 35, A 30, L 38, O 24, space 57, 1 2.
    const press = (scan) => [`key ${scan} ext=0 down=1`, `key ${scan} ext=0 down=0`];
    const shifted = (scan) => ['key 42 ext=0 down=1', ...press(scan), 'key 42 ext=0 down=0'];
    const want = [...shifted(35), ...press(30), ...press(38), ...press(38), ...press(24), ...press(57), ...press(2),
      ...shifted(2)];
    const keys = () => eventLines().slice(from).filter((l) => l.startsWith('key '));
    await waitFor('the typed keys in the events file', () => keys().length >= want.length);
    assert.deepEqual(keys(), want);
    assert.equal(await ctx.page.inputValue('#type-text'), '', 'the field is ready for more');
  });

test('the live line shows the stream\'s figures and the transport', { skip, timeout: 30_000 }, async () => {
  await waitFor('the session on the data channel', () => viewer(() => window.qmViewer.state.transport === 'rtc'));
  const line = await waitFor('a live line with frames over WebRTC', () => viewer(() => {
    const text = document.getElementById('live').textContent;
    return /^[\d.]+,\d Bilder\/s · Rundlaufzeit ([\d.]+ ms|–) · Bildaufbau \(Browser\) ([\d.]+ ms|–) · [\d.]+,\d KiB\/s empfangen · WebRTC$/.test(text)
      ? text : null;
  }));
  // The demo desktop's square moves with every frame: frames and bytes keep coming.
  const number = (re) => Number(re.exec(line)[1].replace(/\./g, '').replace(',', '.'));
  const [fps, kibps] = [number(/^([\d.,]+) Bilder/), number(/· ([\d.,]+) KiB/)];
  assert.ok(fps > 0 && kibps > 0, line);
});

test('a file uploaded through the panel arrives byte for byte and downloads back the same', { skip, timeout: 90_000 },
  async () => {
    await waitFor('the connected viewer', () => viewer(() => window.qmViewer.state.phase === 'connected'));
    const page = ctx.page;
    await page.click('#files-button');
    // The demo user's incoming folder is the desktop folder of its home.
    const desktop = path.join(ctx.home, 'Desktop');
    const roots = await waitFor('the roots in the panel', () => viewer(() => window.qmViewer.files.listing));
    assert.equal(roots.path, '');
    assert.ok(roots.entries.some((e) => e.dir && e.name === ctx.home), JSON.stringify(roots.entries));

    // Three MiB and a bit: more than the window of unacknowledged bytes, not a whole chunk at the end.
    const data = randomBytes(3 * 1024 * 1024 + 4321);
    await page.setInputFiles('#files-upload',
      { name: 'probe.bin', mimeType: 'application/octet-stream', buffer: data });
    const up = await waitFor('the upload\'s "fdone"',
      () => viewer(() => window.qmViewer.files.uploads.find((u) => u.name === 'probe.bin')), 60_000);
    assert.equal(path.dirname(up.path), desktop);
    assert.ok(readFileSync(up.path).equals(data), 'the stored file has the uploaded bytes');
    assert.match(await page.locator('#transfers').innerText(), /Gespeichert: .*probe\.bin/);
    // The upload button names where the device puts uploads, not the folder shown.
    assert.equal(await page.textContent('#upload-label'), `Hochladen nach ${desktop}`);

    // Home, then its desktop folder, made by the upload.
    const shows = (dir, name) => viewer(([d, n]) => window.qmViewer.files.listing?.path === d
      && window.qmViewer.files.listing.entries.some((e) => e.name === n), [dir, name]);
    await page.click(`#files-list button[title="${ctx.home}"]`);
    await waitFor('the home folder in the panel', () => shows(ctx.home, 'Desktop'));
    await page.click(`#files-list button[title="${desktop}"]`);
    await waitFor('the desktop folder in the panel', () => shows(desktop, 'probe.bin'));
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 60_000 }),
      page.click('#files-list button[title="probe.bin herunterladen"]'),
    ]);
    assert.equal(download.suggestedFilename(), 'probe.bin');
    const saved = await download.path();
    assert.ok(readFileSync(saved).equals(data), 'the downloaded file has the uploaded bytes');
    const t = await transport();
    assert.ok(t.dcOut.includes('fack') || t.wsOut.includes('fack'), 'the download was acknowledged');
  });

// Cancelling in the panel: an upload stops sending and the agent keeps
// nothing of it; a download is dropped and the agent told.
test('a running upload and a running download are cancelled from the panel', { skip, timeout: 90_000 }, async () => {
  await waitFor('the connected viewer', () => viewer(() => window.qmViewer.state.phase === 'connected'));
  const page = ctx.page;
  const desktop = path.join(ctx.home, 'Desktop');
  const sends = async () => {
    const t = await transport();
    return [...t.wsOut, ...t.dcOut].filter((m) => m === 'fcancel').length;
  };
  const before = await sends();
  if (await page.locator('#side').isHidden()) await page.click('#files-button');
  const running = (label) => page.locator('#transfers li', { hasText: label }).innerText()
    .then((text) => /[1-9][\d,.]* (B|KiB|MiB) von/.test(text)).catch(() => false);

  // Far larger than what goes out before the click.
  await page.evaluate(() => {
    const input = document.getElementById('files-upload');
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(128 * 1024 * 1024)], 'gross.bin'));
    input.files = dt.files;
    input.dispatchEvent(new Event('change'));
  });
  await waitFor('the upload under way', () => running('gross.bin'));
  await page.click('#transfers button[title="⬆ gross.bin abbrechen"]');
  assert.deepEqual(await viewer(() => window.qmViewer.files.cancelled.at(-1)), { name: 'gross.bin', direction: 'upload' });
  await waitFor('the agent told', async () => (await sends()) === before + 1);
  await waitFor('no trace of the upload on the device', () =>
    readdirSync(desktop).every((n) => !n.startsWith('gross') && !n.endsWith('.part')));
  assert.match(await page.locator('#transfers li', { hasText: 'gross.bin' }).innerText(), /Abgebrochen/);
  assert.equal(await page.locator('#transfers button[title="⬆ gross.bin abbrechen"]').count(), 0, 'no button once it ended');

  // A sparse file of the same size to download.
  const big = path.join(desktop, 'gross-download.bin');
  writeFileSync(big, '');
  truncateSync(big, 512 * 1024 * 1024);
  const shows = (dir, name) => viewer(([d, n]) => window.qmViewer.files.listing?.path === d
    && window.qmViewer.files.listing.entries.some((e) => e.name === n), [dir, name]);
  await page.click('#files-roots');
  await waitFor('the roots in the panel', () => viewer(() => window.qmViewer.files.listing?.path === ''));
  await page.click(`#files-list button[title="${desktop}"]`);
  await waitFor('the file in the panel', () => shows(desktop, 'gross-download.bin'));
  await page.click('#files-list button[title="gross-download.bin herunterladen"]');
  await waitFor('the download under way', () => running('gross-download.bin'));
  await page.click('#transfers button[title="⬇ gross-download.bin abbrechen"]');
  assert.deepEqual(await viewer(() => window.qmViewer.files.cancelled.at(-1)),
    { name: 'gross-download.bin', direction: 'download' });
  await waitFor('the agent told', async () => (await sends()) === before + 2);
  assert.match(await page.locator('#transfers li', { hasText: 'gross-download.bin' }).innerText(), /Abgebrochen/);
  assert.ok(!(await viewer(() => window.qmViewer.files.downloads.some((d) => d.name === 'gross-download.bin'))));
  unlinkSync(big);
});

// The agent does not echo what a session put on the clipboard back to it,
// and the demo desktop keeps its clipboard in memory: a second session sees it.
test('clipboard text from the panel reaches the desktop, and another session is offered it', { skip, timeout: 60_000 },
  async (t) => {
    await waitFor('the connected viewer', () => viewer(() => window.qmViewer.state.phase === 'connected'));
    const second = await ctx.browser.newPage({ viewport: VIEWPORT });
    t.after(() => second.close().catch(() => {}));
    await openViewer(second, ctx.port, await accessNumber(ctx.port, waitFor));
    await waitFor('the second viewer connected',
      () => second.evaluate(() => window.qmViewer?.state.phase === 'connected'));
    const text = 'Grüße aus der Ferne: ä ö ü ß – 𝄞\nzweite Zeile';
    await ctx.page.click('#clip-button');
    await ctx.page.fill('#clip-text', text);
    await ctx.page.click('#clip-send');
    const seen = await waitFor('the text in the second viewer',
      () => second.evaluate(() => window.qmViewer.files.clip));
    assert.equal(seen, text);
    await second.click('#clip-button');
    assert.equal(await second.inputValue('#clip-text'), text);
    assert.equal(await viewer(() => window.qmViewer.files.clip), null, 'no echo to the session that sent it');
  });

test('the agent ends cleanly when it is told to stop', { skip, timeout: 30_000 }, async () => {
  const { child, output } = ctx.agent;
  assert.equal(child.exitCode, null, `the agent ended early${diagnostics()}`);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.kill('SIGTERM');
  let timer;
  const limit = new Promise((resolve) => { timer = setTimeout(() => resolve(null), 10_000); });
  const end = await Promise.race([exited, limit]);
  clearTimeout(timer);
  assert.ok(end, `the agent did not end within 10 s of SIGTERM${diagnostics()}`);
  // Give the output streams their last lines.
  await new Promise((resolve) => setImmediate(resolve));
  const reports = output.filter((l) => /AddressSanitizer|LeakSanitizer|runtime error:|ThreadSanitizer/.test(l));
  assert.deepEqual(reports, [], `sanitizer reports${diagnostics()}`);
  assert.deepEqual(end, { code: 0, signal: null }, `exit${diagnostics()}`);
});
