// End to end: the built agent in host mode reports this machine's inventory
// to the dev server when the hosts page in headless Chromium asks for it,
// and the page shows what the machine's own tools say: the system
// (/etc/os-release), the disks (lsblk), the adapters of the namespace the
// agent runs in (ip -j addr) and the number of installed packages
// (dpkg-query).
//
//   QM_BUILD_DIR=<build> ./run-in-netns.sh node --test inventory.test.mjs

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { AGENT, agentEnv, launchBrowser, makeWait, skip, startDevServer, startProcess, stopProcess } from './harness.mjs';

const ctx = {};
const diag = () => `\nagent:\n${ctx.agent?.output.join('\n') ?? ''}\ndevserver:\n${ctx.server?.output.join('\n') ?? ''}`;
const { waitFor } = makeWait(diag);
const inNamespace = process.env.QM_NETNS === '1';

const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8' });

// What this machine's tools say, in the form of the page's inventory column.
function expected() {
  const os = run('sh', ['-c', '. /etc/os-release && printf "%s %s" "$NAME" "${VERSION:-$VERSION_ID}"']).trim();
  const disks = JSON.parse(run('lsblk', ['-J', '-d', '-b', '-o', 'NAME,SIZE,TYPE'])).blockdevices
    .filter((d) => d.type === 'disk' && Number(d.size) > 0);
  const bytes = disks.reduce((sum, d) => sum + Number(d.size), 0);
  const adapters = JSON.parse(run('ip', ['-j', 'addr'])).filter((i) => i.link_type !== 'loopback').map((i) => i.ifname);
  const packages = run('dpkg-query', ['-W', '-f', '${db:Status-Abbrev}\n']).split('\n').filter((l) => l.startsWith('ii'));
  return {
    head: `${os} · ${disks.length} Datenträger (${(bytes / 2 ** 30).toFixed(0)} GiB) · Adapter: ${adapters.join(', ') || '–'}`,
    packages: packages.length,
  };
}

before(async () => {
  if (skip || !inNamespace) return;
  ctx.dir = mkdtempSync(path.join(tmpdir(), 'qm-e2e-inventory-'));
  ({ proc: ctx.server, port: ctx.port } = await startDevServer());
  const home = path.join(ctx.dir, 'home');
  const config = path.join(home, '.config', 'quillowmar');
  mkdirSync(config, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(config, 'agent.json'),
    JSON.stringify({ server: `http://127.0.0.1:${ctx.port}`, device_id: 'dev-inv', token: 'tok-inv' }), { mode: 0o600 });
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

test('the hosts page asks for the inventory and shows the machine as its tools describe it', { skip: why, timeout: 90_000 },
  async (t) => {
    const host = await waitFor('the host with the inventory capability', async () => {
      const hosts = await (await fetch(`http://127.0.0.1:${ctx.port}/api/hosts`)).json();
      return hosts.find((h) => h.device_id === 'dev-inv' && h.capabilities.includes('inventory'));
    });
    assert.equal(host.inventory, null, 'no report before the request (the first scheduled one comes after 20 s)');
    await ctx.page.goto(`http://127.0.0.1:${ctx.port}/hosts`);
    await ctx.page.fill('#technician', 'Tina');
    const row = ctx.page.locator(`tr[data-host="${host.id}"]`);
    assert.equal(await row.locator('td.inventory').textContent(), '–');
    const before = expected();
    const asked = Date.now();
    await row.locator('button', { hasText: 'Inventar abrufen' }).click();
    await waitFor('the request accepted', async () =>
      (await ctx.page.textContent('#status')).endsWith('Inventar abrufen: angenommen'));
    const summary = await waitFor('the report at the server', async () => {
      const hosts = await (await fetch(`http://127.0.0.1:${ctx.port}/api/hosts`)).json();
      return hosts.find((h) => h.id === host.id)?.inventory;
    });
    t.diagnostic(`report at the server ${Date.now() - asked} ms after the request`);
    // The page polls the list every 5 s.
    const shown = await waitFor('the inventory on the page', async () => {
      const text = await ctx.page.locator(`tr[data-host="${host.id}"] td.inventory`).textContent();
      return text !== '–' && text;
    }, 15_000);
    t.diagnostic(`shown: ${shown}`);
    const now = expected();
    assert.equal(now.head, before.head);
    const m = /^(.*) · (\d+) Pakete · (\d+) Updates$/.exec(shown);
    assert.ok(m, shown);
    assert.equal(m[1], now.head);
    // The machine is live: a package may have come or gone meanwhile.
    assert.ok([before.packages, now.packages].includes(Number(m[2])), `${m[2]} packages, dpkg-query: ${before.packages}, ${now.packages}`);
    assert.equal(Number(m[3]), summary.pending_updates);
    assert.equal(summary.kernel, run('uname', ['-r']).trim());
  });
