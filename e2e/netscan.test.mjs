// End to end: the built agent in host mode scans the network of the
// namespace it runs in (run-in-netns.sh: the veth pair 10.77.0.1 –
// 10.77.0.2, nothing else), started from the dev server's hosts page in
// headless Chromium, which shows the progress and the found devices.
//
//   QM_BUILD_DIR=<build> ./run-in-netns.sh node --test netscan.test.mjs

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import path from 'node:path';

import { AGENT, agentEnv, launchBrowser, makeWait, skip, startDevServer, startProcess, stopProcess } from './harness.mjs';

const ctx = {};
const diag = () => `\nagent:\n${ctx.agent?.output.join('\n') ?? ''}\ndevserver:\n${ctx.server?.output.join('\n') ?? ''}`;
const { waitFor } = makeWait(diag);

// Only the namespace's own network is ever scanned.
const NET = '10.77.0.0/30';
const ownAddresses = Object.values(networkInterfaces()).flat().map((a) => a.address);
const vethPair = ownAddresses.includes('10.77.0.1') && ownAddresses.includes('10.77.0.2');
const inNamespace = process.env.QM_NETNS === '1';

before(async () => {
  if (skip || !inNamespace) return;
  ctx.dir = mkdtempSync(path.join(tmpdir(), 'qm-e2e-scan-'));
  ({ proc: ctx.server, port: ctx.port } = await startDevServer());
  const home = path.join(ctx.dir, 'home');
  const config = path.join(home, '.config', 'quillowmar');
  mkdirSync(config, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(config, 'agent.json'),
    JSON.stringify({ server: `http://127.0.0.1:${ctx.port}`, device_id: 'dev-scan', token: 'tok-scan' }), { mode: 0o600 });
  ctx.agent = startProcess('agent', AGENT, ['--mode=host'], { cwd: ctx.dir, env: agentEnv(home, ctx.dir) });
  ctx.browser = await launchBrowser();
  ctx.page = await ctx.browser.newPage();
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  await stopProcess(ctx.agent);
  await stopProcess(ctx.server);
  if (ctx.dir) rmSync(ctx.dir, { recursive: true, force: true });
});

const why = skip || (!inNamespace && 'needs its own network namespace (run-in-netns.sh)');

test('a scan started on the hosts page shows its progress and the found devices', { skip: why, timeout: 90_000 },
  async () => {
    const host = await waitFor('the host with the scan capability', async () => {
      const hosts = await (await fetch(`http://127.0.0.1:${ctx.port}/api/hosts`)).json();
      return hosts.find((h) => h.device_id === 'dev-scan' && h.capabilities.includes('netscan'));
    });
    await ctx.page.goto(`http://127.0.0.1:${ctx.port}/hosts`);
    await ctx.page.fill('#technician', 'Tina');
    const row = ctx.page.locator(`tr[data-host="${host.id}"]`);
    await row.locator('.scan-cidr').fill(NET);
    await row.locator('button', { hasText: 'Netzwerk scannen' }).click();
    await waitFor('the finished scan on the page', async () =>
      /– abgeschlossen: 2 Adressen geprüft: \d+ Gerät\(e\) antworten/.test(await ctx.page.textContent('#scan-status')), 60_000);
    const run = await (await fetch(`http://127.0.0.1:${ctx.port}/api/hosts/scan?host=${host.id}`)).json();
    assert.equal(run.cidr, NET);
    assert.equal(run.state, 'done');
    assert.equal(run.technician, 'Tina');
    assert.equal(run.scanned, 2);
    assert.equal(run.total, 2);
    if (vethPair) {
      // Both addresses are the agent's own: listed from its interfaces with their MACs.
      assert.deepEqual(run.found.map((t) => t.ip), ['10.77.0.1', '10.77.0.2']);
      for (const t of run.found) assert.match(t.mac, /^([0-9A-F]{2}:){5}[0-9A-F]{2}$/);
      const rows = await ctx.page.locator('#scan-found tbody tr').evaluateAll((trs) => trs.map((tr) => tr.dataset.ip));
      assert.deepEqual(rows, ['10.77.0.1', '10.77.0.2']);
    }
    // A request that names a network beyond the limits is refused with the
    // agent's text.
    const refused = await (await fetch(`http://127.0.0.1:${ctx.port}/api/hosts/scan`, {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ host: host.id, cidr: '10.0.0.0/19' }),
    })).json();
    assert.deepEqual(refused, { accept: false,
      message: 'das Netzwerk ist zu groß – mindestens /20 (höchstens 4096 Adressen)' });
  });
