// End to end for the technician's viewer on a real X display: the built
// agent with its X11 desktop on a fresh Xvfb, the dev server and its viewer
// in headless Chromium. A German technician's keyboard (key events as
// Chromium's input pipeline gets them) types in "Zeichen" mode into an
// xterm, on a US and on a German device layout, and the xterm writes what
// arrived to a file. The stall marker comes while the agent is stopped
// (SIGSTOP) and goes when it continues.
// Run inside a network namespace of its own, like x11.test.mjs:
//
//   QM_BUILD_DIR=<build> ./run-in-netns.sh node --test viewer.test.mjs

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  appendFileSync, chmodSync, createReadStream, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync,
  statSync, truncateSync, writeFileSync,
} from 'node:fs';
import http from 'node:http';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';

import {
  AGENT, accessNumber, agentEnv, launchBrowser, makeWait, openViewer, skip as baseSkip, startDevServer, startProcess,
  startXvfb, stopProcess,
} from './harness.mjs';

const WIDTH = 1280;
const HEIGHT = 800;

function onPath(name) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const tools = ['Xvfb', 'xterm', 'xdpyinfo', 'xwininfo', 'setxkbmap'].filter((t) => !onPath(t));
const skip = baseSkip || (tools.length > 0 ? `missing: ${tools.join(', ')}` : false);

const ctx = { dir: '', display: '', xvfb: null, server: null, agent: null, browser: null, page: null, cdp: null };
const procs = () => [ctx.agent, ctx.server, ctx.xvfb].filter(Boolean);
const diagnostics = () => procs().map((p) => `\n--- ${p.name}:\n${p.output.slice(-30).join('\n')}`).join('');
const { waitFor } = makeWait(diagnostics);
const x11Env = (extra = {}) => ({ PATH: process.env.PATH ?? '/usr/bin:/bin', DISPLAY: ctx.display, ...extra });
const viewer = (fn, arg) => ctx.page.evaluate(fn, arg);

before(async () => {
  if (skip) return;
  ctx.dir = mkdtempSync(path.join(tmpdir(), 'qm-e2e-viewer-'));
  ({ proc: ctx.xvfb, display: ctx.display } = await startXvfb(`${WIDTH}x${HEIGHT}`, waitFor));
  ({ proc: ctx.server, port: ctx.port } = await startDevServer(['--allow-no-consent']));
  const home = path.join(ctx.dir, 'home');
  mkdirSync(home);
  ctx.agent = startProcess('agent', AGENT, ['-mode', 'quicksupport', '-server', `http://127.0.0.1:${ctx.port}`], {
    cwd: ctx.dir,
    env: agentEnv(home, ctx.dir, { DISPLAY: ctx.display }),
  });
  const code = await accessNumber(ctx.port, waitFor);
  ctx.code = code;
  ctx.browser = await launchBrowser();
  ctx.page = await ctx.browser.newPage({ viewport: { width: 1366, height: 768 } });
  ctx.cdp = await ctx.page.context().newCDPSession(ctx.page);
  await openViewer(ctx.page, ctx.port, code);
  try {
    await waitFor('frames', () => viewer(() => window.qmViewer.counters.frames > 0));
  } catch (err) {
    const seen = await viewer(() => JSON.stringify({
      state: window.qmViewer.state, messages: window.qmViewer.messages, counters: window.qmViewer.counters,
      notices: [...document.querySelectorAll('#notices li span')].map((n) => n.textContent),
    })).catch((e) => String(e));
    err.message += `\n--- viewer: ${seen}`;
    throw err;
  }
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  await stopProcess(ctx.agent);
  await stopProcess(ctx.server);
  await stopProcess(ctx.xvfb);
  if (ctx.dir) rmSync(ctx.dir, { recursive: true, force: true });
});

// Keys of a German keyboard as the browser reports them: the position
// (code), the character it makes (key) and whether AltGr makes it.
const GERMAN = {
  ä: ['Quote'], ö: ['Semicolon'], ü: ['BracketLeft'], ß: ['Minus'], ' ': ['Space'], x: ['KeyX'], z: ['KeyY'],
  '@': ['KeyQ', true], '€': ['KeyE', true], '{': ['Digit7', true], '}': ['Digit0', true],
};

async function press(code, key, text = '') {
  await ctx.cdp.send('Input.dispatchKeyEvent', { type: text ? 'keyDown' : 'rawKeyDown', code, key, text });
  await ctx.cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', code, key });
}

async function typeGerman(text) {
  for (const ch of text) {
    const [code, altGr] = GERMAN[ch];
    if (altGr) await ctx.cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', code: 'AltRight', key: 'AltGraph' });
    await press(code, ch, ch);
    if (altGr) await ctx.cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', code: 'AltRight', key: 'AltGraph' });
  }
  await press('Enter', 'Enter', '\r');
}

// An xterm on the device that writes the lines typed into it to a file,
// with the pointer over it (the keyboard goes to the window under the
// pointer); line() waits for the first whole line.
async function typingXterm(name) {
  const out = path.join(ctx.dir, `typed-${name}.txt`);
  const title = `qm-typing-${name}`;
  const xterm = startProcess('xterm', 'xterm', ['-T', title, '-geometry', '60x6+100+100', '-e', 'sh', '-c', `cat > '${out}'`],
    { env: x11Env({ LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' }) });
  await waitFor('the xterm', () => {
    try {
      return /Map State: IsViewable/.test(execFileSync('xwininfo', ['-name', title], { env: x11Env(), stdio: ['ignore', 'pipe', 'ignore'] }).toString());
    } catch {
      return false;
    }
  });
  const box = await ctx.page.locator('#screen').boundingBox();
  await ctx.page.mouse.move(box.x + (300 * box.width) / WIDTH, box.y + (140 * box.height) / HEIGHT);
  await ctx.page.focus('#screen');
  const line = () => waitFor(`the typed line from the xterm${'\n'}${xterm.output.join('\n')}`, () => {
    const text = existsSync(out) ? readFileSync(out, 'utf8') : '';
    return text.endsWith('\n') ? text : null;
  });
  return { xterm, line };
}

for (const layout of ['us', 'de']) {
  test(`"Zeichen" types a German technician's characters on a ${layout} device layout`, { skip, timeout: 60_000 }, async () => {
    execFileSync('setxkbmap', ['-display', ctx.display, layout], { env: x11Env() });
    assert.equal(await viewer(() => window.qmViewer.keys.mode), 'chars', 'characters are the default');
    const { xterm, line } = await typingXterm(layout);
    try {
      const want = 'äöüß @€ {x}';
      await typeGerman(want);
      assert.equal(await line(), `${want}\n`);
      assert.deepEqual(await viewer(() => window.qmViewer.typeMisses), []);
    } finally {
      await stopProcess(xterm);
    }
  });
}

// The special-keys menu and "Nur ansehen" as they reach an X client.
test('the special keys reach the device, a sticky Shift stays held until chosen again, "Nur ansehen" sends nothing', { skip, timeout: 60_000 }, async () => {
  execFileSync('setxkbmap', ['-display', ctx.display, 'us'], { env: x11Env() });
  await ctx.page.selectOption('#keyboard-mode', 'keys');
  const { xterm, line } = await typingXterm('menu');
  const choose = (value) => ctx.page.selectOption('#special-keys', value);
  try {
    await choose('sticky:ShiftLeft');
    assert.equal(await ctx.page.textContent('#sticky\\:ShiftLeft'), 'Umschalt loslassen (gehalten)');
    await press('KeyA', 'a', 'a');
    await choose('Tab');
    await choose('F1');
    await choose('AltLeft+F4');
    await choose('sticky:ShiftLeft'); // let go
    await press('KeyA', 'a', 'a');
    await choose('F12');
    await ctx.page.check('#view-only');
    await press('KeyB', 'b', 'b');
    await ctx.page.mouse.click(10, 10); // neither a click
    await ctx.page.uncheck('#view-only');
    await ctx.page.focus('#screen');
    await press('KeyC', 'c', 'c');
    await press('Enter', 'Enter', '\r');
    // With Shift held: A, Shift+Tab, Shift+F1, Shift+Alt+F4 (as xterm writes
    // them); let go: a, F12; nothing while "Nur ansehen"; c.
    assert.equal(await line(), 'A\x1b[Z\x1b[1;2P\x1b[1;4Sa\x1b[24~c\n');
    assert.deepEqual(await viewer(() => window.qmViewer.sticky), []);
  } finally {
    await stopProcess(xterm);
    await ctx.page.selectOption('#keyboard-mode', 'chars');
  }
});

test('the picture is marked "reagiert nicht" while the agent is stopped, until it runs again', { skip, timeout: 60_000 }, async () => {
  // A short stall time: the marker needs a second of silence, not three.
  await viewer(() => { window.qmViewer.stallMs = 1000; });
  await waitFor('answered probes', () => viewer(() => window.qmViewer.health().answers > 0));
  assert.equal(await ctx.page.isVisible('#stalled'), false);
  await waitFor('the round trip in the live line', () => viewer(() => /Rundlaufzeit \d+ ms/.test(window.qmViewer.live)));
  const pid = ctx.agent.child.pid;
  process.kill(pid, 'SIGSTOP');
  try {
    await waitFor('the stall marker', () => ctx.page.isVisible('#stalled'));
    assert.equal(await ctx.page.textContent('#stalled'), 'reagiert nicht');
  } finally {
    process.kill(pid, 'SIGCONT');
  }
  await waitFor('the marker gone', async () => !(await ctx.page.isVisible('#stalled')));
  assert.equal(await viewer(() => window.qmViewer.state.phase), 'connected');
});

// The picture's box once the viewer laid it out (it does so on resize
// events): the box that reads the same two frames apart.
async function settledPicture(page = ctx.page) {
  let last = null;
  return waitFor('the picture laid out for the window', async () => {
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const box = await page.locator('#screen').boundingBox();
    const settled = box?.width > 0 && JSON.stringify(box) === JSON.stringify(last);
    last = box;
    return settled ? box : null;
  });
}

// The toolbar's controls in rows: their distinct top edges.
async function toolbarRows() {
  return ctx.page.evaluate(() => {
    const boxes = [...document.querySelectorAll('#controls > *')]
      .filter((el) => el.offsetParent !== null)
      .map((el) => el.getBoundingClientRect())
      .sort((a, b) => a.top - b.top);
    let rows = 0;
    let bottom = -Infinity;
    for (const b of boxes) {
      if (b.top >= bottom - 1) {
        rows += 1;
        bottom = b.bottom;
      } else {
        bottom = Math.max(bottom, b.bottom);
      }
    }
    return rows;
  });
}

for (const [width, height] of [[1366, 768], [1920, 1080]]) {
  test(`at ${width}×${height} the toolbar is one row and notices never move or cover the picture`, { skip, timeout: 60_000 }, async () => {
    await ctx.page.setViewportSize({ width, height });
    await settledPicture();
    const shot = async (name) => {
      if (!process.env.QM_SCREENSHOTS) return;
      mkdirSync(process.env.QM_SCREENSHOTS, { recursive: true });
      await ctx.page.screenshot({ path: path.join(process.env.QM_SCREENSHOTS, `viewer-${width}x${height}${name}.png`) });
    };
    await shot('');
    assert.equal(await toolbarRows(), 1, 'one toolbar row');
    const before = await ctx.page.locator('#screen').boundingBox();
    const long = 'Ein langer Hinweis, der nicht abgeschnitten werden darf: '.repeat(6);
    await viewer((text) => { window.qmViewer.notice(text); window.qmViewer.notice('Kurz.'); }, long);
    const after = await ctx.page.locator('#screen').boundingBox();
    assert.deepEqual(after, before, 'the picture stays where it was');
    const strip = await ctx.page.locator('#notices').boundingBox();
    assert.ok(strip.y >= after.y + after.height - 0.5, `the notices below the picture: ${JSON.stringify({ strip, after })}`);
    // The long notice wraps in full: its text box is as wide as the strip allows, not one cut line.
    const wrapped = await ctx.page.evaluate(() => {
      const span = document.querySelector('#notices li:nth-child(2) span');
      return span.scrollWidth <= span.clientWidth + 1 && span.getClientRects().length > 0;
    });
    assert.ok(wrapped, 'the long notice is not cut off');
    await shot('-notices');
    await ctx.page.setViewportSize({ width: 1366, height: 768 });
  });
}

test('"Einpassen" never enlarges, "Fenster füllen" does; full screen shows the picture alone and the choice comes back after it',
  { skip, timeout: 60_000 }, async () => {
    const page = ctx.page;
    const size = (box) => [Math.round(box.width), Math.round(box.height)];
    try {
      // A window with room: 1:1 beside enlarged (the device's aspect kept).
      await page.setViewportSize({ width: 1920, height: 1080 });
      await page.selectOption('#view', 'shrink');
      assert.deepEqual(size(await settledPicture()), [WIDTH, HEIGHT]);
      await page.selectOption('#view', 'fit');
      const filled = await settledPicture();
      assert.ok(filled.width > WIDTH * 1.1, `enlarged: ${JSON.stringify(filled)}`);
      assert.ok(Math.abs(filled.width / filled.height - WIDTH / HEIGHT) < 0.01);
      // A small window: both shrink alike.
      await page.setViewportSize({ width: 1024, height: 700 });
      const fitted = await settledPicture();
      await page.selectOption('#view', 'shrink');
      assert.deepEqual(size(await settledPicture()), size(fitted));
      assert.ok(fitted.width < WIDTH);
      // Full screen (chosen with the keyboard: the browser wants a user's
      // gesture for it): the picture alone; leaving it brings "Einpassen" back.
      await page.focus('#view');
      await page.keyboard.press('End');
      await waitFor('full screen', () => page.evaluate(() => document.fullscreenElement?.id === 'viewport'));
      assert.equal(await page.evaluate(() => window.qmViewer.state.view), 'full');
      const full = await settledPicture();
      const screen = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
      assert.ok(Math.round(full.width) === screen[0] || Math.round(full.height) === screen[1], `filled: ${JSON.stringify({ full, screen })}`);
      assert.equal(await page.evaluate(() => document.fullscreenElement.contains(document.getElementById('controls'))), false);
      await page.evaluate(() => document.exitFullscreen());
      await waitFor('full screen left, and the choice before it back', () => page.evaluate(() =>
        document.fullscreenElement === null && window.qmViewer.state.view === 'shrink'));
      assert.equal(await page.inputValue('#view'), 'shrink');
    } finally {
      if (await page.evaluate(() => document.fullscreenElement !== null)) await page.evaluate(() => document.exitFullscreen());
      await page.selectOption('#view', 'fit');
      await page.setViewportSize({ width: 1366, height: 768 });
    }
  });

// A host on the demo desktop, registered as device "dev-reconnect" with a
// host password.
const HOST_PASSWORD = 'Kennwort für den Host';
function startHost(home) {
  return startProcess('host', AGENT, ['--mode=host'], { cwd: ctx.dir, env: agentEnv(home, ctx.dir, { QM_DESKTOP: 'demo' }) });
}

test('"Erneut verbinden" brings a host session back after the host reconnected, without retyping', { skip, timeout: 90_000 }, async () => {
  const home = path.join(ctx.dir, 'host-home');
  const config = path.join(home, '.config', 'quillowmar');
  mkdirSync(config, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(config, 'agent.json'),
    JSON.stringify({ server: `http://127.0.0.1:${ctx.port}`, device_id: 'dev-reconnect', token: 'tok-reconnect' }), { mode: 0o600 });
  const hash = execFileSync('argon2', ['saltsaltsaltsalt', '-id', '-t', '2', '-k', '19456', '-p', '1', '-l', '32', '-e'],
    { input: HOST_PASSWORD }).toString().trim();
  writeFileSync(path.join(config, 'host-password.hash'), hash, { mode: 0o600 });
  const hostIds = async () => (await (await fetch(`http://127.0.0.1:${ctx.port}/api/hosts`)).json())
    .filter((h) => h.device_id === 'dev-reconnect').map((h) => h.id);
  let host = startHost(home);
  const page = await ctx.browser.newPage({ viewport: { width: 1366, height: 768 } });
  try {
    const [firstId] = await waitFor('the host registered', async () => ((await hostIds()).length === 1 ? hostIds() : null));
    await page.goto(`http://127.0.0.1:${ctx.port}/viewer?host=dev-reconnect&name=Test`);
    await page.fill('#host-password', HOST_PASSWORD);
    await page.click('#connect-button');
    const framesOf = () => page.evaluate(() => window.qmViewer.counters.frames);
    await waitFor(`frames of the host session${host.output.join('\n')}`, async () => (await framesOf()) > 0);
    // The host goes away without a word, and comes back on a new connection.
    host.child.kill('SIGKILL');
    await waitFor('the dropped session', () => page.evaluate(() => window.qmViewer.state.endedBy === 'drop'));
    assert.equal(await page.isVisible('#reconnect'), true);
    assert.equal(await page.textContent('#status'), 'Die Verbindung zum Gerät ist abgebrochen.');
    await stopProcess(host);
    host = startHost(home);
    await waitFor('the host back on a new connection', async () => {
      const ids = await hostIds();
      return ids.length === 1 && ids[0] !== firstId;
    });
    assert.equal(await page.inputValue('#host-password'), '', 'nothing retyped');
    const before = await framesOf();
    await page.click('#reconnect');
    await waitFor('the session back', () => page.evaluate((n) => window.qmViewer.state.phase === 'connected' &&
      window.qmViewer.hello !== null && window.qmViewer.counters.frames > n, before));
    assert.equal(await page.isVisible('#reconnect'), false);
  } finally {
    await page.close();
    await stopProcess(host);
  }
});

const sha256 = (file) => new Promise((resolve, reject) => {
  const h = createHash('sha256');
  createReadStream(file).on('data', (d) => h.update(d)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
});

test('a large download goes to disk as it arrives, not into the tab', { skip, timeout: 120_000 }, async () => {
  const home = path.join(ctx.dir, 'home');
  const big = path.join(home, 'gross.bin');
  writeFileSync(big, Buffer.from('Anfang'));
  truncateSync(big, 96 * 1024 * 1024); // sparse: the agent reads it all the same
  writeFileSync(big, Buffer.from('Ende'), { flag: 'a' });
  const page = ctx.page;
  if (await page.locator('#side').isHidden()) await page.click('#files-button');
  await waitFor('the roots', () => viewer(() => window.qmViewer.files.listing?.path === ''));
  await page.click(`#files-list button[title="${home}"]`);
  await waitFor('the home folder', () => viewer((h) => window.qmViewer.files.listing?.path === h, home));
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 90_000 }),
    page.click('#files-list button[title="gross.bin herunterladen"]'),
  ]);
  assert.equal(download.suggestedFilename(), 'gross.bin');
  const saved = await download.path();
  const done = await waitFor('the end of the download', () =>
    viewer(() => window.qmViewer.files.downloads.find((d) => d.name === 'gross.bin')), 90_000);
  assert.equal(done.streamed, true, 'through the download worker');
  assert.equal(await viewer(() => window.qmViewer.files.heldBytes), 0, 'nothing held in the tab');
  assert.equal(statSync(saved).size, statSync(big).size);
  assert.equal(await sha256(saved), await sha256(big));
});

// holdServer answers each request only once released: a synchronous
// request of the page to it keeps the page's script busy until then.
async function holdServer() {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const server = http.createServer(async (req, res) => {
    await released;
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/plain' });
    res.end('weiter');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, release, close: () => new Promise((r) => server.close(r)) };
}

// Whether the process holds the file open.
function holdsOpen(pid, file) {
  try {
    return readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try {
        return readlinkSync(`/proc/${pid}/fd/${fd}`) === file;
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

// A file that changes while the agent reads it: the agent sends what it
// read, and the viewer marks the download as changed instead of saving it.
// The page asks for the file and is then kept busy, so it acknowledges
// nothing and the agent stops after its window of bytes; the file changes
// once the agent holds it open (its size announced).
const MiB = 1024 * 1024;
for (const c of [
  { what: 'grew', name: 'wächst.log', change: (f) => appendFileSync(f, Buffer.alloc(5 * MiB, 0x61)), ended: 13 * MiB },
  { what: 'was cut short', name: 'gekürzt.log', change: (f) => truncateSync(f, 100000) },
]) {
  test(`a download of a file that ${c.what} meanwhile is marked as changed, not saved`, { skip, timeout: 90_000 }, async () => {
    const home = path.join(ctx.dir, 'home');
    const file = path.join(home, c.name);
    writeFileSync(file, Buffer.from('Anfang'));
    truncateSync(file, 8 * MiB);
    const page = ctx.page;
    if (await page.locator('#side').isHidden()) await page.click('#files-button');
    await page.click('#files-roots');
    await waitFor('the roots', () => viewer(() => window.qmViewer.files.listing?.path === ''));
    await page.click(`#files-list button[title="${home}"]`);
    await waitFor('the file listed', () =>
      viewer(([h, n]) => window.qmViewer.files.listing?.path === h && window.qmViewer.files.listing.entries.some((e) => e.name === n), [home, c.name]));
    const hold = await holdServer();
    try {
      const busy = page.evaluate(([title, url]) => {
        document.querySelector(`#files-list button[title="${title}"]`).click();
        const req = new XMLHttpRequest();
        req.open('GET', url, false); // the page's script waits here
        req.send();
      }, [`${c.name} herunterladen`, hold.url]);
      await waitFor('the agent reading the file', () => holdsOpen(ctx.agent.child.pid, file));
      c.change(file);
      hold.release();
      await busy;
    } finally {
      hold.release();
      await hold.close();
    }
    const changed = await waitFor('the download marked as changed', () =>
      viewer((n) => window.qmViewer.files.changed.find((d) => d.name === n), c.name));
    assert.equal(changed.announced, 8 * MiB);
    if (c.ended) {
      assert.equal(changed.received, c.ended);
    } else {
      assert.ok(changed.received > 0 && changed.received < 8 * MiB, `${changed.received} bytes received`);
    }
    assert.equal(await viewer((n) => window.qmViewer.files.downloads.some((d) => d.name === n), c.name), false,
      'not offered as a finished file');
  });
}

// The agent's dialog interface with a stand-in for zenity: the recording
// question is answered with what the file "answer" says ("yes" or "no");
// the consent question stays open until the file "consent" says "yes" or
// "no" (each question and refusal written to "consent-log"); every other
// dialog (status window, banner) stays open until it is closed.
function standInZenity(dir) {
  mkdirSync(dir, { recursive: true });
  const script = path.join(dir, 'zenity');
  writeFileSync(script, `#!/bin/sh
for a in "$@"; do
  case "$a" in
    --title=*Aufzeichnung*)
      echo question >> "${dir}/asked"
      [ "$(cat "${dir}/answer")" = yes ] && exit 0 || exit 1 ;;
    --title=*Fernwartung)
      echo asked >> "${dir}/consent-log"
      while :; do
        case "$(cat "${dir}/consent" 2>/dev/null)" in
          yes) exit 0 ;;
          no) echo refused >> "${dir}/consent-log"; exit 1 ;;
        esac
        sleep 0.1
      done ;;
  esac
done
exec sleep 3600
`);
  chmodSync(script, 0o755);
  return dir;
}

test('"Aufnahme" asks the user, records once agreed into a playable file, and shows a refusal', { skip, timeout: 120_000 }, async () => {
  const tools = standInZenity(path.join(ctx.dir, 'dialogs'));
  const home = path.join(ctx.dir, 'rec-home');
  mkdirSync(home);
  const agent = startProcess('recording agent', AGENT, ['-mode', 'quicksupport', '-server', `http://127.0.0.1:${ctx.port}`], {
    cwd: ctx.dir,
    env: agentEnv(home, ctx.dir, {
      QM_DESKTOP: 'demo', QM_UI: 'zenity', DISPLAY: ctx.display, PATH: `${tools}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    }),
  });
  const page = await ctx.browser.newPage({ viewport: { width: 1366, height: 768 } });
  try {
    const code = await waitFor('the recording agent\'s access number', async () => {
      const agents = await (await fetch(`http://127.0.0.1:${ctx.port}/api/agents`)).json();
      return agents.find((a) => a.mode === 'quicksupport' && a.code && a.hostname && a.code !== ctx.code)?.code;
    });
    await openViewer(page, ctx.port, code);
    await waitFor('frames', () => page.evaluate(() => window.qmViewer.counters.frames > 0));
    assert.equal(await page.isVisible('#record'), true);

    writeFileSync(path.join(tools, 'answer'), 'no');
    await page.click('#record');
    await waitFor('the refusal', () => page.evaluate(() => window.qmViewer.recording.state === 'idle' &&
      document.querySelector('#notices li span')?.textContent.includes('Keine Aufnahme:')));
    assert.match(await page.textContent('#notices li span'), /Keine Aufnahme: Der Kunde hat der Aufzeichnung nicht zugestimmt\.$/);

    writeFileSync(path.join(tools, 'answer'), 'yes');
    await page.click('#record');
    await waitFor('the recording', () => page.evaluate(() => window.qmViewer.recording.state === 'recording'));
    // A few seconds of the moving demo picture.
    const frames = await page.evaluate(() => window.qmViewer.counters.frames);
    await waitFor('pictures while recording', () => page.evaluate((n) => window.qmViewer.counters.frames > n + 20, frames));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#record')]);
    assert.match(download.suggestedFilename(), /^aufnahme-.*\.webm$/);
    const file = await download.path();
    const head = readFileSync(file).subarray(0, 4);
    assert.deepEqual([...head], [0x1a, 0x45, 0xdf, 0xa3], 'a WebM (Matroska) file');
    const probed = execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0',
      '-show_entries', 'stream=codec_type,nb_read_frames', '-of', 'default=nw=1', file]).toString();
    assert.match(probed, /codec_type=video/);
    const decoded = Number(/nb_read_frames=(\d+)/.exec(probed)?.[1] ?? 0);
    assert.ok(decoded > 0, `frames decoded from the recording: ${probed}`);
    assert.equal(readFileSync(path.join(tools, 'asked'), 'utf8').trim().split('\n').length, 2, 'asked twice');
  } finally {
    await page.close();
    await stopProcess(agent);
  }
});

// "Abbrechen" withdraws the request: the question stays on the device (the
// agent does not close it), and the customer's answer to it goes nowhere.
test('while the customer is asked: a countdown and "Abbrechen", after which a late answer is dropped; "Erneut verbinden" after a break asks again; after "Trennen" the picture stays, greyed, and nothing can be used',
  { skip, timeout: 90_000 }, async () => {
    const tools = standInZenity(path.join(ctx.dir, 'consent-dialogs'));
    const home = path.join(ctx.dir, 'consent-home');
    mkdirSync(home);
    const agent = startProcess('consent agent', AGENT, ['-mode', 'quicksupport', '-server', `http://127.0.0.1:${ctx.port}`], {
      cwd: ctx.dir,
      env: agentEnv(home, ctx.dir, {
        QM_DESKTOP: 'demo', QM_UI: 'zenity', DISPLAY: ctx.display, PATH: `${tools}:${process.env.PATH ?? '/usr/bin:/bin'}`,
      }),
    });
    const page = await ctx.browser.newPage({ viewport: { width: 1366, height: 768 } });
    await page.addInitScript(() => {
      // The page's WebSockets, to break one as a network fault would.
      const Original = window.WebSocket;
      window.openedSockets = [];
      window.WebSocket = class extends Original {
        constructor(...args) {
          super(...args);
          window.openedSockets.push(this);
        }
      };
    });
    const consentLog = () => (existsSync(path.join(tools, 'consent-log')) ? readFileSync(path.join(tools, 'consent-log'), 'utf8') : '');
    try {
      const code = await waitFor('the consent agent\'s access number', async () => {
        const agents = await (await fetch(`http://127.0.0.1:${ctx.port}/api/agents`)).json();
        return agents.find((a) => a.mode === 'quicksupport' && a.code && a.hostname && a.code !== ctx.code)?.code;
      });
      // Asked, with the customer's question open on the device.
      await page.goto(`http://127.0.0.1:${ctx.port}/viewer?code=${code}&name=Test`);
      await page.click('#connect-button');
      await waitFor('the question on the device', () => consentLog() === 'asked\n');
      await waitFor('the countdown', async () => /^noch \d+ s$/.test((await page.textContent('#countdown')) ?? ''));
      assert.equal(await page.evaluate(() => window.qmViewer.state.phase), 'waiting');
      assert.equal(await page.isVisible('#cancel'), true);
      const withdrawn = await page.evaluate(() => window.qmViewer.state.sid);
      await page.click('#cancel');
      assert.equal(await page.textContent('#status'), 'Anfrage abgebrochen.');
      assert.equal(await page.isVisible('#countdown'), false);
      assert.equal(await page.isEnabled('#connect-button'), true);
      // The customer refuses the question still shown; then asked again and allowed.
      writeFileSync(path.join(tools, 'consent'), 'no');
      await waitFor('the late refusal', () => consentLog() === 'asked\nrefused\n');
      writeFileSync(path.join(tools, 'consent'), 'yes');
      await page.click('#connect-button');
      await waitFor('frames', () => page.evaluate(() => window.qmViewer.state.phase === 'connected' && window.qmViewer.counters.frames > 0));
      assert.equal(consentLog(), 'asked\nrefused\nasked\n');
      assert.ok(!ctx.server.output.some((line) => line.includes(`session_reply sid=${withdrawn}`)), 'no answer for the withdrawn request');
      // The connection breaks (the page's socket to the server closes, not by
      // the technician): "Erneut verbinden" asks the customer again.
      await page.evaluate(() => { for (const socket of window.openedSockets) socket.close(); });
      await waitFor('the dropped session', () => page.evaluate(() => window.qmViewer.state.endedBy === 'drop'));
      assert.equal(await page.isVisible('#reconnect'), true);
      await page.click('#reconnect');
      await waitFor('the session back', () => page.evaluate(() => window.qmViewer.state.phase === 'connected' && window.qmViewer.counters.frames > 0));
      assert.equal(consentLog(), 'asked\nrefused\nasked\nasked\n', 'asked again');
      const pictureSize = () => page.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]);
      const picture = await pictureSize();
      await page.click('#disconnect');
      await waitFor('the end', () => page.evaluate(() => window.qmViewer.state.phase === 'ended'));
      const after = await page.evaluate(() => ({
        disabled: [...document.querySelectorAll('#controls select, #controls input, #controls button')].filter((el) => !el.disabled).map((el) => el.id),
        filter: getComputedStyle(document.getElementById('screen')).filter,
        sessionShown: !document.getElementById('session').hidden,
      }));
      assert.deepEqual(after.disabled, [], 'no control left usable');
      assert.match(after.filter, /grayscale\(1\)/);
      assert.equal(after.sessionShown, true, 'the last picture stays');
      assert.deepEqual(await pictureSize(), picture);
      assert.equal(await page.isVisible('#screen'), true);
      assert.equal(await page.isVisible('#reconnect'), false, 'ended by the user: nothing to reconnect');
    } finally {
      await page.close();
      await stopProcess(agent);
    }
  });
