// End to end on a GNOME-style Wayland desktop: the built agent on the test
// desktop (scripts/wayland-desktop: a private session bus, PipeWire,
// WirePlumber and a headless Mutter with two monitors), the Wayland test
// client's pattern windows on them, the dev server and its viewer in
// headless Chromium. The viewer must show the client's picture and follow
// it, its pointer, keys and wheel must reach the client in order on either
// monitor, the clipboard must go both ways, and a key still held when the
// session ends must be released.
// Run inside a network namespace of its own, like session.test.mjs:
//
//   QM_BUILD_DIR=<build> ./run-in-netns.sh node --test wayland.test.mjs

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

import {
  BUILD_DIR, ROOT, connectViewer, logText, makeWait, onPath, skip as baseSkip, startDevServer, startProcess, startQuickSupport,
  stopProcess,
} from './harness.mjs';

const CLIENT = path.join(BUILD_DIR, 'bin', 'qm-wayland-test-client');
const SCRIPT = path.join(ROOT, 'scripts', 'wayland-desktop');
const MONITORS = [[640, 480], [320, 240]];
const TOLERANCE = 24;

const tools = ['mutter', 'pipewire', 'wireplumber', 'dbus-daemon'].filter((t) => !onPath(t));
const skip = baseSkip || (tools.length > 0 ? `missing: ${tools.join(', ')}` : false) ||
  (!existsSync(CLIENT) && `missing: ${CLIENT}`);

const ctx = { dir: '', desktop: null, env: {}, client: null, server: null, agent: null, browser: null, page: null };
// The client's reports, read in order by expect().
const reports = [];
let nextReport = 0;
const diagnostics = () => `\nclient reports since the last match: ${JSON.stringify(reports.slice(nextReport, nextReport + 40))}` +
  [ctx.agent, ctx.server, ctx.desktop].filter(Boolean).map((p) => `\n--- ${p.name}:\n${p.output.slice(-30).join('\n')}`).join('');
const { waitFor } = makeWait(diagnostics);

// expect waits for a report matching re after the last one matched.
async function expect(what, re) {
  return waitFor(what, () => {
    for (let i = nextReport; i < reports.length; i += 1) {
      if (re.test(reports[i])) {
        nextReport = i + 1;
        return reports[i];
      }
    }
    return null;
  });
}
// expectPointer waits for the pointer in the window within a pixel of x, y
// (the viewer's canvas is scaled to the page).
async function expectPointer(what, win, x, y) {
  const line = await expect(what, new RegExp(`^(enter ${win}|motion) `));
  const [px, py] = line.split(' ').slice(-2).map(Number);
  assert.ok(Math.abs(px - x) <= 1 && Math.abs(py - y) <= 1, `${what}: ${line}`);
}
const skipReports = () => { nextReport = reports.length; };
const clientSend = (line) => ctx.client.child.stdin.write(`${line}\n`);

const pattern = (win, x, y) => [(x + 64 * win) & 255, y & 255, (x ^ y) & 255];

async function canvasPixel(x, y) {
  return ctx.page.evaluate(async ([px, py]) => {
    await window.qmViewer.idle();
    const c = window.qmViewer.canvas;
    return Array.from(c.getContext('2d').getImageData(px, py, 1, 1).data.slice(0, 3));
  }, [x, y]);
}
const near = (rgb, want) => rgb.every((v, i) => Math.abs(v - want[i]) <= TOLERANCE);
const viewer = (fn, arg) => ctx.page.evaluate(fn, arg);
const hex = (s) => Buffer.from(s, 'utf8').toString('hex');

// A click in the viewer at the monitor's pixel (x, y).
async function clickAt(x, y, [w, h]) {
  const box = await ctx.page.locator('#screen').boundingBox();
  assert.ok(box, 'the canvas is on the page');
  await ctx.page.mouse.click(box.x + ((x + 0.5) * box.width) / w, box.y + ((y + 0.5) * box.height) / h);
}

// The compositor makes a session's pointer and keyboard with their first
// use; the client has them from its next event on (a headless seat has
// none of its own).
async function primeInput() {
  let x = 0.5;
  await waitFor('the pointer at the client', async () => {
    x = x === 0.5 ? 0.4 : 0.5; // a move to where the pointer is reports nothing
    await viewer((at) => window.qmViewer.send({ t: 'mm', x: at, y: 0.5 }), x);
    await new Promise((resolve) => setTimeout(resolve, 200));
    return reports.slice(nextReport).some((l) => /^(enter|motion) /.test(l));
  });
  await waitFor('a key at the client', async () => {
    await viewer(() => {
      window.qmViewer.send({ t: 'k', code: 'ShiftLeft', d: true });
      window.qmViewer.send({ t: 'k', code: 'ShiftLeft', d: false });
    });
    await new Promise((resolve) => setTimeout(resolve, 200));
    return reports.slice(nextReport).includes('key 42 0');
  });
}

before(async () => {
  if (skip) return;
  ctx.dir = mkdtempSync(path.join(tmpdir(), 'qm-e2e-wayland-'));
  const args = [SCRIPT];
  for (const [w, h] of MONITORS) args.push('--monitor', `${w}x${h}`);
  ctx.desktop = startProcess('wayland-desktop', 'bash', args, { env: { ...process.env, TMPDIR: ctx.dir } });
  await new Promise((resolve, reject) => {
    const lines = createInterface({ input: ctx.desktop.child.stdout });
    lines.on('line', (line) => {
      if (line === 'ready') resolve();
      const eq = line.indexOf('=');
      if (eq > 0) ctx.env[line.slice(0, eq)] = line.slice(eq + 1);
    });
    ctx.desktop.child.once('exit', (code) => reject(new Error(`wayland-desktop exited (${code}): ${ctx.desktop.output.join('\n')}`)));
  });
  delete ctx.env.DISPLAY; // empty: no X server
  ctx.client = startProcess('test-client', CLIENT, [], { env: { PATH: process.env.PATH, ...ctx.env } });
  createInterface({ input: ctx.client.child.stdout }).on('line', (line) => reports.push(line));
  await expect('the first window shown', /^shown [01]$/);
  await expect('the second window shown', /^shown [01]$/);

  ({ proc: ctx.server, port: ctx.port } = await startDevServer(['--allow-no-consent']));
  ctx.agent = startQuickSupport(ctx.dir, ctx.port, ctx.env);
  ({ browser: ctx.browser, page: ctx.page } = await connectViewer(ctx.port, waitFor));
  await waitFor('the hello', () => viewer(() => window.qmViewer.hello));
  await primeInput();
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  await stopProcess(ctx.agent);
  await stopProcess(ctx.server);
  ctx.client?.child.stdin.end();
  await stopProcess(ctx.client);
  ctx.desktop?.child.stdin.end();
  await stopProcess(ctx.desktop);
  if (ctx.dir) rmSync(ctx.dir, { recursive: true, force: true });
});

test('the viewer shows the client on the first monitor and follows it', { skip, timeout: 90_000 }, async () => {
  const hello = await waitFor('the hello', () => viewer(() => window.qmViewer.hello));
  assert.deepEqual(hello.monitors.map((m) => [m.x, m.y, m.w, m.h]), [[0, 0, 640, 480], [640, 0, 320, 240]]);
  await waitFor('frames', () => viewer(() => window.qmViewer.counters.frames > 0));
  const size = await viewer(async () => {
    await window.qmViewer.idle();
    return [window.qmViewer.canvas.width, window.qmViewer.canvas.height];
  });
  assert.deepEqual(size, MONITORS[0]);
  for (const [x, y] of [[5, 5], [300, 200], [639, 479], [100, 400]]) {
    await waitFor(`the pattern at ${x},${y}`, async () => near(await canvasPixel(x, y), pattern(0, x, y)));
  }
  // A change of the client's picture reaches the viewer.
  clientSend('rect 0 200 100 80 60 ff8000');
  await expect('the rectangle painted', /^painted 0$/);
  await waitFor('the rectangle in the viewer', async () => near(await canvasPixel(240, 130), [0xff, 0x80, 0x00]));
  assert.ok(near(await canvasPixel(100, 400), pattern(0, 100, 400)), 'the rest unchanged');
});

test('pointer, buttons, wheel and keys reach the client in order', { skip, timeout: 90_000 }, async () => {
  skipReports();
  await clickAt(300, 200, MONITORS[0]);
  await expectPointer('the pointer at 300,200', 0, 300, 200);
  await expect('the left button down', /^button 272 1$/);
  await expect('the left button up', /^button 272 0$/);
  skipReports();
  await viewer(() => {
    const s = window.qmViewer.send;
    for (const [code, d] of [['ShiftLeft', true], ['KeyA', true], ['KeyA', false], ['ShiftLeft', false],
      ['AltRight', true], ['KeyQ', true], ['KeyQ', false], ['AltRight', false]]) s({ t: 'k', code, d });
    s({ t: 'wh', dx: 0, dy: -120 });
    s({ t: 'wh', dx: 0, dy: 120 });
  });
  for (const want of ['key 42 1', 'key 30 1', 'key 30 0', 'key 42 0', 'key 100 1', 'key 16 1', 'key 16 0', 'key 100 0',
    'discrete 0 1', 'discrete 0 -1']) {
    await expect(want, new RegExp(`^${want}$`));
  }
});

test('on the second monitor the pointer lands in its window', { skip, timeout: 90_000 }, async () => {
  await viewer(() => window.qmViewer.send({ t: 'monitor', i: 1 }));
  await waitFor('the second monitor in the viewer', async () => {
    const s = await viewer(async () => {
      await window.qmViewer.idle();
      return [window.qmViewer.canvas.width, window.qmViewer.canvas.height];
    });
    return s[0] === MONITORS[1][0] && s[1] === MONITORS[1][1];
  });
  await waitFor('the second window\'s pattern', async () => near(await canvasPixel(50, 60), pattern(1, 50, 60)));
  skipReports();
  await clickAt(40, 30, MONITORS[1]);
  await expectPointer('the pointer in the second window', 1, 40, 30);
  await expect('the click there', /^button 272 1$/);
  await viewer(() => window.qmViewer.send({ t: 'monitor', i: 0 }));
});

test('clipboard text goes from the client to the viewer and back', { skip, timeout: 90_000 }, async () => {
  await clickAt(20, 20, MONITORS[0]); // keyboard focus, and with it the clipboard, to the client
  await expect('the click', /^button 272 0$/);
  const copied = 'Vom Wayland-Fenster kopiert: äöü ß – 𝄞';
  clientSend(`copy ${hex(copied)}`);
  await expect('the client owning the clipboard', /^copied$/);
  assert.equal(await waitFor('the copied text in the viewer', () => viewer(() => window.qmViewer.files.clip)), copied);

  const sent = 'Vom Techniker: Grüße\nzweite Zeile';
  await ctx.page.click('#clip-button');
  await ctx.page.fill('#clip-text', sent);
  await ctx.page.click('#clip-send');
  // The agent's offer (the client's own copy offers two types only).
  await expect('the new clipboard at the client', /^selection text\/plain;charset=utf-8 .*UTF8_STRING/);
  clientSend('paste');
  assert.equal(await expect('the pasted text', /^pasted /), `pasted ${hex(sent)}`);
});

// The compositor ends its remote-desktop session when a monitor moves: the
// agent opens a new one, and the viewer goes on with pictures and input
// (the compositor may put the moved monitor's window over the first one:
// the rectangle is painted in both).
test('after the compositor ends the session the viewer goes on', { skip, timeout: 90_000 }, async () => {
  const gdbus = (method, ...args) => execFileSync('gdbus', ['call', '--session', '-d', 'org.gnome.Mutter.DisplayConfig',
    '-o', '/org/gnome/Mutter/DisplayConfig', '-m', `org.gnome.Mutter.DisplayConfig.${method}`, ...args],
  { env: { ...process.env, ...ctx.env }, encoding: 'utf8' });
  const serial = /^\(uint32 (\d+),/.exec(gdbus('GetCurrentState'))[1];
  gdbus('ApplyMonitorsConfig', serial, '1', "[(0, 0, 1.0, 0, true, [('Meta-0', '640x480@60.000', @a{sv} {})])," +
    " (0, 480, 1.0, 0, false, [('Meta-1', '320x240@60.000', @a{sv} {})])]", '@a{sv} {}');
  await waitFor('the agent in a new session', () => logText(ctx.dir).includes('wayland: new remote desktop session with 2 monitors'));
  clientSend('rect 0 200 100 80 60 20c040');
  clientSend('rect 1 200 100 80 60 20c040');
  await waitFor('the rectangle in the viewer', async () => near(await canvasPixel(240, 130), [0x20, 0xc0, 0x40]));
  // The new session's pointer and keyboard are made with their first use,
  // as at the start.
  await primeInput();
  skipReports();
  await clickAt(300, 200, MONITORS[0]);
  const line = await expect('the pointer at 300,200', /^(enter [01]|motion) /);
  const [px, py] = line.split(' ').slice(-2).map(Number);
  assert.ok(Math.abs(px - 300) <= 1 && Math.abs(py - 200) <= 1, line);
  await expect('the click there', /^button 272 1$/);
  await expect('the button up', /^button 272 0$/);
});

test('a key held when the session ends is released', { skip, timeout: 90_000 }, async () => {
  skipReports();
  await viewer(() => window.qmViewer.send({ t: 'k', code: 'ControlLeft', d: true }));
  await expect('the key down', /^key 29 1$/);
  await ctx.page.click('#disconnect');
  await expect('the key released at the session\'s end', /^key 29 0$/);
});
