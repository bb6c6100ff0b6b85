// Downloads in the viewer page's file panel, on a fake page: a file that
// changed while the agent read it is not offered as a finished file.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setImmediate as settle } from 'node:timers/promises';
import { loadViewer, FakeSocket } from '../testing/fake-page.js';
import { encodeChunk } from '../public/files.js';

const answer = { status: 201, body: { sid: 's1', token: 't1', ice: [] } };
const { el, viewer } = await loadViewer({ search: '?code=123456789&name=Tom', answer });

test('the session is connected and a folder listed', async () => {
  el('connect').fire('submit');
  await settle();
  FakeSocket.last.receive({ t: 'relay', state: 'connected' });
  FakeSocket.last.receive({
    t: 'hello', hostname: 'mac', monitors: [{ i: 0, w: 640, h: 480, primary: true }],
    caps: { files: true, clipboard: true, webrtc: false },
  });
  await settle();
  assert.equal(viewer.state.phase, 'connected');
});

// Each case lists one file, downloads it and lets the "agent" answer.
const cases = [
  { what: 'a file that grew', name: 'wächst.log', announced: 3000, sent: 5000, outcome: 'changed' },
  { what: 'a file cut short', name: 'gekürzt.log', announced: 10000, sent: 1130, outcome: 'changed' },
  { what: 'bytes lost on the way', name: 'lücke.bin', announced: 2000, sent: 2000, lost: 500, outcome: 'incomplete' },
];

for (const c of cases) {
  test(`a download of ${c.what} is marked, not offered as a finished file`, async () => {
    const ws = FakeSocket.last;
    ws.receive({ t: 'lsr', path: '/daten', entries: [{ name: c.name, size: c.announced }] });
    const item = el('files-list').options[0];
    const button = item.children.find((b) => b.title === `${c.name} herunterladen`);
    button.fire('click');
    await settle();
    const get = JSON.parse(ws.sent.at(-1));
    assert.equal(get.t, 'fget');
    assert.equal(get.path, `/daten/${c.name}`);
    ws.receive({ t: 'fput', id: get.id, name: c.name, size: c.announced });
    await settle(); // the download's sink is chosen
    const delivered = c.sent - (c.lost ?? 0);
    for (let at = 0; at < delivered; at += 1000) {
      ws.receive(encodeChunk(get.id, new Uint8Array(Math.min(1000, delivered - at))));
    }
    ws.receive({ t: 'fend', id: get.id, size: c.sent });
    await settle();
    assert.deepEqual(viewer.files.downloads, [], 'nothing saved');
    const row = el('transfers').children[0].text();
    if (c.outcome === 'changed') {
      assert.deepEqual(viewer.files.changed.at(-1), { name: c.name, announced: c.announced, received: c.sent });
      assert.match(row, /Während der Übertragung geändert/);
    } else {
      assert.match(row, /Unvollständig/);
    }
  });
}
