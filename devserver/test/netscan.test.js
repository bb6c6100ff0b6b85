import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connectAgent, getJson, hostHello, postJson } from '../testing/fake-agent.js';
import { withServer } from '../testing/with-server.js';

const T = { timeout: 10_000 };

async function scanningHost(port, hostname = 'mac-scan') {
  const agent = await connectAgent(port);
  agent.send({ ...hostHello(hostname, 'tok-1'), can_netscan: true });
  for (let i = 0; i < 500; i++) { // until the hello is in
    const hosts = JSON.parse((await getJson(port, '/api/hosts')).text);
    const found = hosts.find((h) => h.hostname === hostname);
    if (found) return { agent, id: found.id, host: found };
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  throw new Error(`${hostname} never registered`);
}

// The agent side is a fake: nothing is scanned anywhere.
test('a scan is requested, its runs replace each other and the last one stays', T, async () => {
  await withServer({}, async ({ port }) => {
    const { agent, id, host } = await scanningHost(port);
    assert.ok(host.capabilities.includes('netscan'));
    assert.equal((await getJson(port, `/api/hosts/scan?host=${id}`)).text, 'null');

    const pending = postJson(port, '/api/hosts/scan', { host: id, cidr: '10.99.0.0/24', technician: 'Tina' });
    const req = await agent.next();
    assert.equal(req.type, 'host_netscan');
    assert.deepEqual(req.data, { cidr: '10.99.0.0/24' }); // an object, not a string
    assert.equal(req.technician, 'Tina');
    agent.send({ type: 'netscan_reply', request_id: req.request_id, accept: true });
    assert.deepEqual((await pending).body, { accept: true, message: '' });

    const running = { cidr: '10.99.0.0/24', state: 'running', scanned: 10, total: 254,
      found: [{ ip: '10.99.0.12', ports: [], windows: false }] };
    agent.send({ type: 'netscan_run', data: running });
    const done = { ...running, state: 'done', scanned: 254, finished_at: 1700000000,
      message: '254 Adressen geprüft: 2 Gerät(e) antworten, davon 1 wahrscheinlich Windows.',
      found: [{ ip: '10.99.0.11', hostname: 'pc.local.', ports: [3389], windows: true, mac: '02:00:00:00:00:0B' },
        { ip: '10.99.0.12', ports: [], windows: false }] };
    agent.send({ type: 'netscan_run', data: done });
    let shown;
    for (let i = 0; i < 500; i++) {
      shown = JSON.parse((await getJson(port, `/api/hosts/scan?host=${id}`)).text);
      if (shown?.state === 'done') break;
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    assert.deepEqual(shown, done);
    // A new request drops the finished run: the first run read after it is the new one's.
    const second = postJson(port, '/api/hosts/scan', { host: id, cidr: '10.98.0.0/24', technician: 'Tina' });
    const req2 = await agent.next();
    assert.equal(req2.type, 'host_netscan');
    assert.equal((await getJson(port, `/api/hosts/scan?host=${id}`)).text, 'null');
    agent.send({ type: 'netscan_reply', request_id: req2.request_id, accept: true });
    assert.deepEqual((await second).body, { accept: true, message: '' });
    const page = await getJson(port, '/hosts');
    assert.match(page.text, /Netzwerk-Scan/);
    assert.match(page.text, /Offene Ports/);
    await agent.close();
  });
});

test('a refused scan answers with the agent\'s text; bad requests are refused here', T, async () => {
  await withServer({}, async ({ port }) => {
    const { agent, id } = await scanningHost(port);
    const pending = postJson(port, '/api/hosts/scan', { host: id, cidr: '10.0.0.0/19' });
    const req = await agent.next();
    agent.send({ type: 'netscan_reply', request_id: req.request_id,
      message: 'das Netzwerk ist zu groß – mindestens /20 (höchstens 4096 Adressen)' });
    const res = await pending;
    assert.equal(res.status, 200);
    assert.deepEqual(res.body, { accept: false,
      message: 'das Netzwerk ist zu groß – mindestens /20 (höchstens 4096 Adressen)' });
    assert.equal((await postJson(port, '/api/hosts/scan', { host: id, cidr: ' ' })).status, 400);
    assert.equal((await postJson(port, '/api/hosts/scan', { host: 999, cidr: '10.0.0.0/24' })).status, 404);
    assert.equal((await getJson(port, '/api/hosts/scan?host=999')).status, 404);
    await agent.close();
  });
});
