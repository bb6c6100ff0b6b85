import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  MAX_SESSION_MESSAGE, UPLOAD_CHUNK, UPLOAD_WINDOW, UploadPacer, clipTextProblem, decodeChunk, downloadOutcome,
  encodeChunk, sizeLabel, utf8Length,
} from '../public/files.js';

const hex = (bytes) => Buffer.from(bytes).toString('hex');

test('chunk frames carry the transfer id big-endian and the data', () => {
  const frame = encodeChunk(0x01020304, new Uint8Array([0xaa, 0xbb]));
  assert.equal(hex(frame), '0301020304aabb');
  assert.equal(hex(encodeChunk(4294967295, new Uint8Array(0))), '03ffffffff');

  const inner = new Uint8Array([9, 9, 3, 0, 0, 1, 0, 7, 8, 9]).subarray(2); // a view at an offset
  const c = decodeChunk(inner);
  assert.equal(c.id, 256);
  assert.equal(hex(c.data), '070809');

  const round = decodeChunk(encodeChunk(77, new TextEncoder().encode('Grüße')));
  assert.equal(round.id, 77);
  assert.equal(new TextDecoder().decode(round.data), 'Grüße');

  assert.equal(decodeChunk(new Uint8Array([3, 0, 0, 1])), null, 'too short for the id');
  assert.equal(decodeChunk(new Uint8Array([1, 0, 0, 0, 1, 5])), null, 'a tile, not a chunk');
  assert.deepEqual(decodeChunk(new Uint8Array([3, 0, 0, 0, 5])).data.length, 0);
});

// Sends what the pacer allows, then lets the agent acknowledge like the agent
// does: every 256 KiB received. Returns the parts and the most ever in flight.
function run(size, options) {
  const pacer = new UploadPacer(size, options);
  const parts = [];
  let received = 0;
  let lastAck = 0;
  let inFlightMax = 0;
  for (let rounds = 0; !pacer.finished; rounds++) {
    assert.ok(rounds < 10_000, 'the upload makes progress');
    let part;
    while ((part = pacer.next())) {
      parts.push(part);
      inFlightMax = Math.max(inFlightMax, pacer.sent - pacer.acked);
    }
    // The agent reads everything sent so far, acknowledging each 256 KiB.
    while (received < pacer.sent) {
      received = pacer.sent;
      if (received - lastAck >= 256 * 1024) {
        lastAck = received;
        pacer.ack(received);
      }
    }
    if (pacer.blocked) assert.fail(`stuck at ${pacer.sent} of ${size} with ${pacer.acked} acknowledged`);
  }
  return { parts, inFlightMax, pacer };
}

test('an upload goes out in order, in chunks, never more than the window ahead', () => {
  const size = 3 * 1024 * 1024 + 12345;
  const { parts, inFlightMax, pacer } = run(size);
  let offset = 0;
  for (const p of parts) {
    assert.equal(p.offset, offset);
    assert.ok(p.length > 0 && p.length <= UPLOAD_CHUNK);
    offset += p.length;
  }
  assert.equal(offset, size);
  assert.ok(inFlightMax <= UPLOAD_WINDOW, `in flight ${inFlightMax}`);
  assert.equal(pacer.next(), null, 'nothing after the end');
});

test('the pacer waits for acknowledgements and ignores stale or excessive ones', () => {
  const pacer = new UploadPacer(10, { chunk: 3, window: 6 });
  assert.deepEqual([pacer.next(), pacer.next(), pacer.next()],
    [{ offset: 0, length: 3 }, { offset: 3, length: 3 }, null]);
  assert.equal(pacer.blocked, true);
  pacer.ack(4);
  assert.deepEqual(pacer.next(), { offset: 6, length: 3 });
  assert.deepEqual(pacer.next(), { offset: 9, length: 1 });
  assert.equal(pacer.finished, true);
  assert.equal(pacer.blocked, false);
  pacer.ack(2); // older than the last
  assert.equal(pacer.acked, 4);
  pacer.ack(1e9); // more than was sent
  assert.equal(pacer.acked, 10);

  const empty = new UploadPacer(0);
  assert.equal(empty.next(), null);
  assert.equal(empty.finished, true);
});

test('sizes and clipboard text lengths', () => {
  assert.equal(sizeLabel(512), '512 B');
  assert.equal(sizeLabel(3 * 1024 * 1024), '3,0 MiB');
  assert.equal(sizeLabel(1536), '1,5 KiB');
  assert.equal(utf8Length('Grüße'), 7);
});

test('a clipboard text is sent only when the agent can read it, also once escaped', () => {
  const tooLong = 'Der Text ist für die Zwischenablage zu lang (höchstens 1 MiB).';
  const escaped = 'Der Text enthält zu viele Steuerzeichen für die Zwischenablage.';
  const cases = [
    { text: 'kurz', want: '' },
    { text: 'ä'.repeat(524288), want: '' }, // exactly 1 MiB of UTF-8
    { text: `${'ä'.repeat(524288)}x`, want: tooLong },
    { text: '\u0001'.repeat(700000), want: escaped }, // 0.7 MB, 4.2 MB as JSON
    { text: '\u0001'.repeat(600000), want: '' }, // 3.6 MB as JSON
    { text: '"'.repeat(1048576), want: '' }, // 2 MiB as JSON
  ];
  for (const c of cases) assert.equal(clipTextProblem(c.text), c.want, `${c.text.length} characters`);
  assert.equal(MAX_SESSION_MESSAGE, 4 * 1024 * 1024);
});

test('a finished download is complete only when announced, ended and received sizes agree', () => {
  const cases = [
    { announced: 5, ended: 5, received: 5, want: 'complete' },
    { announced: 0, ended: undefined, received: 0, want: 'complete' }, // an empty file: no sizes on the wire
    { announced: 3145728, ended: 5242880, received: 5242880, want: 'changed' }, // grew while read
    { announced: 3145728, ended: 1130496, received: 1130496, want: 'changed' }, // cut while read
    { announced: 5, ended: 5, received: 4, want: 'incomplete' },
    { announced: 5, ended: 6, received: 4, want: 'incomplete' },
  ];
  for (const c of cases) assert.equal(downloadOutcome(c), c.want, JSON.stringify(c));
});
