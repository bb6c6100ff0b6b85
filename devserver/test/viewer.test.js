import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LiveStats, StreamPainter, VideoAssembler, createWheelTranslator, fitScale, liveLine, monitorLabel, parseBinary, pointerMessage,
  typeText, KeyRouter, isCharacterKey, Health, TILE_STREAM, drawVideoPicture,
} from '../public/protocol.js';
import zlib from 'node:zlib';

const bytes = (hex) => new Uint8Array(Buffer.from(hex.replace(/ /g, ''), 'hex'));

test('parseBinary', () => {
  const cases = [
    {
      hex: '01 0040 0020 0020 0020 05a0 0384 ffd8ffd9',
      want: { type: 1, x: 64, y: 32, w: 32, h: 32, frameW: 1440, frameH: 900, mime: 'image/jpeg', image: 'ffd8ffd9' },
    },
    {
      hex: '04 0000 0000 0001 0002 0780 0438 89504e47',
      want: { type: 4, x: 0, y: 0, w: 1, h: 2, frameW: 1920, frameH: 1080, mime: 'image/png', image: '89504e47' },
    },
    {
      hex: '01 ffff ffff 0000 0000 ffff ffff',
      want: { type: 1, x: 65535, y: 65535, w: 0, h: 0, frameW: 65535, frameH: 65535, mime: 'image/jpeg', image: '' },
    },
    { hex: '02 01020304', want: { type: 2, seq: 0x01020304 } },
    { hex: '02 ffffffff 00', want: { type: 2, seq: 4294967295 } },
    { hex: '03 00000001 aa', want: { type: 3 } },
    { hex: '05 03 00000001', want: { type: 5, key: true, last: true, seq: 1, data: '' } },
    { hex: '05 02 0000ffff 000001', want: { type: 5, key: false, last: true, seq: 65535, data: '000001' } },
    { hex: '05 01 00000001 65', want: { type: 5, key: true, last: false, seq: 1, data: '65' } },
    { hex: '05 03 000000', want: null },
    { hex: '09', want: { type: 9 } },
    { hex: '01 0040 0020 0020 0020 05a0 03', want: null },
    { hex: '02 010203', want: null },
    { hex: '', want: null },
  ];
  for (const c of cases) {
    const got = parseBinary(bytes(c.hex));
    if (got?.image) got.image = Buffer.from(got.image).toString('hex');
    if (got?.data) got.data = Buffer.from(got.data).toString('hex');
    assert.deepEqual(got, c.want, c.hex);
  }
  // A view into a larger buffer is read at its own offset.
  const inner = bytes('ff 02 0000002a ff').subarray(1, 6);
  assert.deepEqual(parseBinary(inner), { type: 2, seq: 42 });
});

test('VideoAssembler joins the fragments of an access unit', () => {
  const a = new VideoAssembler();
  const hex = (u) => u && { ...u, data: Buffer.from(u.data).toString('hex') };
  assert.equal(a.push(parseBinary(bytes('05 01 00000007 0000'))), null);
  assert.equal(a.push(parseBinary(bytes('05 01 00000007 0165'))), null);
  assert.deepEqual(hex(a.push(parseBinary(bytes('05 03 00000007 aa')))), { seq: 7, key: true, data: '00000165aa' });
  // An unfinished access unit is dropped when another begins.
  assert.equal(a.push(parseBinary(bytes('05 00 00000008 bb'))), null);
  assert.deepEqual(hex(a.push(parseBinary(bytes('05 02 00000009 cc')))), { seq: 9, key: false, data: 'cc' });
});

function tile(type, x, y, frameW, frameH, name) {
  const header = Buffer.alloc(13);
  header.writeUInt8(type, 0);
  [x, y, 8, 8, frameW, frameH].forEach((v, n) => header.writeUInt16BE(v, 1 + 2 * n));
  return new Uint8Array(Buffer.concat([header, Buffer.from(name)]));
}

function frameEnd(seq) {
  const b = Buffer.alloc(5);
  b.writeUInt8(2, 0);
  b.writeUInt32BE(seq, 1);
  return new Uint8Array(b);
}

// A painter whose decodes finish only when the test says so, in any order.
function recordingPainter() {
  const events = [];
  const pending = new Map(); // image name -> { resolve, reject }
  const painter = new StreamPainter({
    decode: (image, mime) => new Promise((resolve, reject) => {
      const name = Buffer.from(image).toString();
      if (name === 'throws') throw new Error('cannot decode');
      pending.set(name, { resolve: () => resolve(`${name}:${mime}`), reject });
    }),
    resize: (w, h) => events.push(`size ${w}x${h}`),
    draw: (picture, x, y) => events.push(`draw ${picture} at ${x},${y}`),
    ack: (seq) => events.push(`ack ${seq}`),
  });
  return { painter, events, pending };
}

test('tiles are drawn in arrival order and a frame end is acknowledged after its tiles', async () => {
  const { painter, events, pending } = recordingPainter();
  painter.push(tile(1, 0, 0, 640, 480, 'a'));
  painter.push(tile(4, 8, 0, 640, 480, 'b'));
  painter.push(frameEnd(1));
  painter.push(tile(1, 0, 8, 800, 600, 'c'));
  painter.push(tile(1, 0, 16, 800, 600, 'd'));
  painter.push(tile(1, 0, 24, 800, 600, 'throws'));
  painter.push(frameEnd(2));
  painter.push(new Uint8Array([2, 0])); // too short
  painter.push(new Uint8Array([3, 0, 0, 0, 1, 9])); // file chunk: not the painter's

  // Decodes finish backwards; nothing may be drawn before "a".
  for (const name of ['d', 'c', 'b']) pending.get(name).resolve();
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(events, []);

  pending.get('a').resolve();
  await painter.idle();
  assert.deepEqual(events, [
    'size 640x480',
    'draw a:image/jpeg at 0,0',
    'draw b:image/png at 8,0',
    'ack 1',
    'size 800x600',
    'draw c:image/jpeg at 0,8',
    'draw d:image/jpeg at 0,16',
    'ack 2',
  ]);
  assert.deepEqual(painter.counters, { tiles: 4, frames: 2, acks: 2, decodeErrors: 1, ignored: 2, copies: 0 });
});

test('a copy within the picture is made in its turn, and only on the picture it was meant for', async () => {
  const events = [];
  const pending = new Map();
  const painter = new StreamPainter({
    decode: (image) => new Promise((resolve) => pending.set(Buffer.from(image).toString(), () => resolve(Buffer.from(image).toString()))),
    resize: (w, h) => events.push(`size ${w}x${h}`),
    draw: (p, x, y) => events.push(`draw ${p} at ${x},${y}`),
    copy: (x, sy, w, h, y) => events.push(`copy ${w}x${h} at ${x} from y ${sy} to ${y}`),
    ack: (seq) => events.push(`ack ${seq}`),
  });
  const copy = (x, y, w, h, fw, fh, sy) => {
    const b = Buffer.alloc(15);
    b.writeUInt8(7, 0);
    [x, y, w, h, fw, fh, sy].forEach((v, n) => b.writeUInt16BE(v, 1 + 2 * n));
    return new Uint8Array(b);
  };
  painter.push(tile(4, 0, 0, 640, 480, 'a'));
  painter.push(copy(8, 0, 600, 400, 640, 480, 16));
  painter.push(tile(4, 8, 400, 640, 480, 'b'));
  painter.push(copy(0, 0, 10, 10, 800, 600, 5)); // another frame size: not this picture
  painter.push(frameEnd(3));
  pending.get('b')();
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(events, []);
  pending.get('a')();
  await painter.idle();
  assert.deepEqual(events, [
    'size 640x480', 'draw a at 0,0', 'copy 600x400 at 8 from y 16 to 0', 'draw b at 8,400', 'ack 3',
  ]);
  assert.equal(painter.counters.copies, 1);
  assert.deepEqual(parseBinary(copy(1, 2, 3, 4, 5, 6, 7)), { type: 7, x: 1, y: 2, w: 3, h: 4, frameW: 5, frameH: 6, sy: 7 });
  assert.equal(parseBinary(copy(1, 2, 3, 4, 5, 6, 7).subarray(0, 14)), null);
});

test('a tile that fails to decode does not hold up the frame end', async () => {
  const { painter, events, pending } = recordingPainter();
  painter.push(tile(1, 0, 0, 64, 64, 'a'));
  painter.push(tile(1, 8, 0, 64, 64, 'b'));
  painter.push(frameEnd(7));
  pending.get('a').reject(new Error('corrupt JPEG'));
  pending.get('b').resolve();
  await painter.idle();
  assert.deepEqual(events, ['size 64x64', 'draw b:image/jpeg at 8,0', 'ack 7']);
  assert.equal(painter.counters.decodeErrors, 1);
});

// deflateTiles compresses each raw tile behind the ones before it in one
// zlib stream, flushed after each, as the agent does.
async function deflateTiles(raws) {
  const z = zlib.createDeflate({ level: 4 });
  const out = [];
  for (const raw of raws) {
    const parts = [];
    const onData = (d) => parts.push(d);
    z.on('data', onData);
    z.write(raw);
    await new Promise((resolve) => z.flush(zlib.constants.Z_SYNC_FLUSH, resolve));
    z.off('data', onData);
    out.push(Buffer.concat(parts));
  }
  z.close();
  return out;
}

function streamTile(x, y, w, h, gen, data) {
  const header = Buffer.alloc(14);
  header.writeUInt8(TILE_STREAM, 0);
  [x, y, w, h, 64, 64].forEach((v, n) => header.writeUInt16BE(v, 1 + 2 * n));
  header.writeUInt8(gen, 13);
  return new Uint8Array(Buffer.concat([header, data]));
}

// raw is what the agent puts into the stream for a w×h tile of indices.
function paletteRaw(colours, w, h, index) {
  const depth = colours.length <= 2 ? 1 : colours.length <= 4 ? 2 : colours.length <= 16 ? 4 : 8;
  const rowBytes = 1 + Math.ceil((w * depth) / 8);
  const rows = Buffer.alloc(rowBytes * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const bit = x * depth;
      rows[y * rowBytes + 1 + (bit >> 3)] |= index(x, y) << (8 - depth - (bit & 7));
    }
  }
  return Buffer.concat([Buffer.from([colours.length - 1]), Buffer.from(colours.flat()), rows]);
}

test('palette tiles of type 6 are inflated by one stream in order, a new generation starts a new one', async () => {
  const events = [];
  const painter = new StreamPainter({
    decode: () => Promise.reject(new Error('no image tiles here')),
    picture: (rgba, w, h) => Promise.resolve({ rgba, w, h }),
    resize: (w, h) => events.push(`size ${w}x${h}`),
    draw: (p, x, y) => events.push(`draw ${p.w}x${p.h} at ${x},${y}: ${Buffer.from(p.rgba.subarray(0, 8)).toString('hex')}`),
    ack: (seq) => events.push(`ack ${seq}`),
  });
  const two = [[255, 0, 0], [0, 0, 255]];
  const many = Array.from({ length: 20 }, (_, i) => [i, 2 * i, 3 * i]);
  const raws = [
    paletteRaw(two, 3, 2, (x) => x % 2), // 1 bit
    paletteRaw(two, 3, 2, (x) => x % 2), // the same again: a back-reference
    paletteRaw(many, 5, 1, (x) => 19 - x), // 8 bits
  ];
  const data = await deflateTiles(raws);
  painter.push(streamTile(0, 0, 3, 2, 1, data[0]));
  painter.push(streamTile(3, 0, 3, 2, 1, data[1]));
  painter.push(frameEnd(1));
  painter.push(streamTile(8, 8, 5, 1, 1, data[2]));
  // A new generation: a new stream from its start.
  const again = await deflateTiles([raws[2]]);
  painter.push(streamTile(9, 9, 5, 1, 2, again[0]));
  painter.push(frameEnd(2));
  await painter.idle();
  assert.deepEqual(events, [
    'size 64x64',
    'draw 3x2 at 0,0: ff0000ff0000ffff',
    'draw 3x2 at 3,0: ff0000ff0000ffff',
    'ack 1',
    'draw 5x1 at 8,8: 132639ff122436ff',
    'draw 5x1 at 9,9: 132639ff122436ff',
    'ack 2',
  ]);
  assert.equal(painter.counters.decodeErrors, 0);
});

test('wheel events become notches of 120', () => {
  const cases = [
    { events: [{ deltaMode: 0, deltaX: 0, deltaY: 100 }], want: [{ t: 'wh', dx: 0, dy: -120 }] },
    { events: [{ deltaMode: 0, deltaX: 0, deltaY: -100 }], want: [{ t: 'wh', dx: 0, dy: 120 }] },
    { events: [{ deltaMode: 0, deltaX: 50, deltaY: 0 }], want: [{ t: 'wh', dx: 60, dy: 0 }] },
    { events: [{ deltaMode: 1, deltaX: 0, deltaY: 3 }], want: [{ t: 'wh', dx: 0, dy: -120 }] },
    { events: [{ deltaMode: 2, deltaX: -1, deltaY: 1 }], want: [{ t: 'wh', dx: -120, dy: -120 }] },
    { events: [{ deltaMode: 7, deltaX: 0, deltaY: 100 }], want: [{ t: 'wh', dx: 0, dy: -120 }] },
    {
      // Small touchpad steps add up instead of being lost.
      events: [{ deltaMode: 0, deltaX: 0, deltaY: 0.5 }, { deltaMode: 0, deltaX: 0, deltaY: 0.5 }],
      want: [null, { t: 'wh', dx: 0, dy: -1 }],
    },
    { events: [{ deltaMode: 0, deltaX: 0, deltaY: 0 }], want: [null] },
  ];
  for (const c of cases) {
    const wheel = createWheelTranslator();
    const got = c.events.map((e) => {
      const m = wheel(e);
      return m && { t: m.t, dx: m.dx + 0, dy: m.dy + 0 };
    });
    assert.deepEqual(got, c.want, JSON.stringify(c.events));
  }
});

test('pointer positions are fractions of the shown canvas', () => {
  const rect = { left: 10, top: 20, width: 200, height: 100 };
  const cases = [
    { x: 10, y: 20, want: [0, 0] },
    { x: 110, y: 70, want: [0.5, 0.5] },
    { x: 210, y: 120, want: [1, 1] },
    { x: -50, y: 500, want: [0, 1] },
  ];
  for (const c of cases) {
    assert.deepEqual(pointerMessage(c.x, c.y, rect), { t: 'mm', x: c.want[0], y: c.want[1] }, JSON.stringify(c));
  }
  assert.deepEqual(pointerMessage(5, 5, { left: 0, top: 0, width: 0, height: 0 }), { t: 'mm', x: 0, y: 0 });
});

test('a frame is fitted into the space it has, keeping its proportions', () => {
  const cases = [
    { args: [1280, 800, 1366, 680], want: 0.85 },
    { args: [1280, 720, 640, 720], want: 0.5 },
    { args: [640, 360, 1280, 1000], want: 2 },
    { args: [1280, 800, 0, 600], want: 1 },
    { args: [0, 0, 800, 600], want: 1 },
  ];
  for (const c of cases) assert.equal(fitScale(...c.args), c.want, JSON.stringify(c.args));
});

test('a monitor is named once in the choice', () => {
  const cases = [
    { m: { w: 1280, h: 800, primary: true, name: 'Bildschirm 1' }, i: 0, want: 'Bildschirm 1 (1280×800, Hauptbildschirm)' },
    { m: { w: 1920, h: 1080, name: 'HDMI-1' }, i: 1, want: 'Bildschirm 2 – HDMI-1 (1920×1080)' },
    { m: { w: 800, h: 600 }, i: 2, want: 'Bildschirm 3 (800×600)' },
  ];
  for (const c of cases) assert.equal(monitorLabel(c.m, c.i), c.want);
});

test('text becomes key presses of a US layout, Shift where it needs it', () => {
  const keys = (text) => {
    const { messages, skipped } = typeText(text);
    return { keys: messages.map((m) => `${m.d ? '+' : '-'}${m.code}`).join(' '), skipped: skipped.join('') };
  };
  const cases = [
    { text: 'a', want: '+KeyA -KeyA', skipped: '' },
    { text: 'H', want: '+ShiftLeft +KeyH -KeyH -ShiftLeft', skipped: '' },
    { text: '1!', want: '+Digit1 -Digit1 +ShiftLeft +Digit1 -Digit1 -ShiftLeft', skipped: '' },
    { text: ' \t', want: '+Space -Space +Tab -Tab', skipped: '' },
    { text: 'a\r\nb', want: '+KeyA -KeyA +Enter -Enter +KeyB -KeyB', skipped: '' },
    { text: "-=[]\\;',./`", want: '+Minus -Minus +Equal -Equal +BracketLeft -BracketLeft +BracketRight -BracketRight ' +
      '+Backslash -Backslash +Semicolon -Semicolon +Quote -Quote +Comma -Comma +Period -Period +Slash -Slash ' +
      '+Backquote -Backquote', skipped: '' },
    { text: '@?"', want: '+ShiftLeft +Digit2 -Digit2 -ShiftLeft +ShiftLeft +Slash -Slash -ShiftLeft ' +
      '+ShiftLeft +Quote -Quote -ShiftLeft', skipped: '' },
    { text: 'äß€😀', want: '', skipped: 'äß€😀' },
  ];
  for (const c of cases) assert.deepEqual(keys(c.text), { keys: c.want, skipped: c.skipped }, JSON.stringify(c.text));
});

// A key event as the browser makes it; AltGr sets getModifierState('AltGraph').
const keyEvent = (code, key, mods = {}) => ({
  code, key, ctrlKey: false, altKey: false, metaKey: false, ...mods,
  getModifierState: (m) => m === 'AltGraph' && mods.altGraph === true,
});

test('a key types a character when it makes one without Ctrl, Alt or Meta (AltGr aside)', () => {
  const cases = [
    [keyEvent('KeyA', 'a'), true], [keyEvent('KeyA', 'A', { shiftKey: true }), true],
    [keyEvent('Quote', 'ä'), true], [keyEvent('Space', ' '), true], [keyEvent('Numpad1', '1'), true],
    [keyEvent('KeyQ', '@', { altGraph: true }), true],
    [keyEvent('KeyE', '€', { ctrlKey: true, altKey: true, altGraph: true }), true],
    [keyEvent('KeyC', 'c', { ctrlKey: true }), false], [keyEvent('KeyF', 'f', { altKey: true }), false],
    [keyEvent('KeyL', 'l', { metaKey: true }), false], [keyEvent('Enter', 'Enter'), false],
    [keyEvent('Tab', 'Tab'), false], [keyEvent('Backspace', 'Backspace'), false],
    [keyEvent('BracketRight', 'Dead'), false], [keyEvent('ShiftLeft', 'Shift'), false],
    [{ code: 'KeyA', key: '\u0001', ctrlKey: true }, false], [keyEvent('KeyA', '😀'), true],
  ];
  for (const [event, want] of cases) assert.equal(isCharacterKey(event), want, `${event.code} ${event.key}`);
});

test('the key router sends characters or key positions by its mode', () => {
  const t = (text) => ({ t: 'type', text });
  const k = (code, d) => ({ t: 'k', code, d });
  const down = (...a) => ['down', keyEvent(...a)];
  const up = (...a) => ['up', keyEvent(...a)];
  const cases = [
    { name: 'keys: positions, modifiers at once', mode: 'keys',
      events: [down('ShiftLeft', 'Shift'), down('Quote', 'Ä', { shiftKey: true }), up('Quote', 'Ä'), up('ShiftLeft', 'Shift')],
      want: [k('ShiftLeft', true), k('Quote', true), k('Quote', false), k('ShiftLeft', false)] },
    { name: 'chars: Shift only shapes the character', mode: 'chars',
      events: [down('ShiftLeft', 'Shift'), down('KeyA', 'A', { shiftKey: true }), up('KeyA', 'A'), up('ShiftLeft', 'Shift')],
      want: [t('A')] },
    { name: 'chars: a German keyboard\'s letters and AltGr', mode: 'chars',
      events: [down('Quote', 'ä'), up('Quote', 'ä'), down('KeyY', 'z'), up('KeyY', 'z'), down('AltRight', 'AltGraph', { altGraph: true }),
        down('KeyQ', '@', { altGraph: true }), up('KeyQ', '@'), down('Digit7', '{', { altGraph: true }), up('AltRight', 'AltGraph')],
      want: [t('ä'), t('z'), t('@'), t('{')] },
    { name: 'chars: AltGr as Ctrl and Alt (Windows)', mode: 'chars',
      events: [down('ControlLeft', 'Control', { ctrlKey: true }), down('AltRight', 'AltGraph', { ctrlKey: true, altGraph: true }),
        down('KeyE', '€', { ctrlKey: true, altKey: true, altGraph: true }), up('KeyE', '€'), up('AltRight', 'AltGraph'), up('ControlLeft', 'Control')],
      want: [t('€')] },
    { name: 'chars: shortcuts go as keys with their modifier', mode: 'chars',
      events: [down('ControlLeft', 'Control', { ctrlKey: true }), down('KeyC', 'c', { ctrlKey: true }), up('KeyC', 'c'), up('ControlLeft', 'Control')],
      want: [k('ControlLeft', true), k('KeyC', true), k('KeyC', false), k('ControlLeft', false)] },
    { name: 'chars: Shift with an arrow, then a character while it is down', mode: 'chars',
      events: [down('ShiftLeft', 'Shift'), down('ArrowLeft', 'ArrowLeft'), up('ArrowLeft', 'ArrowLeft'), down('KeyB', 'B'), up('KeyB', 'B'), up('ShiftLeft', 'Shift')],
      want: [k('ShiftLeft', true), k('ArrowLeft', true), k('ArrowLeft', false), t('B'), k('ShiftLeft', false)] },
    { name: 'chars: a modifier tapped alone is a tap; its repeats wait too', mode: 'chars',
      events: [down('MetaLeft', 'Meta'), down('MetaLeft', 'Meta'), up('MetaLeft', 'Meta')],
      want: [k('MetaLeft', true), k('MetaLeft', false)] },
    { name: 'chars: Enter, Backspace and repeats', mode: 'chars',
      events: [down('Enter', 'Enter'), up('Enter', 'Enter'), down('Backspace', 'Backspace'), down('Backspace', 'Backspace'), up('Backspace', 'Backspace'),
        down('KeyX', 'x'), down('KeyX', 'x'), up('KeyX', 'x')],
      want: [k('Enter', true), k('Enter', false), k('Backspace', true), k('Backspace', true), k('Backspace', false), t('x'), t('x')] },
    { name: 'chars: a dead key is left to the browser', mode: 'chars',
      events: [down('BracketRight', 'Dead'), up('BracketRight', 'Dead'), down('KeyE', 'é'), up('KeyE', 'é')],
      want: [t('é')] },
  ];
  for (const c of cases) {
    const sent = [];
    const router = new KeyRouter((m) => sent.push(m));
    router.setMode(c.mode);
    for (const [kind, event] of c.events) router[kind](event);
    assert.deepEqual(sent, c.want, c.name);
  }
  // Letting go lifts what the device holds, and only that.
  const sent = [];
  const router = new KeyRouter((m) => sent.push(m));
  router.setMode('chars');
  router.down(keyEvent('ShiftLeft', 'Shift'));
  router.down(keyEvent('ControlLeft', 'Control', { ctrlKey: true }));
  router.down(keyEvent('Home', 'Home', { ctrlKey: true }));
  router.down(keyEvent('AltRight', 'AltGraph', { altGraph: true }));
  sent.length = 0;
  router.release();
  assert.deepEqual(sent.map((m) => m.code).sort(), ['ControlLeft', 'Home', 'ShiftLeft']);
  assert.equal(sent.every((m) => m.d === false), true);
  assert.equal(router.down(keyEvent('', 'a')), false, 'an event without a code is not taken');
});

test('the live line counts frames, their build time and bytes per second', async () => {
  let now = 1000;
  const acks = [];
  const painter = new StreamPainter({
    decode: async () => 'picture', resize() {}, draw() {}, ack: (seq, ms) => acks.push([seq, ms]), now: () => now,
  });
  painter.push(tile(1, 0, 0, 64, 64, 'a'));
  now = 1020;
  painter.push(tile(1, 8, 0, 64, 64, 'b'));
  painter.push(frameEnd(1));
  now = 1035;
  await painter.idle();
  painter.push(frameEnd(2));
  await painter.idle();
  assert.deepEqual(acks, [[1, 35], [2, null]], 'from the first tile to the acknowledgement; none without tiles');

  const stats = new LiveStats(0);
  for (const [, ms] of acks) stats.frame(ms);
  stats.received(3 * 1024);
  const figures = stats.read(2000);
  assert.deepEqual(figures, { fps: 1, buildMs: 35, kibps: 1.5 });
  assert.equal(liveLine(figures, 'rtc', 12.4), '1,0 Bilder/s · Rundlaufzeit 12 ms · Bildaufbau (Browser) 35 ms · 1,5 KiB/s empfangen · WebRTC');
  assert.equal(liveLine(stats.read(3000), 'ws'), '0,0 Bilder/s · Rundlaufzeit – · Bildaufbau (Browser) – · 0,0 KiB/s empfangen · WebSocket');
});

test('probes measure the round trip; an agent quiet for the stall time is marked until it is heard again', () => {
  const h = new Health(0, 3000);
  assert.deepEqual(h.ping(0), { t: 'ping', seq: 1 });
  assert.equal(h.stalled(5000), false, 'no answer yet: a still screen looks the same');
  h.pong(1, 40);
  assert.equal(h.rttMs, 40);
  h.ping(1000);
  h.ping(2000);
  h.pong(3, 2025);
  assert.equal(h.rttMs, 25);
  h.pong(2, 2100);
  assert.equal(h.rttMs, 25, 'an answer to a forgotten probe changes nothing');
  const cases = [[4000, false], [5024, false], [5025, true], [9000, true]];
  for (const [now, want] of cases) assert.equal(h.stalled(now), want, String(now));
  h.heard(9100);
  assert.equal(h.stalled(9200), false, 'heard again: recovered');
  for (let i = 0; i < 40; i++) h.ping(10000 + i);
  assert.equal(h.pending.size, 16, 'unanswered probes are bounded');
});

test('a video-area frame lists where the next picture is drawn, and only there is it drawn', () => {
  const area = (rects) => {
    const b = Buffer.alloc(3 + 8 * rects.length);
    b.writeUInt8(8, 0);
    b.writeUInt16BE(rects.length, 1);
    rects.forEach((r, i) => [r.x, r.y, r.w, r.h].forEach((v, n) => b.writeUInt16BE(v, 3 + 8 * i + 2 * n)));
    return new Uint8Array(b);
  };
  const rects = [{ x: 0, y: 32, w: 64, h: 32 }, { x: 1888, y: 1056, w: 32, h: 24 }];
  assert.deepEqual(parseBinary(area(rects)), { type: 8, rects });
  assert.deepEqual(parseBinary(area([])), { type: 8, rects: [] });
  assert.equal(parseBinary(area(rects).subarray(0, 18)), null, 'a rectangle cut short');
  assert.equal(parseBinary(new Uint8Array([8, 0])), null);

  const calls = [];
  const context = {
    save: () => calls.push('save'),
    beginPath: () => calls.push('path'),
    rect: (x, y, w, h) => calls.push(`rect ${x},${y} ${w}x${h}`),
    clip: () => calls.push('clip'),
    drawImage: (p, x, y) => calls.push(`draw ${p} at ${x},${y}`),
    restore: () => calls.push('restore'),
  };
  drawVideoPicture(context, 'pic', rects);
  assert.deepEqual(calls, ['save', 'path', 'rect 0,32 64x32', 'rect 1888,1056 32x24', 'clip', 'draw pic at 0,0', 'restore']);
  calls.length = 0;
  drawVideoPicture(context, 'key', null);
  assert.deepEqual(calls, ['draw key at 0,0']);
});
