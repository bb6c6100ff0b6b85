// End to end: large session messages between the built agent (demo desktop)
// and the viewer in headless Chromium while the session runs on the WebRTC
// data channel, whose messages are limited in size, or on the server's
// WebSocket. A clipboard text of 1 MiB goes both ways over either, and a
// folder of 5000 entries is listed; neither may be lost for its size. Run inside a network namespace of its own:
//
//   QM_BUILD_DIR=<build> ./run-in-netns.sh node --test large.test.mjs

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import {
  AGENT, accessNumber, agentEnv, launchBrowser, makeWait, openViewer, skip, startDevServer, startProcess, stopProcess,
} from './harness.mjs';

const ctx = { dir: '', home: '', server: null, agent: null, port: 0, browser: null, pages: [] };
const diagnostics = () => [ctx.agent, ctx.server].filter(Boolean)
  .map((p) => `\n--- ${p.name}:\n${p.output.slice(-30).join('\n')}`).join('');
const { waitFor } = makeWait(diagnostics);

// A viewer page whose session has moved onto the data channel ('rtc'), or
// one that never tries WebRTC and stays on the WebSocket ('ws').
async function viewerOn(transport = 'rtc') {
  const page = await ctx.browser.newPage();
  ctx.pages.push(page);
  const code = await accessNumber(ctx.port, waitFor);
  await openViewer(page, ctx.port, code, { rtc: transport === 'rtc' });
  if (transport === 'rtc') {
    await waitFor('the session on the data channel', () => page.evaluate(() => window.qmViewer?.state.transport === 'rtc'));
    // The change of transport is told as it happens.
    await waitFor('the transport notice', async () => (await page.locator('#notices li span').allTextContents())
      .some((t) => t.endsWith('Verbindung: jetzt über den WebRTC-Datenkanal.')));
  } else {
    await waitFor('the session', () => page.evaluate(() => window.qmViewer?.hello !== null));
  }
  return page;
}

// A text of exactly `bytes` bytes of UTF-8, with characters of every length.
function textOf(bytes) {
  const unit = 'Grüße – 𝄞 äöü\n';
  let s = unit.repeat(Math.floor(bytes / Buffer.byteLength(unit)));
  s += 'x'.repeat(bytes - Buffer.byteLength(s));
  assert.equal(Buffer.byteLength(s), bytes);
  return s;
}

before(async () => {
  if (skip) return;
  ctx.dir = mkdtempSync(path.join(tmpdir(), 'qm-e2e-large-'));
  ({ proc: ctx.server, port: ctx.port } = await startDevServer(['--allow-no-consent']));
  ctx.home = path.join(ctx.dir, 'home');
  mkdirSync(ctx.home);
  ctx.agent = startProcess('agent', AGENT, ['-mode', 'quicksupport', '-server', `http://127.0.0.1:${ctx.port}`], {
    cwd: ctx.dir,
    env: agentEnv(ctx.home, ctx.dir, { QM_DESKTOP: 'demo', QM_DEMO_EVENTS: path.join(ctx.dir, 'events') }),
  });
  ctx.browser = await launchBrowser();
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  await stopProcess(ctx.agent);
  await stopProcess(ctx.server);
  if (ctx.dir) rmSync(ctx.dir, { recursive: true, force: true });
});

// The demo desktop keeps its clipboard in memory: what the first session
// puts there, the agent offers to the second.
for (const transport of ['rtc', 'ws']) {
  test(`a clipboard text of 1 MiB goes from a viewer to the desktop and on to another viewer (${transport})`,
    { skip, timeout: 120_000 }, async () => {
      const sender = await viewerOn(transport);
      const receiver = await viewerOn(transport);
      const text = textOf(1024 * 1024);
      await sender.click('#clip-button');
      await sender.evaluate((t) => { document.getElementById('clip-text').value = t; }, text);
      await sender.click('#clip-send');
      const seen = await waitFor('the text in the second viewer',
        () => receiver.evaluate(() => window.qmViewer.files.clip));
      assert.equal(seen.length, text.length);
      assert.ok(seen === text, 'the text arrived unchanged');
      for (const page of [sender, receiver]) assert.equal(await page.evaluate(() => window.qmViewer.state.transport), transport);
      for (const page of [sender, receiver]) await page.close();
      ctx.pages = ctx.pages.filter((p) => p !== sender && p !== receiver);
    });
}

test('a folder of 5000 entries is listed while the session is on the data channel', { skip, timeout: 120_000 },
  async () => {
    const folder = path.join(ctx.home, 'viele');
    mkdirSync(folder);
    for (let i = 0; i < 5000; i += 1) writeFileSync(path.join(folder, `eintrag-mit-langem-namen-${String(i).padStart(5, '0')}.txt`), '');
    const page = ctx.pages[0] ?? await viewerOn('rtc');
    if (await page.locator('#side').isHidden()) await page.click('#files-button');
    await page.click('#files-roots');
    await waitFor('the roots', () => page.evaluate(() => window.qmViewer.files.listing?.path === ''));
    await page.click(`#files-list button[title="${ctx.home}"]`);
    await waitFor('the home folder', () => page.evaluate((h) => window.qmViewer.files.listing?.path === h, ctx.home));
    await page.click(`#files-list button[title="${folder}"]`);
    const listing = await waitFor('the listing of the large folder',
      () => page.evaluate((f) => (window.qmViewer.files.listing?.path === f ? window.qmViewer.files.listing : null), folder));
    assert.equal(listing.entries.length, 5000);
    assert.equal(listing.entries[0].name, 'eintrag-mit-langem-namen-00000.txt');
    assert.equal(await page.evaluate(() => window.qmViewer.state.transport), 'rtc');
  });
