// End to end: the built agent in host mode scans the network of the
// namespace it runs in (run-in-netns.sh: the veth pair 10.77.0.1 –
// 10.77.0.2, nothing else), started from the dev server's hosts page in
// headless Chromium, which shows the progress and the found devices. The
// page as a technician uses it around that: the set-up line, a host online
// with its system and gone, the name on the session link, the new password
// typed twice, and the maintenance actions only where offered, confirmed.
//
//   QM_BUILD_DIR=<build> ./run-in-netns.sh node --test netscan.test.mjs

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import path from 'node:path';

import { AGENT, agentEnv, launchBrowser, makeWait, skip, startDevServer, startProcess, stopProcess } from './harness.mjs';
import { connectAgent, hostHello } from '../devserver/testing/fake-agent.js';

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
  ctx.page = await ctx.browser.newPage({ viewport: { width: 1366, height: 768 } });
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  await stopProcess(ctx.agent);
  await stopProcess(ctx.server);
  if (ctx.dir) rmSync(ctx.dir, { recursive: true, force: true });
});

const why = skip || (!inNamespace && 'needs its own network namespace (run-in-netns.sh)');

const api = async (path, body) => (await fetch(`http://127.0.0.1:${ctx.port}${path}`, body === undefined ? {} : {
  method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
})).json();
// A screenshot of the page to look at, when QM_SCREENSHOTS names a folder.
async function shot(name) {
  if (!process.env.QM_SCREENSHOTS) return;
  mkdirSync(process.env.QM_SCREENSHOTS, { recursive: true });
  await ctx.page.screenshot({ path: path.join(process.env.QM_SCREENSHOTS, `${name}.png`), fullPage: true });
}
const hostRow = (id) => ctx.page.locator(`tr[data-host="${id}"]`);
// The texts of a host's row, by the table's column names.
async function rowCells(id) {
  const heads = await ctx.page.locator('#hosts thead th').allTextContents();
  const cells = await hostRow(id).locator('td').allTextContents();
  return Object.fromEntries(heads.map((h, i) => [h, cells[i]]));
}
// The maintenance requests the page posts.
function requestsPosted() {
  const posted = [];
  ctx.page.on('request', (r) => {
    if (r.url().endsWith('/api/hosts/request')) posted.push(JSON.parse(r.postData() ?? '{}'));
  });
  return posted;
}

test('the hosts page: the set-up line, the host online with its system, the name on the session link, the password twice',
  { skip: why, timeout: 90_000 }, async () => {
    const host = await waitFor('the host', async () => (await api('/api/hosts')).find((h) => h.device_id === 'dev-scan' && h.online));
    await ctx.page.goto(`http://127.0.0.1:${ctx.port}/hosts`);
    // The server runs with the development key, which the line may name.
    const setupLine = `echo dev-key | quillowmar-agent install -key-file - -server http://127.0.0.1:${ctx.port}`;
    await waitFor('the set-up line', async () => (await ctx.page.textContent('#setup-command')) === setupLine);
    await waitFor('the host row', () => hostRow(host.id).isVisible());
    const cells = await rowCells(host.id);
    assert.equal(cells.Erreichbar, 'online');
    assert.match(cells.Funktionen, /Inventar.*Netzwerk-Scan/);
    // This agent offers neither a restart nor an update check: no buttons for them.
    assert.ok(!host.capabilities.includes('restart') && !host.capabilities.includes('update'), host.capabilities.join());
    assert.equal(await hostRow(host.id).locator('button', { hasText: /Neu starten|Update prüfen/ }).count(), 0);
    // The system from the host's inventory, once asked for.
    await hostRow(host.id).locator('button', { hasText: 'Inventar abrufen' }).click();
    const inventory = await waitFor('the inventory', async () => (await api('/api/hosts')).find((h) => h.id === host.id)?.inventory);
    assert.ok(inventory.os.length > 0);
    await waitFor('the system in the row', async () => (await rowCells(host.id)).Betriebssystem === inventory.os, 10_000);
    // The new password typed twice: two that differ are refused here and
    // nothing is sent; both fields are emptied.
    const posted = requestsPosted();
    const [first, repeat] = [hostRow(host.id).locator('input[type=password]').nth(0), hostRow(host.id).locator('input[type=password]').nth(1)];
    await first.fill('Neues Kennwort 1');
    await repeat.fill('Neues Kennwort 2');
    await hostRow(host.id).locator('button', { hasText: 'Kennwort setzen' }).click();
    assert.equal(await ctx.page.textContent('#status'), `${host.hostname}: Die beiden Kennwörter stimmen nicht überein.`);
    assert.deepEqual(posted, []);
    assert.deepEqual([await first.inputValue(), await repeat.inputValue()], ['', '']);
    // The name typed after the list was drawn goes with the session link.
    await ctx.page.fill('#technician', 'Tina Technik');
    await hostRow(host.id).locator('a', { hasText: 'Sitzung öffnen' }).click();
    await ctx.page.waitForURL(/\/viewer\?/);
    const url = new URL(ctx.page.url());
    assert.deepEqual([url.searchParams.get('host'), url.searchParams.get('name')], ['dev-scan', 'Tina Technik']);
    assert.equal(await ctx.page.inputValue('#technician'), 'Tina Technik');
  });

// A stand-in host: the built agent offers neither a restart nor an update
// check.
test('"Neu starten" and "Update prüfen" where a host offers them, each only once confirmed; the scanning host marked; a host gone is shown offline',
  { skip: why, timeout: 60_000 }, async () => {
    const standIn = await connectAgent(ctx.port);
    standIn.send({ ...hostHello('Werkstatt-PC', 'tok-standin'), device_id: 'dev-standin', can_update: true, can_netscan: true });
    standIn.send({ type: 'inventory', data: { os: { name: 'Debian GNU/Linux', version: '12' },
      adapters: [{ name: 'eth0', mac: 'AA:BB:CC:00:11:22', ips: ['192.168.7.5'] }] } });
    const host = await waitFor('the stand-in', async () => (await api('/api/hosts')).find((h) => h.device_id === 'dev-standin' && h.online));
    await ctx.page.goto(`http://127.0.0.1:${ctx.port}/hosts`);
    await ctx.page.fill('#technician', 'Tina');
    const posted = requestsPosted();
    const questions = [];
    let answer = false;
    ctx.page.on('dialog', (d) => {
      questions.push(d.message());
      (answer ? d.accept() : d.dismiss()).catch(() => {});
    });
    for (const [label, type, question] of [
      ['Neu starten', 'host_restart', 'Werkstatt-PC wirklich neu starten?'],
      ['Update prüfen', 'host_update', 'Werkstatt-PC wirklich nach Updates suchen lassen?'],
    ]) {
      const button = hostRow(host.id).locator('button', { hasText: label });
      await waitFor(`"${label}"`, () => button.isVisible());
      answer = false;
      await button.click();
      assert.equal(questions.at(-1), question);
      assert.deepEqual(posted, [], 'nothing sent without the confirmation');
      answer = true;
      await button.click();
      const req = await standIn.next();
      assert.equal(req.type, type);
      assert.equal(req.technician, 'Tina');
      standIn.send({ type: type.replace('host_', '') + '_reply', request_id: req.request_id, accept: true });
      await waitFor('the answer on the page', async () => (await ctx.page.textContent('#status')) === `Werkstatt-PC: ${label}: angenommen`);
      posted.length = 0;
    }
    // Its scan: the states in German, its own address marked among the results.
    const row = hostRow(host.id);
    await row.locator('.scan-cidr').fill('192.168.7.0/29');
    await row.locator('button', { hasText: 'Netzwerk scannen' }).click();
    const req = await standIn.next();
    assert.equal(req.type, 'host_netscan');
    assert.deepEqual(req.data, { cidr: '192.168.7.0/29' });
    standIn.send({ type: 'netscan_reply', request_id: req.request_id, accept: true });
    const run = (state, scanned, found) => ({ type: 'netscan_run', data: { cidr: '192.168.7.0/29', state, technician: 'Tina',
      scanned, total: 8, found, message: state === 'done' ? '8 Adressen geprüft: 2 Gerät(e) antworten' : '' } });
    standIn.send(run('running', 3, []));
    await waitFor('the running scan', async () => /– läuft \(3 von 8 Adressen, 0 gefunden\)/.test(await ctx.page.textContent('#scan-status')));
    standIn.send(run('done', 8, [{ ip: '192.168.7.1', hostname: 'drucker', ports: [631], windows: false },
      { ip: '192.168.7.5', ports: [], windows: false }]));
    await waitFor('the finished scan', async () => /– abgeschlossen: 8 Adressen geprüft/.test(await ctx.page.textContent('#scan-status')));
    assert.deepEqual(await ctx.page.locator('#scan-found tbody tr.self td:first-child').allTextContents(),
      ['192.168.7.5 (scannender Host)']);
    assert.deepEqual(await ctx.page.locator('#scan-found tbody tr:not(.self) td:first-child').allTextContents(), ['192.168.7.1']);
    await shot('hosts');
    await standIn.close();
    await waitFor('the host offline', async () => /^offline, zuletzt gesehen heute \d\d:\d\d$/.test((await rowCells(host.id)).Erreichbar ?? ''), 10_000);
    assert.equal(await hostRow(host.id).locator('button, a').count(), 0, 'no actions for a host that is gone');
    await shot('hosts-offline');
  });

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
      // Both are the scanning host's own, as its inventory (asked for above) says: marked.
      assert.deepEqual(await ctx.page.locator('#scan-found tbody tr.self td:first-child').allTextContents(),
        ['10.77.0.1 (scannender Host)', '10.77.0.2 (scannender Host)']);
    }
    // A second scan from the page: the page shows the new run, never the
    // finished one of the first request (read first, it would end the polling).
    const SECOND = '10.77.0.2/32';
    await row.locator('.scan-cidr').fill(SECOND);
    await row.locator('button', { hasText: 'Netzwerk scannen' }).click();
    await waitFor('the second scan finished on the page', async () =>
      (await ctx.page.textContent('#scan-status')).includes(`${SECOND} – abgeschlossen: 1 Adressen geprüft`), 60_000);
    const second = await (await fetch(`http://127.0.0.1:${ctx.port}/api/hosts/scan?host=${host.id}`)).json();
    assert.equal(second.cidr, SECOND);
    assert.equal(second.scanned, 1);
    // A request that names a network beyond the limits is refused with the
    // agent's text.
    const refused = await (await fetch(`http://127.0.0.1:${ctx.port}/api/hosts/scan`, {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ host: host.id, cidr: '10.0.0.0/19' }),
    })).json();
    assert.deepEqual(refused, { accept: false,
      message: 'das Netzwerk ist zu groß – mindestens /20 (höchstens 4096 Adressen)' });
  });
