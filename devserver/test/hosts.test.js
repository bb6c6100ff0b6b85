import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  connectAgent, connectSession, connectViewer, getJson, hostHello, postJson, quickSupportHello,
} from '../testing/fake-agent.js';
import { withServer } from '../testing/with-server.js';

const T = { timeout: 10_000 };
const PASSWORD = 'geheimes Host-Kennwort 7';

async function host(port, hostname = 'mac-host') {
  const agent = await connectAgent(port);
  agent.send(hostHello(hostname, 'tok-1'));
  for (let i = 0; i < 500; i++) { // until the hello is in
    const hosts = JSON.parse((await getJson(port, '/api/hosts')).text);
    const found = hosts.find((h) => h.hostname === hostname && h.online);
    if (found) return { agent, id: found.id };
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  throw new Error(`${hostname} never registered`);
}

test('only host agents are listed, with their device id', T, async () => {
  await withServer({}, async ({ port }) => {
    const qs = await connectAgent(port);
    qs.send(quickSupportHello('mac-anna'));
    await qs.next();
    const { agent } = await host(port);
    const res = await getJson(port, '/api/hosts');
    assert.equal(res.status, 200);
    const hosts = JSON.parse(res.text);
    assert.equal(hosts.length, 1);
    assert.equal(hosts[0].hostname, 'mac-host');
    assert.equal(hosts[0].device_id, 'dev-42');
    assert.deepEqual(hosts[0].capabilities, ['log', 'restart']);
    assert.ok(!res.text.includes('tok-1'));
    const page = await getJson(port, '/hosts');
    assert.equal(page.status, 200);
    assert.match(page.text, /Registrierte Hosts/);
    await agent.close();
    await qs.close();
  });
});

test('a host session: host_auth first, then a session without consent, relayed', T, async () => {
  await withServer({}, async ({ port }, logs) => {
    const { agent, id } = await host(port);
    const pending = postJson(port, '/api/hosts/session', { host: id, password: PASSWORD, technician: 'Tina' });
    const auth = await agent.next();
    assert.equal(auth.type, 'host_auth');
    assert.equal(auth.password, PASSWORD);
    assert.match(auth.sid, /^[\w-]{36}$/);
    agent.send({ type: 'host_auth_reply', sid: auth.sid, accept: true });
    const request = await agent.next();
    assert.equal(request.type, 'session');
    assert.equal(request.sid, auth.sid);
    assert.equal(request.consent, undefined); // false is left out
    assert.equal(request.technician, 'Tina');
    const res = await pending;
    assert.equal(res.status, 201);
    assert.equal(res.body.sid, auth.sid);

    const viewer = await connectViewer(port, res.body.sid, res.body.token);
    assert.deepEqual(await viewer.nextJson(), { t: 'relay', state: 'waiting' });
    agent.send({ type: 'session_reply', sid: auth.sid, accept: true });
    assert.deepEqual(await viewer.nextJson(), { t: 'relay', state: 'accepted' });
    const session = await connectSession(port, auth.sid, request.key);
    assert.deepEqual(await viewer.nextJson(), { t: 'relay', state: 'connected' });
    session.ws.send('{"t":"hello"}');
    assert.equal((await viewer.next()).data.toString(), '{"t":"hello"}');
    await session.close(1000, 'session ended');
    await viewer.closed();
    assert.ok(!logs.some((l) => l.includes(PASSWORD)), 'password never logged');
    await agent.close();
  });
});

test('a refused host_auth answers with the reason and sends no session', T, async () => {
  const cases = [
    { reason: 'host_auth_invalid', text: 'Das Host-Kennwort ist falsch.' },
    { reason: 'host_auth_limited', text: 'Zu viele Fehlversuche, bitte später erneut versuchen.' },
    { reason: 'host_auth_not_configured', text: 'Am Gerät ist kein Host-Kennwort eingerichtet.' },
    { reason: 'host_auth_unavailable', text: 'Die Host-Anmeldung ist derzeit nicht möglich.' },
  ];
  await withServer({}, async ({ port, sessions }, logs) => {
    const { agent, id } = await host(port);
    for (const c of cases) {
      const pending = postJson(port, '/api/hosts/session', { host: id, password: PASSWORD });
      const auth = await agent.next();
      agent.send({ type: 'host_auth_reply', sid: auth.sid, message: c.reason });
      const res = await pending;
      assert.equal(res.status, 403);
      assert.deepEqual(res.body, { error: c.text, reason: c.reason });
    }
    assert.equal(sessions.sessions.size, 0);
    const mark = postJson(port, '/api/hosts/request', { host: id, action: 'update' });
    assert.equal((await agent.next()).type, 'host_update'); // no "session" came before it
    assert.ok(!logs.some((l) => l.includes(PASSWORD)));
    agent.send({ type: 'update_reply', request_id: 'other' });
    await agent.close();
    assert.equal((await mark).status, 502);
  });
});

test('bad host session requests', T, async () => {
  await withServer({}, async ({ port }) => {
    const { agent, id } = await host(port);
    const qs = await connectAgent(port);
    qs.send(quickSupportHello('mac-anna'));
    await qs.next();
    const qsId = JSON.parse((await getJson(port, '/api/agents')).text).find((a) => a.mode === 'quicksupport').id;
    const cases = [
      { body: { host: id }, status: 400, error: 'Bitte das Host-Kennwort eingeben.' },
      { body: { host: 999, password: PASSWORD }, status: 404, error: 'Unbekannter Host.' },
      { body: { host: qsId, password: PASSWORD }, status: 404, error: 'Unbekannter Host.' },
      { body: '[1]', status: 400, error: 'Ungültige Anfrage.' },
    ];
    for (const c of cases) {
      const res = await postJson(port, '/api/hosts/session', c.body);
      assert.equal(res.status, c.status, JSON.stringify(c.body));
      assert.equal(res.body.error, c.error);
    }
    await agent.close();
    await qs.close();
  });
});

test('a host that does not answer in time', T, async () => {
  await withServer({ hostOptions: { replyTimeoutMs: 50 } }, async ({ port }) => {
    const { agent, id } = await host(port);
    const res = await postJson(port, '/api/hosts/session', { host: id, password: PASSWORD });
    assert.equal(res.status, 504);
    assert.equal(res.body.error, 'Zeitüberschreitung: keine Antwort vom Gerät.');
    await agent.close();
  });
});

test('maintenance requests carry request_id and technician and return the reply', T, async () => {
  await withServer({}, async ({ port }, logs) => {
    const { agent, id } = await host(port);
    const cases = [
      { action: 'update', type: 'host_update', reply: { type: 'update_reply', accept: true }, want: { accept: true, message: '' } },
      { action: 'restart', type: 'host_restart', reply: { type: 'restart_reply', message: 'Dieser Agent unterstützt keinen Host-Neustart' },
        want: { accept: false, message: 'Dieser Agent unterstützt keinen Host-Neustart' } },
      { action: 'password', password: 'ein neues Kennwort 99', type: 'host_password', reply: { type: 'password_reply', accept: true },
        want: { accept: true, message: '' } },
      { action: 'log', type: 'host_log', reply: { type: 'log_reply', message: 'Dieser Agent kann sein Protokoll nicht senden' },
        want: { accept: false, message: 'Dieser Agent kann sein Protokoll nicht senden' } },
    ];
    for (const c of cases) {
      const pending = postJson(port, '/api/hosts/request', { host: id, action: c.action, password: c.password, technician: 'Tina' });
      const req = await agent.next();
      assert.equal(req.type, c.type);
      assert.equal(req.technician, 'Tina');
      assert.match(req.request_id, /^[\w-]{36}$/);
      assert.equal(req.password, c.password);
      agent.send({ ...c.reply, request_id: req.request_id });
      const res = await pending;
      assert.equal(res.status, 200);
      assert.deepEqual(res.body, c.want);
    }
    assert.ok(!logs.some((l) => l.includes('ein neues Kennwort 99')), 'password never logged');
    const bad = await postJson(port, '/api/hosts/request', { host: id, action: 'format' });
    assert.equal(bad.status, 400);
    assert.equal(bad.body.error, 'Unbekannte Anforderung.');
    await agent.close();
  });
});

test('the log tail arrives before or after the log reply', T, async () => {
  await withServer({}, async ({ port }) => {
    const { agent, id } = await host(port);
    for (const dataFirst of [true, false]) {
      const pending = postJson(port, '/api/hosts/request', { host: id, action: 'log' });
      const req = await agent.next();
      const data = { type: 'log_data', message: `2026/01/01 00:00:00 zeile ${dataFirst}\n` };
      const reply = { type: 'log_reply', request_id: req.request_id, accept: true };
      for (const m of dataFirst ? [data, reply] : [reply, data]) agent.send(m);
      const res = await pending;
      assert.deepEqual(res.body, { accept: true, message: '', log: data.message });
    }
    await agent.close();
  });
});

test('a host is found by its device, also after it reconnected', T, async () => {
  await withServer({}, async ({ port }) => {
    const first = await host(port);
    await first.agent.close();
    for (let i = 0; i < 500; i++) { // until the first connection is gone
      const hosts = JSON.parse((await getJson(port, '/api/hosts')).text);
      if (!hosts.some((h) => h.id === first.id && h.online)) break;
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    const again = await host(port);
    assert.notEqual(again.id, first.id, 'a new connection number');
    const pending = postJson(port, '/api/hosts/session', { host: 'dev-42', password: PASSWORD, technician: 'Tina' });
    const auth = await again.agent.next();
    assert.equal(auth.type, 'host_auth');
    again.agent.send({ type: 'host_auth_reply', sid: auth.sid, accept: false, message: 'host_auth_invalid' });
    assert.equal((await pending).status, 403);
    const gone = await postJson(port, '/api/hosts/session', { host: 'dev-99', password: PASSWORD });
    assert.equal(gone.status, 404);
    await again.agent.close();
  });
});

test('an inventory request, and the report shown in the host list', T, async () => {
  await withServer({}, async ({ port }) => {
    const { agent, id } = await host(port);
    assert.equal(JSON.parse((await getJson(port, '/api/hosts')).text)[0].inventory, null);
    const pending = postJson(port, '/api/hosts/request', { host: id, action: 'inventory', technician: 'Tina' });
    const req = await agent.next();
    assert.equal(req.type, 'host_inventory');
    agent.send({ type: 'inventory_reply', request_id: req.request_id, accept: true });
    assert.deepEqual((await pending).body, { accept: true, message: '' });
    agent.send({
      type: 'inventory',
      data: {
        collected_at: '2027-01-04T08:00:00Z',
        os: { name: 'Debian GNU/Linux', version: '12 (bookworm)', build: '6.1.0-18-amd64' },
        disks: [{ model: 'vda', bytes: 2 ** 31 }, { model: 'nvme', bytes: 2 ** 31 }, 'not a disk'],
        adapters: [
          { name: 'eth0', mac: 'aa:bb:cc:00:11:22', ips: ['192.168.1.20', 'fe80::1'] },
          { name: 'wlan0', ips: ['192.168.1.20', 7] },
        ],
        updates: { supported: true, pending: [{ title: 'bash 5.2' }] },
        software: [{ name: 'bash' }, { name: 'coreutils' }, { name: 'zenity' }],
      },
    });
    let shown = null;
    for (let i = 0; i < 500 && !shown; i++) {
      shown = JSON.parse((await getJson(port, '/api/hosts')).text)[0].inventory;
      if (!shown) await new Promise((resolve) => setTimeout(resolve, 5));
    }
    assert.deepEqual(shown, {
      collected_at: '2027-01-04T08:00:00Z', os: 'Debian GNU/Linux 12 (bookworm)', kernel: '6.1.0-18-amd64',
      disks: 2, disk_bytes: 2 ** 32, adapters: ['eth0', 'wlan0'], ips: ['192.168.1.20', 'fe80::1'],
      macs: ['AA:BB:CC:00:11:22'], software: 3, pending_updates: 1,
    });
    const page = await getJson(port, '/hosts');
    assert.match(page.text, /<th>Inventar<\/th>/);
    // Gone, the host is listed with its last report; back on a new
    // connection, with that report until it sends a new one.
    await agent.close();
    let offline = null;
    for (let i = 0; i < 500 && !offline; i++) {
      offline = JSON.parse((await getJson(port, '/api/hosts')).text).find((h) => !h.online) ?? null;
      if (!offline) await new Promise((resolve) => setTimeout(resolve, 5));
    }
    assert.deepEqual(offline.inventory, shown);
    const again = await host(port);
    const [back] = JSON.parse((await getJson(port, '/api/hosts')).text);
    assert.equal(back.id, again.id);
    assert.deepEqual(back.inventory, shown);
    await again.agent.close();
  });
});

test('a host that went away is listed offline with when it was last seen, and online again when back', T, async () => {
  await withServer({}, async ({ port }) => {
    const first = await host(port);
    const listed = () => getJson(port, '/api/hosts').then((r) => JSON.parse(r.text));
    const [online] = await listed();
    assert.equal(online.online, true);
    // Unchanged, the list reads the same a moment later: the page redraws
    // it (and loses what is being typed there) only when it changed.
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.deepEqual(await listed(), [online]);
    assert.equal(online.os, 'windows');
    assert.equal(online.address, '127.0.0.1');
    await first.agent.close();
    let hosts = [];
    for (let i = 0; i < 500 && !(hosts.length === 1 && hosts[0].online === false); i++) {
      hosts = await listed();
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    assert.equal(hosts.length, 1);
    assert.equal(hosts[0].online, false);
    assert.equal(hosts[0].device_id, 'dev-42');
    assert.equal(hosts[0].hostname, 'mac-host');
    assert.ok(Date.parse(hosts[0].last_seen) > 0, hosts[0].last_seen);
    assert.deepEqual(hosts[0].capabilities, []);
    const again = await host(port);
    hosts = await listed();
    assert.equal(hosts.length, 1, 'one line per device');
    assert.equal(hosts[0].online, true);
    assert.equal(hosts[0].id, again.id);
    await again.agent.close();
  });
});

test('the set-up line gets the registration key only while it is the development key', T, async () => {
  for (const [options, key] of [[{}, 'dev-key'], [{ enrollmentOptions: { registrationKeys: ['firmen-schlüssel'] } }, null]]) {
    await withServer(options, async ({ port }) => {
      const res = await getJson(port, '/api/hosts/setup');
      assert.equal(res.status, 200);
      assert.deepEqual(JSON.parse(res.text), { key });
    });
  }
});
