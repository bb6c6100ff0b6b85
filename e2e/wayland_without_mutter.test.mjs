// End to end in a Wayland session whose compositor offers no remote-desktop
// interfaces: the session names a Wayland display and a session bus on
// which nobody offers Mutter's interfaces, and DISPLAY names an X server (as
// Xwayland would be) whose screen is red. The agent must say why it has no
// screen (its log, and the capture notice in the viewer) and must never
// send the X server's picture.
// Run inside a network namespace of its own, like session.test.mjs:
//
//   QM_BUILD_DIR=<build> ./run-in-netns.sh node --test wayland_without_mutter.test.mjs

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

import {
  connectViewer, logText, makeWait, onPath, skip as baseSkip, startDevServer, startProcess, startQuickSupport, startXvfb,
  stopProcess,
} from './harness.mjs';

const NOTICE = 'Bildschirmaufnahme derzeit nicht möglich (gesperrter Desktop?).';

const tools = ['Xvfb', 'xsetroot', 'xdpyinfo', 'dbus-daemon'].filter((t) => !onPath(t));
const skip = baseSkip || (tools.length > 0 ? `missing: ${tools.join(', ')}` : false);

const ctx = { dir: '', display: '', xvfb: null, bus: null, server: null, agent: null, browser: null, page: null };
const diagnostics = () => [ctx.agent, ctx.server, ctx.bus].filter(Boolean)
  .map((p) => `\n--- ${p.name}:\n${p.output.slice(-30).join('\n')}`).join('');
const { waitFor } = makeWait(diagnostics);
const x11Env = () => ({ PATH: process.env.PATH ?? '/usr/bin:/bin', DISPLAY: ctx.display });

const agentLogs = () => logText(ctx.dir);

before(async () => {
  if (skip) return;
  ctx.dir = mkdtempSync(path.join(tmpdir(), 'qm-e2e-wayland-bare-'));
  ({ proc: ctx.xvfb, display: ctx.display } = await startXvfb('640x480', waitFor));
  execFileSync('xsetroot', ['-solid', '#ff0000'], { env: x11Env() });

  // A session bus of the test's own, with no compositor on it.
  ctx.bus = startProcess('dbus-daemon', 'dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1']);
  const address = await new Promise((resolve, reject) => {
    createInterface({ input: ctx.bus.child.stdout }).once('line', resolve);
    ctx.bus.child.once('exit', (code) => reject(new Error(`dbus-daemon exited (${code})`)));
  });

  ({ proc: ctx.server, port: ctx.port } = await startDevServer(['--allow-no-consent']));
  const runtime = path.join(ctx.dir, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  ctx.agent = startQuickSupport(ctx.dir, ctx.port, {
    DISPLAY: ctx.display, WAYLAND_DISPLAY: 'wayland-0', XDG_SESSION_TYPE: 'wayland', XDG_RUNTIME_DIR: runtime,
    DBUS_SESSION_BUS_ADDRESS: address,
  });
  ({ browser: ctx.browser, page: ctx.page } = await connectViewer(ctx.port, waitFor));
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  await stopProcess(ctx.agent);
  await stopProcess(ctx.server);
  await stopProcess(ctx.bus);
  await stopProcess(ctx.xvfb);
  if (ctx.dir) rmSync(ctx.dir, { recursive: true, force: true });
});

test('the agent says why there is no screen and never sends the X server\'s picture', { skip, timeout: 60_000 },
  async () => {
    await waitFor('the hello', () => ctx.page.evaluate(() => window.qmViewer.hello));
    await waitFor('the capture notice', () => ctx.page.evaluate((text) => window.qmViewer.infos.includes(text), NOTICE));
    const logs = agentLogs();
    assert.ok(logs.includes('desktop: Wayland session without the compositor interfaces ' +
      'org.gnome.Mutter.RemoteDesktop, org.gnome.Mutter.ScreenCast, org.gnome.Mutter.DisplayConfig'),
    `the agent's log names the missing interfaces:\n${logs}`);
    // The session goes on (a notice, not an end) and sends no picture: the
    // red X screen never reaches the viewer.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const seen = await ctx.page.evaluate(() => ({
      frames: window.qmViewer.counters.frames, monitors: window.qmViewer.hello.monitors,
    }));
    assert.equal(seen.frames, 0, 'no frame of the X server\'s picture');
    assert.deepEqual(seen.monitors ?? [], []);
  });
