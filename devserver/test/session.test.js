import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import net from 'node:net';
import {
  connectAgent, connectSession, connectViewer, getJson, postJson,
  quickSupportHello, refusedStatus, within,
} from '../testing/fake-agent.js';
import { withServer } from '../testing/with-server.js';

const T = { timeout: 10_000 };

// A quick-support agent with an access number, a technician's request for
// it, and the "session" message the agent received.
async function requestSession(port, { technician = 'Tom Techniker' } = {}) {
  const agent = await connectAgent(port);
  agent.send(quickSupportHello('mac-anna'));
  const { code } = await agent.next();
  const res = await postJson(port, '/api/sessions', { code: ` ${code.slice(0, 3)} ${code.slice(3)} `, technician });
  assert.equal(res.status, 201, JSON.stringify(res.body));
  const request = await agent.next();
  assert.equal(request.type, 'session');
  assert.equal(request.sid, res.body.sid);
  return { agent, request, code, sid: res.body.sid, token: res.body.token };
}

async function attachViewer(port, sid, token, wantState) {
  const viewer = await connectViewer(port, sid, token);
  assert.deepEqual(await viewer.nextJson(), { t: 'relay', state: wantState });
  return viewer;
}

test('a session request reaches the agent and the session sockets relay both ways', T, async () => {
  await withServer({}, async ({ port, sessions }, logs) => {
    const { agent, request, sid, token } = await requestSession(port);
    assert.equal(request.consent, true);
    assert.equal(request.technician, 'Tom Techniker');
    assert.equal(request.max_file, 1073741824);
    assert.match(request.key, /^[\w-]{43}$/);
    assert.notEqual(token, request.key);

    const viewer = await attachViewer(port, sid, token, 'waiting');
    agent.send({ type: 'session_reply', sid, accept: true });
    assert.deepEqual(await viewer.nextJson(), { t: 'relay', state: 'accepted' });
    const session = await connectSession(port, sid, request.key);
    assert.deepEqual(await viewer.nextJson(), { t: 'relay', state: 'connected' });

    const tile = Buffer.from('01004000200020002005a00384ffd8ffd9', 'hex');
    const cases = [
      { from: session, to: viewer, data: Buffer.from('{"t":"hello","hostname":"mac-anna"}'), isBinary: false },
      { from: session, to: viewer, data: tile, isBinary: true },
      { from: session, to: viewer, data: Buffer.from('7b7d', 'hex'), isBinary: true },
      { from: viewer, to: session, data: Buffer.from('{"t":"fa","seq":1}'), isBinary: false },
      { from: viewer, to: session, data: Buffer.from([3, 0, 0, 0, 7, 0xaa]), isBinary: true },
    ];
    for (const c of cases) {
      c.from.ws.send(c.data, { binary: c.isBinary });
      const got = await c.to.next();
      assert.deepEqual(got, { data: c.data, isBinary: c.isBinary });
    }

    await session.close(1000, 'session ended');
    assert.deepEqual(await viewer.closed(), { code: 1000, reason: 'session ended' });
    assert.equal(sessions.sessions.size, 0);
    assert.ok(!logs.some((l) => l.includes(request.key) || l.includes(token)), 'secrets never logged');
    await agent.close();
  });
});

test('session sockets are admitted only with the right sid and secret', T, async () => {
  await withServer({}, async ({ port }) => {
    const { agent, request, sid, token } = await requestSession(port);
    const viewer = await attachViewer(port, sid, token, 'waiting');
    agent.send({ type: 'session_reply', sid, accept: true });
    await viewer.next();

    const session = (query, authorization) =>
      [`/ws/agent/session${query}`, authorization === undefined ? {} : { authorization }];
    const cases = [
      { name: 'wrong key', args: session(`?sid=${sid}`, `Bearer ${request.key}x`), want: 401 },
      { name: 'key of another scheme', args: session(`?sid=${sid}`, `Basic ${request.key}`), want: 401 },
      { name: 'no authorization', args: session(`?sid=${sid}`), want: 401 },
      { name: 'the viewer token as key', args: session(`?sid=${sid}`, `Bearer ${token}`), want: 401 },
      { name: 'unknown sid', args: session('?sid=nope', `Bearer ${request.key}`), want: 404 },
      { name: 'no sid', args: session('', `Bearer ${request.key}`), want: 404 },
      { name: 'viewer with a wrong token', args: [`/ws/viewer?sid=${sid}&token=${token.slice(1)}`], want: 401 },
      { name: 'viewer without token', args: [`/ws/viewer?sid=${sid}`], want: 401 },
      { name: 'viewer with the key', args: [`/ws/viewer?sid=${sid}&token=${request.key}`], want: 401 },
      { name: 'viewer of an unknown sid', args: [`/ws/viewer?sid=nope&token=${token}`], want: 404 },
      { name: 'a second viewer', args: [`/ws/viewer?sid=${sid}&token=${token}`], want: 409 },
      { name: 'unknown path', args: ['/ws/nothing'], want: 404 },
    ];
    for (const c of cases) assert.equal(await refusedStatus(port, ...c.args), c.want, c.name);

    const first = await connectSession(port, sid, request.key);
    assert.equal(await refusedStatus(port, ...session(`?sid=${sid}`, `Bearer ${request.key}`)), 409, 'second dial');
    await first.close();
    await viewer.closed();
    await agent.close();
  });
});

test('closing the viewer closes the session socket with its code', T, async () => {
  await withServer({}, async ({ port }) => {
    const { agent, request, sid, token } = await requestSession(port);
    agent.send({ type: 'session_reply', sid, accept: true });
    const session = await connectSession(port, sid, request.key);
    const viewer = await attachViewer(port, sid, token, 'connected');
    await viewer.close(1001, 'viewer left');
    assert.deepEqual(await session.closed(), { code: 1001, reason: 'viewer left' });
    await agent.close();
  });
});

test('what the agent sends before the viewer attaches reaches it afterwards, in order', T, async () => {
  await withServer({}, async ({ port, sessions }) => {
    const { agent, request, sid, token } = await requestSession(port);
    agent.send({ type: 'session_reply', sid, accept: true });
    const session = await connectSession(port, sid, request.key);
    const sent = [
      { data: Buffer.from('{"t":"hello"}'), isBinary: false },
      { data: Buffer.from([2, 0, 0, 0, 1]), isBinary: true },
      { data: Buffer.from('{"t":"stream","codec":"tiles"}'), isBinary: false },
    ];
    for (const m of sent) session.ws.send(m.data, { binary: m.isBinary });
    // The server answers a ping after the frames before it: they are held by now.
    const pong = once(session.ws, 'pong');
    session.ws.ping();
    await pong;
    assert.equal(sessions.sessions.get(sid).queued.length, sent.length);
    const viewer = await attachViewer(port, sid, token, 'connected');
    for (const m of sent) assert.deepEqual(await viewer.next(), m);
    await session.close();
    await agent.close();
  });
});

test('a refusal reaches the viewer, whether it attached before or after', T, async () => {
  const cases = [
    { message: 'busy', viewerFirst: true },
    { message: '', viewerFirst: true },
    { message: 'busy', viewerFirst: false },
  ];
  for (const c of cases) {
    await withServer({}, async ({ port, sessions }, logs) => {
      const { agent, request, sid, token } = await requestSession(port);
      let viewer = c.viewerFirst ? await attachViewer(port, sid, token, 'waiting') : null;
      agent.send({ type: 'session_reply', sid, accept: false, message: c.message });
      if (!viewer) {
        await logs.waitFor((l) => l.startsWith(`session ${sid}: refused`));
        viewer = await connectViewer(port, sid, token);
      }
      const want = { t: 'relay', state: 'refused', message: c.message };
      assert.deepEqual(await viewer.nextJson(), want, JSON.stringify(c));
      assert.equal((await viewer.closed()).code, 1000);
      assert.equal(await refusedStatus(port, `/ws/agent/session?sid=${sid}`,
        { authorization: `Bearer ${request.key}` }), 404, 'no dial after a refusal');
      assert.equal(sessions.sessions.size, 0);
      await agent.close();
    });
  }
});

test('session requests that cannot be served get a German error', T, async () => {
  await withServer({}, async ({ port }) => {
    const agent = await connectAgent(port);
    agent.send(quickSupportHello('mac-anna'));
    const { code } = await agent.next();
    const wrong = code === '000000000' ? '000000001' : '000000000';
    const cases = [
      { body: { code: wrong, technician: 'Tom' }, status: 404, error: /^Unbekannte oder abgelaufene Zugangsnummer\.$/ },
      { body: { code: '', technician: 'Tom' }, status: 400, error: /Zugangsnummer eingeben/ },
      { body: { code: 123456789 }, status: 400, error: /Zugangsnummer eingeben/ },
      { body: {}, status: 400, error: /Zugangsnummer eingeben/ },
      { body: '{"code":', status: 400, error: /^Ungültige Anfrage\.$/ },
      { body: '[1]', status: 400, error: /^Ungültige Anfrage\.$/ },
      { body: 'null', status: 400, error: /^Ungültige Anfrage\.$/ },
    ];
    for (const c of cases) {
      const res = await postJson(port, '/api/sessions', c.body);
      assert.equal(res.status, c.status, JSON.stringify(c.body));
      assert.match(res.body.error, c.error, JSON.stringify(c.body));
    }
    // None of them reached the agent: the next message it gets is this request.
    const res = await postJson(port, '/api/sessions', { code });
    assert.equal(res.status, 201);
    const next = await agent.next();
    assert.equal(next.type, 'session');
    assert.equal(next.sid, res.body.sid);
    await agent.close();
  });
});

test('a pending request ends with "cancel" to the agent and a notice to the viewer', T, async () => {
  const cases = [
    {
      name: 'no reply in time', options: { setupTimeoutMs: 50 },
      act: async () => {}, cancel: true, viewerText: /Zeitüberschreitung/,
    },
    {
      name: 'viewer leaves', options: {},
      act: async ({ viewer }) => viewer.close(), cancel: true,
    },
    {
      name: 'viewer leaves during the dial', options: {}, accepted: true,
      act: async ({ viewer }) => viewer.close(), cancel: true,
    },
    {
      name: 'agent disconnects', options: {},
      act: async ({ agent }) => agent.close(), cancel: false, viewerText: /Verbindung zum Server getrennt/,
    },
  ];
  for (const c of cases) {
    await withServer(c.options, async ({ port, sessions }, logs) => {
      const { agent, sid, token, code } = await requestSession(port);
      const viewer = await attachViewer(port, sid, token, 'waiting');
      if (c.accepted) {
        agent.send({ type: 'session_reply', sid, accept: true });
        assert.equal((await viewer.nextJson()).state, 'accepted');
      }
      await c.act({ agent, viewer });
      if (c.cancel) assert.deepEqual(await agent.next(), { type: 'cancel', sid }, c.name);
      if (c.viewerText) {
        const notice = await viewer.nextJson();
        assert.equal(notice.state, 'failed', c.name);
        assert.match(notice.text, c.viewerText, c.name);
      }
      await viewer.closed();
      assert.equal(sessions.sessions.size, 0, c.name);
      if (c.cancel) {
        // Exactly one "cancel": after the viewer's socket is gone, the next
        // message is the next request.
        await logs.waitFor((l) => l.startsWith(`session ${sid}: viewer closed`));
        assert.equal((await postJson(port, '/api/sessions', { code })).status, 201);
        assert.equal((await agent.next()).type, 'session', c.name);
      }
      await agent.close();
    });
  }
});

test('a session_reply from another agent is ignored', T, async () => {
  await withServer({}, async ({ port }, logs) => {
    const { agent, sid, token } = await requestSession(port);
    const other = await connectAgent(port);
    other.send(quickSupportHello('mac-mallory'));
    await other.next();
    const viewer = await attachViewer(port, sid, token, 'waiting');
    other.send({ type: 'session_reply', sid, accept: true });
    await logs.waitFor((l) => l === 'mac-mallory: session_reply for no pending session ignored');
    agent.send({ type: 'session_reply', sid, accept: false, message: 'busy' });
    assert.deepEqual(await viewer.nextJson(), { t: 'relay', state: 'refused', message: 'busy' });
    await Promise.all([agent.close(), other.close()]);
  });
});

test('the viewer page and its scripts are served', T, async () => {
  await withServer({}, async ({ port }) => {
    const cases = [
      { path: '/viewer', type: /^text\/html/, body: /Techniker-Ansicht/ },
      { path: '/viewer/viewer.js', type: /^text\/javascript/, body: /window\.qmViewer/ },
      { path: '/viewer/protocol.js', type: /^text\/javascript/, body: /export class StreamPainter/ },
      { path: '/viewer/viewer.css', type: /^text\/css/, body: /#screen/ },
      { path: '/', type: /^text\/html/, body: /href="\/viewer"/ },
    ];
    for (const c of cases) {
      const res = await getJson(port, c.path);
      assert.equal(res.status, 200, c.path);
      assert.match(res.type, c.type, c.path);
      assert.match(res.text, c.body, c.path);
    }
    assert.equal((await getJson(port, '/viewer/../server.js')).status, 404);
  });
});

test('request targets that are no URL get 400 and the server keeps serving', T, async () => {
  await withServer({}, async ({ port }) => {
    const upgrade = 'Upgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n';
    const cases = [
      { name: 'page', request: 'GET http://a:99999/ HTTP/1.1\r\nHost: x\r\n\r\n' },
      { name: 'upgrade', request: `GET http://[bad/ws/viewer HTTP/1.1\r\nHost: x\r\n${upgrade}\r\n` },
    ];
    for (const c of cases) {
      const socket = net.connect(port, '127.0.0.1');
      socket.end(c.request);
      let answer = '';
      socket.on('data', (d) => { answer += d; });
      await within(once(socket, 'close'), `close after the ${c.name} request`);
      assert.match(answer, /^HTTP\/1\.1 400 /, c.name);
    }
    assert.equal((await getJson(port, '/api/agents')).status, 200);
  });
});
