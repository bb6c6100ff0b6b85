// The viewer page opened for a host (?host=<id>): it asks with the host
// password instead of an access number and forgets the password at once.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setImmediate as settle } from 'node:timers/promises';
import { loadViewer, FakeSocket } from '../testing/fake-page.js';

const answer = { status: 403, body: { error: 'Das Host-Kennwort ist falsch.', reason: 'host_auth_invalid' } };
const { el, viewer, requests } = await loadViewer({ search: '?host=7&name=Tina', answer });

test('a host session is requested with the host password', async () => {
  assert.equal(el('code-label').hidden, true);
  assert.equal(el('host-password-label').hidden, false);
  el('host-password').value = 'geheimes Host-Kennwort 7';
  el('connect').fire('submit');
  await settle();
  assert.equal(requests.length, 1);
  assert.equal(requests[0].url, '/api/hosts/session');
  assert.deepEqual(JSON.parse(requests[0].body),
    { host: '7', password: 'geheimes Host-Kennwort 7', technician: 'Tina' });
  assert.equal(el('host-password').value, '');
  assert.equal(viewer.state.phase, 'failed');
  assert.equal(el('status').textContent, 'Das Host-Kennwort ist falsch.');
  assert.equal(FakeSocket.last, null);
});

test('"Erneut verbinden" after a dropped connection asks again with the same password, without retyping', async () => {
  Object.assign(answer, { status: 201, body: { sid: 'h1', token: 't1', ice: [] } });
  el('host-password').value = 'Kennwort der Sitzung';
  el('connect').fire('submit');
  await settle();
  const first = FakeSocket.last;
  first.receive({ t: 'relay', state: 'connected' });
  first.receive({ t: 'hello', hostname: 'host-7', monitors: [{ i: 0, x: 0, y: 0, w: 800, h: 600 }], caps: {} });
  assert.equal(viewer.state.phase, 'connected');
  assert.equal(el('reconnect').hidden, true);
  first.onclose({ code: 1006, reason: '' });
  assert.equal(viewer.state.phase, 'ended');
  assert.equal(viewer.state.endedBy, 'drop');
  assert.equal(el('status').textContent, 'Die Verbindung zum Gerät ist abgebrochen.');
  assert.equal(el('reconnect').hidden, false);
  el('reconnect').fire('click');
  await settle();
  assert.deepEqual(JSON.parse(requests.at(-1).body), { host: '7', password: 'Kennwort der Sitzung', technician: 'Tina' });
  assert.notEqual(FakeSocket.last, first, 'a new session');
  assert.equal(el('reconnect').hidden, true);
  assert.equal(el('host-password').value, '');

  // Ended by the technician: nothing to reconnect, and the password is gone.
  const second = FakeSocket.last;
  second.receive({ t: 'hello', hostname: 'host-7', monitors: [], caps: {} });
  el('disconnect').fire('click');
  second.onclose({ code: 1000, reason: '' });
  assert.equal(viewer.state.endedBy, 'user');
  assert.equal(el('reconnect').hidden, true);
  const asked = requests.length;
  el('reconnect').fire('click');
  await settle();
  assert.equal(requests.length, asked, 'no request without a dropped session');
  el('connect').fire('submit');
  await settle();
  assert.deepEqual(JSON.parse(requests.at(-1).body), { host: '7', password: '', technician: 'Tina' },
    'the password of the ended session is not used again');
});
