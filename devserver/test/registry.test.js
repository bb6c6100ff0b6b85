import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parsePort } from '../server.js';
import { parseControl, formatControl } from '../lib/control.js';
import { connectAgent, getJson, quickSupportHello, within } from '../testing/fake-agent.js';
import { withServer } from '../testing/with-server.js';

test('a quick-support agent gets a fresh number when the old one expires', { timeout: 10_000 }, async () => {
  await withServer({ codeLifetimeMs: 50 }, async ({ port }) => {
    const qs = await connectAgent(port);
    qs.send(quickSupportHello('mac-anna'));
    const first = await qs.next();
    const second = await qs.next();
    assert.equal(second.type, 'code');
    assert.match(second.code, /^\d{9}$/);
    assert.notEqual(second.code, first.code);
    const [agent] = JSON.parse((await getJson(port, '/api/agents')).text);
    // On a busy machine more numbers may have followed; the listed one is
    // among those the agent was sent.
    const sent = [first.code, second.code];
    while (!sent.includes(agent.code)) sent.push((await qs.next()).code);
    await qs.close();
  });
});

test('messages before the hello are ignored and the agent leaves the list on close', { timeout: 10_000 }, async () => {
  await withServer({}, async ({ port, registry }, logs) => {
    const a = await connectAgent(port);
    a.send('{"type":');
    a.send({ type: 'code_request' });
    a.send({ TYPE: 'hello', Mode: 'host', HostName: 'mac-case', Token: 't0ken' });
    a.send({ type: 'code_request' });
    const code = await a.next();
    assert.match(code.code, /^\d{9}$/);
    assert.equal(registry.list().length, 1);
    assert.equal(registry.list()[0].hostname, 'mac-case');
    assert.ok(logs.some((l) => l.includes('expected hello')));
    await a.close();
    await logs.waitFor((l) => l === 'mac-case: disconnected');
    assert.equal(registry.list().length, 0);
  });
});

test('a quick-support agent cannot request or revoke a number like a host', { timeout: 10_000 }, async () => {
  await withServer({}, async ({ port, registry }) => {
    // Messages of one connection are handled in order, so a handler for a
    // later message shows that the earlier ones are done.
    const done = within(new Promise((resolve) => registry.on('log_data', resolve)), 'log_data');
    const qs = await connectAgent(port);
    qs.send(quickSupportHello('mac-anna'));
    const code = await qs.next();
    qs.send({ type: 'code_revoke' });
    qs.send({ type: 'code_request' });
    qs.send({ type: 'log_data', message: 'x' });
    await done;
    assert.equal(registry.list()[0].code, code.code);
    await qs.close();
  });
});

test('parsePort', () => {
  const cases = [
    { argv: [], env: {}, want: 8080 },
    { argv: ['--port', '0'], env: {}, want: 0 },
    { argv: ['--port=9000'], env: {}, want: 9000 },
    { argv: [], env: { QM_DEV_PORT: '7001' }, want: 7001 },
    { argv: ['--port', '7002'], env: { QM_DEV_PORT: '7001' }, want: 7002 },
    { argv: ['--port'], env: {}, error: /needs a value/ },
    { argv: ['--port', 'abc'], env: {}, error: /invalid port/ },
    { argv: ['--port', '70000'], env: {}, error: /invalid port/ },
    { argv: [], env: { QM_DEV_PORT: '-1' }, error: /invalid port/ },
    { argv: ['--verbose'], env: {}, error: /unknown argument/ },
  ];
  for (const c of cases) {
    if (c.error) {
      assert.throws(() => parsePort(c.argv, c.env), c.error, JSON.stringify(c));
    } else {
      assert.equal(parsePort(c.argv, c.env), c.want, JSON.stringify(c));
    }
  }
});

test('parseControl', () => {
  const cases = [
    { raw: '{"type":"code_request"}\n', want: { type: 'code_request' } },
    { raw: '{"Type":"session_reply","SID":"s1","accept":true}', want: { type: 'session_reply', sid: 's1', accept: true } },
    { raw: 'nonsense', error: /JSON/ },
    { raw: '[1,2]', error: /not a JSON object/ },
    { raw: 'null', error: /not a JSON object/ },
    { raw: '{"sid":"s1"}', error: /no type/ },
    { raw: '{"type":7}', error: /no type/ },
  ];
  for (const c of cases) {
    if (c.error) {
      assert.throws(() => parseControl(Buffer.from(c.raw)), c.error, c.raw);
    } else {
      assert.deepEqual(parseControl(Buffer.from(c.raw)), c.want, c.raw);
    }
  }
});

test('formatControl leaves out empty members', () => {
  const cases = [
    { msg: { type: 'code', code: '', expires: 0 }, want: '{"type":"code"}\n' },
    { msg: { type: 'code', code: '123456789', expires: 1700000000 }, want: '{"type":"code","code":"123456789","expires":1700000000}\n' },
    { msg: { type: 'session', sid: 's', consent: false, ice: [] }, want: '{"type":"session","sid":"s"}\n' },
  ];
  for (const c of cases) assert.equal(formatControl(c.msg), c.want);
});
