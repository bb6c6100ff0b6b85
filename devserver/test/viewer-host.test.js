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
