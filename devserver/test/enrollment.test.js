import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withServer } from '../testing/with-server.js';

const T = { timeout: 10_000 };

async function call(port, method, path, body, token) {
  const headers = {};
  if (body !== undefined) headers['content-type'] = 'application/json';
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(`http://127.0.0.1:${port}${path}`, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : undefined, text };
}

const B64_32 = /^[A-Za-z0-9_-]{43}$/;

test('registration with a key; a wrong key is refused', T, async () => {
  await withServer({ enrollmentOptions: { registrationKeys: ['k-1'] } }, async ({ port }, logs) => {
    const ok = await call(port, 'POST', '/api/agent/register', { hostname: 'mac', key: 'k-1' });
    assert.equal(ok.status, 200);
    assert.match(ok.body.device_id, /^dev-\d+$/);
    assert.match(ok.body.token, B64_32);
    const bad = await call(port, 'POST', '/api/agent/register', { hostname: 'mac', key: 'k-2' });
    assert.equal(bad.status, 403);
    assert.equal(bad.body.error, 'Unbekannter Registrierungsschlüssel.');
    assert.ok(!logs.some((l) => l.includes(ok.body.token)));
  });
});

test('enrollment: pending until the page confirms, then credentials once', T, async () => {
  await withServer({}, async ({ port }, logs) => {
    const start = await call(port, 'POST', '/api/agent/enrollment/start', { hostname: 'mac-anna' });
    assert.equal(start.status, 200);
    assert.match(start.body.secret, B64_32);
    assert.match(start.body.challenge, B64_32);
    const finish = () => call(port, 'POST', '/api/agent/enrollment/finish', { secret: start.body.secret });
    assert.equal((await finish()).status, 202);

    const page = await fetch(`http://127.0.0.1:${port}/host-enrollment`);
    assert.equal(page.status, 200);
    assert.match(await page.text(), /Host bestätigen/);
    const pending = await call(port, 'GET', `/api/enrollment/pending?challenge=${start.body.challenge}`);
    assert.deepEqual(pending.body, { kind: 'enroll', hostname: 'mac-anna', confirmed: false });
    const click = await call(port, 'POST', '/api/enrollment/confirm', { challenge: start.body.challenge, tenant: 'Muster GmbH' });
    assert.equal(click.status, 200);

    const done = await finish();
    assert.equal(done.status, 200);
    assert.match(done.body.device_id, /^dev-\d+$/);
    assert.match(done.body.token, B64_32);
    assert.equal((await finish()).status, 404);
    assert.ok(!logs.some((l) => l.includes(start.body.secret) || l.includes(done.body.token)));

    const access = await call(port, 'GET', `/api/agent/access/${done.body.device_id}`, undefined, done.body.token);
    assert.deepEqual(access.body, { tenants: ['Muster GmbH'], direct: false });
  });
});

test('an expired enrollment or link answers 410', T, async () => {
  let now = 1_000_000;
  await withServer({ enrollmentOptions: { now: () => now } }, async ({ port }) => {
    const start = await call(port, 'POST', '/api/agent/enrollment/start', { hostname: 'mac' });
    now += 10 * 60_000;
    const late = await call(port, 'POST', '/api/agent/enrollment/finish', { secret: start.body.secret });
    assert.equal(late.status, 410);
  });
});

test('tenant link, host access and unregistration need the device token', T, async () => {
  await withServer({}, async ({ port }) => {
    const { body: dev } = await call(port, 'POST', '/api/agent/register', { hostname: 'mac', key: 'dev-key' });
    const id = dev.device_id;
    assert.equal((await call(port, 'POST', '/api/agent/link/start', { device_id: id }, 'wrong')).status, 401);
    const start = await call(port, 'POST', '/api/agent/link/start', { device_id: id }, dev.token);
    assert.equal(start.status, 200);
    const finish = () => call(port, 'POST', '/api/agent/link/finish', { device_id: id, secret: start.body.secret }, dev.token);
    assert.equal((await finish()).status, 202);
    await call(port, 'POST', '/api/enrollment/confirm', { challenge: start.body.challenge, tenant: 'Zweite AG' });
    const linked = await finish();
    assert.deepEqual([linked.status, linked.body], [200, { tenant: 'Zweite AG' }]);

    const path = `/api/agent/access/${encodeURIComponent(id)}`;
    assert.deepEqual((await call(port, 'GET', path, undefined, dev.token)).body,
      { tenants: ['Entwicklung', 'Zweite AG'], direct: false });
    assert.equal((await call(port, 'PATCH', path, { direct: true }, dev.token)).status, 204);
    assert.equal((await call(port, 'PATCH', path, { remove_tenant: 'Entwicklung' }, dev.token)).status, 204);
    assert.deepEqual((await call(port, 'GET', path, undefined, dev.token)).body, { tenants: ['Zweite AG'], direct: true });
    assert.equal((await call(port, 'PATCH', path, { direct: 'ja' }, dev.token)).status, 400);
    assert.equal((await call(port, 'GET', '/api/agent/access/dev-999', undefined, dev.token)).status, 401);

    assert.equal((await call(port, 'POST', '/api/agent/unregister', { device_id: id }, 'wrong')).status, 401);
    const gone = await call(port, 'POST', '/api/agent/unregister', { device_id: id }, dev.token);
    assert.equal(gone.status, 204);
    assert.equal((await call(port, 'GET', path, undefined, dev.token)).status, 401);
  });
});

test('https with a given certificate', T, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'qm-dev-tls-'));
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'), '-days', '1', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
    const cert = readFileSync(join(dir, 'cert.pem'));
    const tls = { cert, key: readFileSync(join(dir, 'key.pem')) };
    await withServer({ tls }, async ({ port, url }) => {
      assert.equal(url, `https://127.0.0.1:${port}`);
      const status = await new Promise((resolve, reject) => {
        const req = request(`${url}/api/agent/enrollment/start`, { method: 'POST', ca: cert,
          headers: { 'content-type': 'application/json' } }, (res) => { res.resume(); resolve(res.statusCode); });
        req.on('error', reject);
        req.end('{"hostname":"mac"}');
      });
      assert.equal(status, 200);
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
