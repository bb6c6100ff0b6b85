import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { connectAgent, getJson, quickSupportHello, hostHello } from '../testing/fake-agent.js';

const SERVER = fileURLToPath(new URL('../server.js', import.meta.url));

// Runs server.js as its own process on a free port and collects its stdout lines.
async function spawnServer() {
  const env = { ...process.env };
  delete env.QM_DEV_PORT;
  const child = spawn(process.execPath, [SERVER, '--port', '0'], {
    env, stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = [];
  const rl = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    rl.on('line', (line) => {
      lines.push(line);
      const m = /^devserver listening on http:\/\/127\.0\.0\.1:(\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
  return { child, port, lines };
}

test('server process: quick-support and host agents get access numbers', { timeout: 20_000 }, async () => {
  const { child, port, lines } = await spawnServer();
  try {
    const token = 'secret-device-token-1234';

    const qs = await connectAgent(port);
    qs.send(quickSupportHello('mac-anna'));
    const code = await qs.next();
    assert.equal(code.type, 'code');
    assert.match(code.code, /^\d{9}$/);
    assert.ok(code.expires > Date.now() / 1000, 'expiry lies in the future');
    assert.ok(code.expires <= Date.now() / 1000 + 601, 'expiry within ten minutes');

    const host = await connectAgent(port);
    host.send(hostHello('mac-bernd', token));
    host.send('this is not JSON');
    host.send({ type: 'no_such_type', request_id: 'x' });
    host.send({ type: 'code_request' });
    const hostCode = await host.next();
    assert.equal(hostCode.type, 'code', 'the first message to a host answers its code_request');
    assert.match(hostCode.code, /^\d{9}$/);
    assert.notEqual(hostCode.code, code.code);
    assert.ok(hostCode.expires > Date.now() / 1000);

    const api = await getJson(port, '/api/agents');
    assert.equal(api.status, 200);
    assert.match(api.type, /^application\/json/);
    assert.ok(!api.text.includes(token), 'API never shows the token');
    assert.ok(!/"token"/i.test(api.text));
    const agents = JSON.parse(api.text);
    const byHost = Object.fromEntries(agents.map((a) => [a.hostname, a]));
    assert.deepEqual(Object.keys(byHost).sort(), ['mac-anna', 'mac-bernd']);
    assert.equal(byHost['mac-anna'].mode, 'quicksupport');
    assert.equal(byHost['mac-anna'].code, code.code);
    assert.equal(byHost['mac-bernd'].mode, 'host');
    assert.equal(byHost['mac-bernd'].user, 'bernd');
    assert.equal(byHost['mac-bernd'].code, hostCode.code);
    assert.deepEqual(byHost['mac-bernd'].capabilities, ['log', 'restart']);

    host.send({ type: 'code_revoke' });
    const revoked = await host.next();
    assert.equal(revoked.type, 'code');
    assert.ok(!revoked.code, 'revocation sends an empty code');

    const page = await getJson(port, '/');
    assert.equal(page.status, 200);
    assert.match(page.type, /^text\/html/);
    assert.match(page.text, /Quillowmar Entwicklungsserver/);
    assert.match(page.text, /mac-anna/);
    assert.match(page.text, new RegExp(code.code));
    assert.ok(!page.text.includes(token));

    assert.ok(lines.includes('hello from mac-anna (quicksupport, 1.4.2, user anna)'), lines.join('\n'));
    assert.ok(lines.includes('hello from mac-bernd (host, 1.4.2, user bernd)'), lines.join('\n'));
    assert.ok(lines.some((l) => l.includes('bad control message')));
    assert.ok(!lines.some((l) => l.includes(token)), 'log never shows the token');

    // Shutting down with agents still connected ends the process cleanly.
    const exited = once(child, 'exit');
    child.kill('SIGTERM');
    const [exitCode] = await exited;
    assert.equal(exitCode, 0);
    await Promise.all([qs.close(), host.close()]);
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
  }
});
