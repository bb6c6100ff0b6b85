// The viewer page's script on a fake page: what it sends and shows for the
// messages of a session. The steps build on each other, in order.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setImmediate as settle } from 'node:timers/promises';
import { loadViewer, FakeSocket, FakePeerConnection } from '../testing/fake-page.js';

const answer = { status: 201, body: { sid: 's 1', token: 't+1', ice: [{ urls: ['stun:127.0.0.1:3478'] }] } };
const { el, window, viewer, requests } = await loadViewer({ search: '?code=123456789&name=Tom', answer });
const parsed = (texts) => texts.map((t) => JSON.parse(t));
let ws;
let pc;

function tile(x, y, frameW, frameH, type = 1) {
  const b = Buffer.alloc(15);
  b.writeUInt8(type, 0);
  [x, y, 8, 8, frameW, frameH].forEach((v, n) => b.writeUInt16BE(v, 1 + 2 * n));
  return new Uint8Array(b);
}
const frameEnd = (seq) => new Uint8Array([2, 0, 0, 0, seq]);

test('connecting asks for a session by access number and attaches with the token', async () => {
  el('connect').fire('submit');
  await settle();
  assert.equal(requests.length, 1);
  assert.equal(requests[0].url, '/api/sessions');
  assert.equal(requests[0].method, 'POST');
  assert.deepEqual(JSON.parse(requests[0].body), { code: '123456789', technician: 'Tom' });
  ws = FakeSocket.last;
  assert.equal(ws.url, 'ws://127.0.0.1:8080/ws/viewer?sid=s%201&token=t%2B1');

  const cases = [
    { msg: { t: 'relay', state: 'waiting' }, phase: 'waiting', status: 'Warte auf die Zustimmung des Kunden …' },
    { msg: { t: 'relay', state: 'accepted' }, phase: 'accepted', status: 'Angenommen, das Gerät verbindet sich …' },
    { msg: { t: 'relay', state: 'connected' }, phase: 'connected', status: 'Verbunden, warte auf das Gerät …' },
  ];
  for (const c of cases) {
    ws.receive(c.msg);
    assert.equal(viewer.state.phase, c.phase);
    assert.equal(el('status').textContent, c.status);
  }
});

test('the hello is shown and WebRTC is offered on a "ql" channel', async () => {
  const hello = {
    t: 'hello', hostname: 'mac-anna', user: 'anna', mode: 'quicksupport', version: '1.0.36',
    monitors: [
      { i: 0, x: 0, y: 0, w: 1440, h: 900, primary: true, name: 'Bildschirm 1' },
      { i: 1, x: 1440, y: 0, w: 800, h: 600, name: 'DP-2' },
    ],
    caps: { files: true, clipboard: true, webrtc: true, cad: false, dragExport: false, h264: false, record: false },
  };
  ws.receive(hello);
  await settle();
  assert.deepEqual(viewer.hello, hello);
  assert.equal(el('status').textContent, 'Verbunden mit mac-anna.');
  assert.equal(el('session').hidden, false);
  assert.equal(el('connect').hidden, true, 'the bar keeps only the session\'s controls');
  assert.deepEqual(el('screen').focusedWith, { preventScroll: true });
  assert.equal(el('mode').textContent, 'Schnellhilfe');
  assert.equal(el('caps').textContent, 'Dateien, Zwischenablage, WebRTC');
  assert.equal(el('cad').disabled, true);
  assert.equal(el('cad').textContent, 'Strg+Alt+Entf (nur im Host-Modus)', 'it says why it cannot be chosen');
  assert.deepEqual(el('monitor').options.map((o) => [o.text, o.value]), [
    ['Bildschirm 1 (1440×900, Hauptbildschirm)', '0'], ['Bildschirm 2 – DP-2 (800×600)', '1'],
  ]);

  assert.equal(FakePeerConnection.all.length, 1);
  pc = FakePeerConnection.all[0];
  assert.deepEqual(pc.config, { iceServers: [{ urls: ['stun:127.0.0.1:3478'], username: undefined, credential: undefined }] });
  assert.equal(pc.channel.label, 'ql');
  assert.deepEqual(pc.channel.options, { ordered: true });
  // What the viewer decodes goes first, then the offer.
  assert.deepEqual(parsed(ws.sent), [{ t: 'decode', caps: { rects: true, zstream: true, copy: true, varea: true } }, { t: 'rtc-offer', sdp: 'v=0 offer' }]);
});

test('candidates travel both ways; early ones wait for the answer', async () => {
  ws.sent.length = 0;
  const local = { candidate: 'candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'uf' };
  pc.onicecandidate({ candidate: local });
  pc.onicecandidate({ candidate: null });
  pc.onicecandidate({ candidate: { ...local, candidate: '' } });
  assert.deepEqual(parsed(ws.sent), [{ t: 'rtc-ice', candidate: local }]);

  ws.receive({ t: 'rtc-ice', candidate: { candidate: 'early', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null } });
  ws.receive({ t: 'rtc-ice', candidate: 'not an object' });
  assert.deepEqual(pc.candidates, []);
  ws.receive({ t: 'rtc-answer', sdp: 'v=0 answer' });
  await settle();
  ws.receive({ t: 'rtc-ice', candidate: { candidate: 'late', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null } });
  await settle();
  assert.deepEqual(pc.remoteDescription, { type: 'answer', sdp: 'v=0 answer' });
  assert.deepEqual(pc.candidates, ['early', 'late']);
});

test('tiles are drawn and frame ends acknowledged; input goes out over the WebSocket', async () => {
  ws.sent.length = 0;
  Object.assign(el('viewport'), { clientWidth: 720, clientHeight: 600 });
  ws.receive({ t: 'stream', codec: 'tiles', q: 90, fps: 30 });
  assert.equal(el('stream').textContent, 'Einzelbilder, Qualität 90, 30 Bilder/s');
  ws.receive(tile(8, 16, 1440, 900));
  ws.receive(tile(16, 16, 1440, 900, 4));
  ws.receive(frameEnd(1));
  await viewer.idle();
  assert.deepEqual([el('screen').width, el('screen').height], [1440, 900]);
  assert.deepEqual(el('screen').draws, [['image/jpeg 2', 8, 16], ['image/png 2', 16, 16]]);
  // Fitted into the space below the bar by default; 1:1 scrolls.
  const shown = () => [el('screen').style.width, el('screen').style.height, el('viewport').classes.has('actual')];
  assert.deepEqual(shown(), ['720px', '450px', false]);
  el('view').value = 'actual';
  el('view').fire('change');
  await settle();
  assert.deepEqual(shown(), ['1440px', '900px', true]);
  el('view').value = 'fit';
  el('view').fire('change');
  await settle();
  assert.deepEqual(shown(), ['720px', '450px', false]);
  // "Einpassen" only shrinks; "Fenster füllen" also enlarges.
  const views = [
    { view: 'shrink', area: [720, 600], want: ['720px', '450px', false] },
    { view: 'shrink', area: [2000, 1500], want: ['1440px', '900px', false] },
    { view: 'fit', area: [2000, 1500], want: ['2000px', '1250px', false] },
    { view: 'actual', area: [2000, 1500], want: ['1440px', '900px', true] },
  ];
  for (const v of views) {
    Object.assign(el('viewport'), { clientWidth: v.area[0], clientHeight: v.area[1] });
    el('view').value = v.view;
    el('view').fire('change');
    await settle();
    assert.deepEqual(shown(), v.want, JSON.stringify(v));
  }
  Object.assign(el('viewport'), { clientWidth: 720, clientHeight: 600 });
  el('view').value = 'fit';
  el('view').fire('change');
  await settle();

  const screen = el('screen');
  const cases = [
    { act: () => screen.fire('keydown', { code: 'ShiftLeft' }), want: { t: 'k', code: 'ShiftLeft', d: true }, prevented: true },
    { act: () => screen.fire('keyup', { code: 'ShiftLeft' }), want: { t: 'k', code: 'ShiftLeft', d: false }, prevented: true },
    { act: () => screen.fire('mousemove', { clientX: 50, clientY: 100 }), want: { t: 'mm', x: 0.25, y: 1 } },
    { act: () => screen.fire('mousedown', { button: 2 }), want: { t: 'mb', b: 2, d: true }, prevented: true },
    { act: () => window.fire('mouseup', { button: 2 }), want: { t: 'mb', b: 2, d: false } },
    { act: () => screen.fire('wheel', { deltaMode: 1, deltaX: 0, deltaY: 3 }), want: { t: 'wh', dx: 0, dy: -120 }, prevented: true },
  ];
  assert.deepEqual(parsed(ws.sent), [{ t: 'fa', seq: 1 }]);
  for (const c of cases) {
    ws.sent.length = 0;
    const prevented = c.act();
    assert.deepEqual(parsed(ws.sent), [c.want], JSON.stringify(c.want));
    if (c.prevented) assert.equal(prevented, true, JSON.stringify(c.want));
  }
  // Pressing on the canvas takes the keyboard without scrolling the page.
  screen.focusedWith = null;
  screen.fire('mousedown', { button: 0 });
  window.fire('mouseup', { button: 0 });
  assert.deepEqual(screen.focusedWith, { preventScroll: true });

  // Special keys are pressed and let go; Ctrl+Alt+Del is the agent's own.
  const special = [
    { value: 'cad', want: [{ t: 'cad' }] },
    { value: 'MetaLeft', want: [{ t: 'k', code: 'MetaLeft', d: true }, { t: 'k', code: 'MetaLeft', d: false }] },
    { value: 'F5', want: [{ t: 'k', code: 'F5', d: true }, { t: 'k', code: 'F5', d: false }] },
    { value: 'AltLeft+Tab', want: [{ t: 'k', code: 'AltLeft', d: true }, { t: 'k', code: 'Tab', d: true },
      { t: 'k', code: 'Tab', d: false }, { t: 'k', code: 'AltLeft', d: false }] },
    { value: 'PrintScreen', want: [{ t: 'k', code: 'PrintScreen', d: true }, { t: 'k', code: 'PrintScreen', d: false }] },
    { value: '', want: [] },
  ];
  for (const c of special) {
    ws.sent.length = 0;
    el('special-keys').value = c.value;
    el('special-keys').fire('change');
    assert.deepEqual(parsed(ws.sent), c.want, c.value);
    assert.equal(el('special-keys').value, '', 'the menu is ready for the next key');
  }

  // Text is typed as keys; what has no key is left out and told.
  ws.sent.length = 0;
  el('type-text').value = 'Hi!ä';
  assert.equal(el('type-form').fire('submit'), true);
  const shift = (d) => ({ t: 'k', code: 'ShiftLeft', d });
  const key = (code, d) => ({ t: 'k', code, d });
  assert.deepEqual(parsed(ws.sent), [
    shift(true), key('KeyH', true), key('KeyH', false), shift(false),
    key('KeyI', true), key('KeyI', false),
    shift(true), key('Digit1', true), key('Digit1', false), shift(false),
  ]);
  assert.equal(el('type-text').value, '');
  assert.match(el('notices').items[0], /1 Zeichen ohne Taste auf dem Gerät übersprungen: ä$/);

  // The live line names the transport.
  viewer.showLive();
  assert.match(el('live').textContent, / · WebSocket$/);

  // A held key is let go when the canvas loses the keyboard.
  screen.fire('keydown', { code: 'KeyA' });
  ws.sent.length = 0;
  screen.fire('blur');
  assert.deepEqual(parsed(ws.sent), [{ t: 'k', code: 'KeyA', d: false }]);
});

test('sticky modifiers stay held until chosen again or the keyboard is lost; "Nur ansehen" sends no input', () => {
  const screen = el('screen');
  const choose = (value) => { el('special-keys').value = value; el('special-keys').fire('change'); };
  ws.sent.length = 0;
  choose('sticky:ControlLeft');
  choose('sticky:ShiftLeft');
  assert.equal(el('sticky:ControlLeft').textContent, 'Strg loslassen (gehalten)');
  choose('F4');
  choose('sticky:ControlLeft');
  assert.equal(el('sticky:ControlLeft').textContent, 'Strg festhalten');
  assert.deepEqual(parsed(ws.sent), [
    { t: 'k', code: 'ControlLeft', d: true }, { t: 'k', code: 'ShiftLeft', d: true },
    { t: 'k', code: 'F4', d: true }, { t: 'k', code: 'F4', d: false }, { t: 'k', code: 'ControlLeft', d: false },
  ]);
  ws.sent.length = 0;
  screen.fire('blur');
  assert.deepEqual(parsed(ws.sent), [{ t: 'k', code: 'ShiftLeft', d: false }], 'let go with the keyboard');
  assert.deepEqual(viewer.sticky, []);

  el('view-only').checked = true;
  el('view-only').fire('change');
  ws.sent.length = 0;
  screen.fire('keydown', { code: 'KeyA', key: 'a' });
  screen.fire('mousemove', { clientX: 5, clientY: 5 });
  screen.fire('mousedown', { button: 0 });
  window.fire('mouseup', { button: 0 });
  screen.fire('wheel', { deltaMode: 1, deltaX: 0, deltaY: 3 });
  choose('F5');
  el('type-text').value = 'x';
  el('type-form').fire('submit');
  assert.deepEqual(parsed(ws.sent), [], 'nothing while only watching');
  el('view-only').checked = false;
  el('view-only').fire('change');
  screen.fire('mousemove', { clientX: 50, clientY: 100 });
  assert.deepEqual(parsed(ws.sent), [{ t: 'mm', x: 0.25, y: 1 }]);
});

test('"Dateien" and "Zwischenablage" are panels of their own; the upload says where files land', () => {
  ws.sent.length = 0;
  el('side').hidden = true; // as the page starts
  el('clip-side').hidden = true;
  el('files-button').fire('click');
  assert.equal(el('side').hidden, false);
  assert.equal(el('clip-side').hidden, true, 'only the files');
  assert.deepEqual(parsed(ws.sent), [{ t: 'ls', path: '' }]);
  el('clip-button').fire('click');
  assert.equal(el('clip-side').hidden, false);
  assert.equal(el('clip-text').focusedWith !== undefined, true);
  el('side-close').fire('click');
  assert.equal(el('side').hidden, true);
  assert.equal(el('clip-side').hidden, false, 'closing one leaves the other');
  el('clip-close').fire('click');
  assert.equal(el('clip-side').hidden, true);
  assert.equal(el('files-button').attributes['aria-expanded'], 'false');
});

test('with "Speicherort wählen" a download is written where chosen, chunk by chunk', async () => {
  const writes = [];
  window.showSaveFilePicker = async ({ suggestedName }) => ({
    createWritable: async () => ({
      write: async (data) => writes.push(['write', suggestedName, Buffer.from(data).toString()]),
      close: async () => writes.push(['close']),
      abort: async () => writes.push(['abort']),
    }),
  });
  el('save-as').checked = true;
  ws.receive({ t: 'lsr', path: '/home/anna', entries: [{ name: 'notiz.txt', size: 5 }] });
  const item = el('files-list').children[0];
  const button = item.children.find((c) => c.title === 'notiz.txt herunterladen');
  ws.sent.length = 0;
  button.fire('click');
  await settle();
  await settle();
  const [get] = parsed(ws.sent);
  assert.deepEqual(get, { t: 'fget', id: get.id, path: '/home/anna/notiz.txt' });
  ws.receive({ t: 'fput', id: get.id, name: 'notiz.txt', size: 5 });
  await settle();
  const chunk = new Uint8Array([3, 0, 0, 0, get.id, ...Buffer.from('Hallo')]);
  ws.receive(chunk);
  ws.receive({ t: 'fend', id: get.id, size: 5 });
  await settle();
  await settle();
  assert.deepEqual(writes, [['write', 'notiz.txt', 'Hallo'], ['close']]);
  assert.deepEqual(viewer.files.downloads.at(-1), { name: 'notiz.txt', size: 5, streamed: true });
  assert.equal(viewer.files.heldBytes, 0);
  assert.deepEqual(parsed(ws.sent).at(-1), { t: 'fack', id: get.id, size: 5 });
  delete window.showSaveFilePicker;
});

test('"Aufnahme" asks first, records the canvas once agreed, offers the file and says "rec-stop"', () => {
  const recorders = [];
  globalThis.MediaRecorder = class {
    static isTypeSupported(t) { return t === 'video/webm;codecs=vp8'; }
    constructor(stream, options) {
      Object.assign(this, { stream, mimeType: options.mimeType, state: 'inactive' });
      recorders.push(this);
    }
    start(slice) { this.state = 'recording'; this.slice = slice; }
    stop() {
      this.state = 'inactive';
      this.ondataavailable({ data: new Blob(['webm-daten']) });
      this.onstop();
    }
  };
  const tracks = [];
  el('screen').captureStream = (fps) => ({ fps, getTracks: () => [{ stop: () => tracks.push('stopped') }] });
  globalThis.URL.createObjectURL = () => 'blob:aufnahme';
  ws.receive({ t: 'hello', hostname: 'mac-anna', caps: { record: true } });
  assert.equal(el('record').hidden, false);
  ws.sent.length = 0;
  el('record').fire('click');
  assert.deepEqual(parsed(ws.sent), [{ t: 'rec-ask' }]);
  assert.equal(el('record').disabled, true, 'one question at a time');
  ws.receive({ t: 'rec-reply', text: 'Der Kunde hat der Aufzeichnung nicht zugestimmt.' });
  assert.match(el('notices').items[0], /Keine Aufnahme: Der Kunde hat der Aufzeichnung nicht zugestimmt\.$/);
  assert.equal(recorders.length, 0);
  assert.equal(el('record').textContent, 'Aufnahme');

  el('record').fire('click');
  ws.receive({ t: 'rec-reply', d: true });
  assert.equal(recorders.length, 1);
  assert.equal(recorders[0].mimeType, 'video/webm;codecs=vp8');
  assert.equal(recorders[0].stream.fps, 15);
  assert.equal(el('record').textContent, 'Aufnahme beenden');
  ws.sent.length = 0;
  el('record').fire('click');
  assert.deepEqual(parsed(ws.sent), [{ t: 'rec-stop' }]);
  assert.deepEqual(tracks, ['stopped']);
  const [file] = viewer.recording.files;
  assert.match(file.name, /^aufnahme-mac-anna-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.webm$/);
  assert.equal(file.size, 10);
  assert.equal(viewer.recording.state, 'idle');
  assert.match(el('notices').items[0], /^\S+ Aufnahme beendet: aufnahme-mac-anna-/);
});

test('an agent that types characters turns on "Zeichen"; text and keys go as characters', () => {
  const screen = el('screen');
  assert.equal(el('keyboard-mode').value, 'keys', 'positions until the agent offers more');
  assert.equal(el('mode-chars').disabled, true);
  ws.receive({ t: 'features', caps: { type: true } });
  assert.equal(el('keyboard-mode').value, 'chars');
  assert.equal(el('mode-chars').disabled, false);
  assert.match(el('type-form').title, /Tastaturbelegung des Geräts/);
  ws.sent.length = 0;
  const key = (type, code, k, mods = {}) => screen.fire(type, { code, key: k, getModifierState: () => false, ...mods });
  key('keydown', 'ShiftLeft', 'Shift');
  assert.equal(key('keydown', 'Quote', 'Ä', { shiftKey: true }), true);
  key('keyup', 'Quote', 'Ä');
  key('keyup', 'ShiftLeft', 'Shift');
  key('keydown', 'ControlLeft', 'Control', { ctrlKey: true });
  key('keydown', 'KeyZ', 'z', { ctrlKey: true });
  key('keyup', 'KeyZ', 'z');
  key('keyup', 'ControlLeft', 'Control');
  assert.deepEqual(parsed(ws.sent), [
    { t: 'type', text: 'Ä' },
    { t: 'k', code: 'ControlLeft', d: true }, { t: 'k', code: 'KeyZ', d: true },
    { t: 'k', code: 'KeyZ', d: false }, { t: 'k', code: 'ControlLeft', d: false },
  ]);
  // The box sends its text whole, numbered; what the device could not type
  // is listed.
  ws.sent.length = 0;
  el('type-text').value = 'äöü @€\n☃';
  el('type-form').fire('submit');
  assert.deepEqual(parsed(ws.sent), [{ t: 'type', text: 'äöü @€\n☃', id: 1 }]);
  assert.equal(el('type-text').value, '');
  ws.receive({ t: 'type-miss', id: 1, text: '☃ ' });
  assert.match(el('notices').items[0], /Diese Zeichen konnten auf dem Gerät nicht getippt werden: ☃ " "$/);
  // "Tasten" sends positions again.
  el('keyboard-mode').value = 'keys';
  el('keyboard-mode').fire('change');
  ws.sent.length = 0;
  key('keydown', 'Quote', 'ä');
  key('keyup', 'Quote', 'ä');
  assert.deepEqual(parsed(ws.sent), [{ t: 'k', code: 'Quote', d: true }, { t: 'k', code: 'Quote', d: false }]);
});

test('probes measure the round trip; a quiet agent is marked "reagiert nicht" until heard again', async () => {
  ws.sent.length = 0;
  const t0 = performance.now();
  viewer.checkHealth(t0);
  assert.deepEqual(parsed(ws.sent), [{ t: 'ping', seq: 1 }]);
  ws.receive({ t: 'pong', seq: 1 });
  viewer.showLive();
  assert.match(el('live').textContent, /^[\d,]+ Bilder\/s · Rundlaufzeit \d+ ms · /);
  viewer.checkHealth(t0 + 1000);
  assert.equal(ws.sent.length, 1, 'one probe a second');
  assert.equal(el('stalled').hidden, true);
  viewer.checkHealth(performance.now() + 3500);
  assert.equal(el('stalled').hidden, false);
  assert.equal(el('viewport').classes.has('stalled'), true);
  assert.equal(viewer.stalled, true);
  ws.receive({ t: 'lockscreen', d: false });
  viewer.checkHealth(performance.now() + 100);
  assert.equal(el('stalled').hidden, true, 'heard again');
  assert.equal(el('viewport').classes.has('stalled'), false);
});

test('after "rtc-active" messages go on the data channel, and agent messages count from both', async () => {
  ws.sent.length = 0;
  pc.channel.readyState = 'open';
  pc.channel.onopen();
  el('quality').value = '40';
  el('quality').fire('change');
  assert.deepEqual(parsed(ws.sent), [{ t: 'quality', q: 40 }], 'before "rtc-active" the WebSocket');
  ws.receive({ t: 'rtc-active' });
  assert.equal(viewer.state.transport, 'rtc');
  assert.equal(el('transport').textContent, 'WebRTC-Datenkanal');
  assert.match(el('live').textContent, / · WebRTC$/, 'the live line follows the transport at once');

  ws.sent.length = 0;
  el('refresh').fire('click');
  el('monitor').value = '1';
  el('monitor').fire('change');
  pc.channel.onmessage({ data: JSON.stringify({ t: 'info', text: 'Bildschirmaufnahme derzeit nicht möglich (gesperrter Desktop?).' }) });
  pc.channel.onmessage({ data: frameEnd(2).buffer });
  ws.receive(frameEnd(3));
  await viewer.idle();
  assert.deepEqual(parsed(ws.sent), []);
  assert.deepEqual(parsed(pc.channel.sent), [
    { t: 'quality', q: 40, d: true }, { t: 'monitor', i: 1 }, { t: 'fa', seq: 2 }, { t: 'fa', seq: 3 },
  ]);
  assert.equal(viewer.info, 'Bildschirmaufnahme derzeit nicht möglich (gesperrter Desktop?).');
  assert.deepEqual(viewer.counters, { tiles: 2, frames: 3, acks: 3, decodeErrors: 0, ignored: 0, copies: 0 });

  // Nonsense changes nothing.
  for (const junk of ['{"t":"__proto__"}', '{"t":"constructor"}', 'null', '[]', '{"t":7}', 'no JSON']) ws.receive(junk);
  ws.receive({ t: 'hello', i: 7, monitors: [{ i: 0, w: 1, h: 1 }, { i: 1, w: 2, h: 2 }] });
  assert.equal(viewer.state.monitor, 1, 'an unknown monitor keeps the selection');

  pc.channel.readyState = 'closed';
  pc.channel.onclose();
  assert.equal(viewer.state.transport, 'ws');
  el('disconnect').fire('click');
  assert.deepEqual(parsed(ws.sent), [{ t: 'bye' }]);
});

test('the agent\'s "bye" and the end of the socket end the session', () => {
  ws.receive({ t: 'bye', text: 'Vom Kunden getrennt' });
  ws.onclose({ code: 1000, reason: 'session ended' });
  assert.equal(viewer.state.phase, 'ended');
  assert.equal(el('status').textContent, 'Sitzung beendet: Vom Kunden getrennt');
  assert.equal(pc.closed, true);
  assert.equal(el('connect-button').disabled, false);
  assert.equal(el('connect').hidden, false, 'ready to connect again');
  // The last picture stays, greyed, and the controls cannot be used.
  assert.equal(el('session').hidden, false);
  assert.equal(el('session').classes.has('ended'), true);
  for (const id of ['disconnect', 'special-keys', 'type-text', 'keyboard-mode', 'files-button', 'quality']) {
    assert.equal(el(id).disabled, true, id);
  }
  assert.equal(viewer.state.endedBy, 'user', '"Trennen" came first');
});

test('while the customer is asked: a countdown and "Abbrechen", which withdraws the request', async () => {
  el('connect').fire('submit');
  assert.equal(el('cancel').hidden, false, 'also while the request is on its way');
  await settle();
  const socket = FakeSocket.last;
  const t0 = performance.now();
  socket.receive({ t: 'relay', state: 'waiting' });
  assert.equal(el('countdown').hidden, false);
  assert.equal(el('countdown').textContent, 'noch 60 s');
  viewer.showCountdown(t0 + 30_500);
  assert.match(el('countdown').textContent, /^noch (29|30) s$/);
  viewer.showCountdown(t0 + 61_000);
  assert.equal(el('countdown').textContent, 'Zeit abgelaufen, warte auf das Gerät …');
  el('cancel').fire('click');
  assert.equal(viewer.state.phase, 'cancelled');
  assert.equal(el('status').textContent, 'Anfrage abgebrochen.');
  assert.equal(socket.readyState, 3, 'the socket is closed: the server withdraws the request');
  assert.equal(el('cancel').hidden, true);
  assert.equal(el('countdown').hidden, true);
  assert.equal(el('connect-button').disabled, false);
  socket.onclose({ code: 1000, reason: '' });
  assert.equal(viewer.state.phase, 'cancelled', 'its late close changes nothing');
});

test('refusals and failures are shown in German', async () => {
  const cases = [
    { msg: { t: 'relay', state: 'refused', message: 'busy' }, status: 'Besetzt: Am Gerät laufen bereits zu viele Sitzungen.' },
    { msg: { t: 'relay', state: 'refused' }, status: 'Abgelehnt: Der Kunde hat die Sitzung nicht zugelassen.' },
    { msg: { t: 'relay', state: 'refused', message: 'timeout' }, status: 'Keine Antwort: Der Kunde hat die Anfrage nicht rechtzeitig beantwortet.' },
    { msg: { t: 'relay', state: 'refused', message: 'Nicht jetzt' }, status: 'Abgelehnt: Nicht jetzt' },
    { msg: { t: 'relay', state: 'refused', message: 'constructor' }, status: 'Abgelehnt: constructor' },
    { msg: { t: 'relay', state: 'failed', text: 'Zeitüberschreitung: keine Antwort vom Gerät.' }, status: 'Zeitüberschreitung: keine Antwort vom Gerät.' },
  ];
  for (const c of cases) {
    el('connect').fire('submit');
    await settle();
    FakeSocket.last.receive(c.msg);
    FakeSocket.last.onclose({ code: 1000, reason: '' });
    assert.equal(viewer.state.phase, c.msg.state, JSON.stringify(c.msg));
    assert.equal(el('status').textContent, c.status, JSON.stringify(c.msg));
    assert.equal(el('session').hidden, true);
  }
  answer.status = 404;
  answer.body = { error: 'Unbekannte oder abgelaufene Zugangsnummer.' };
  const sockets = FakeSocket.last;
  el('connect').fire('submit');
  await settle();
  assert.equal(el('status').textContent, 'Unbekannte oder abgelaufene Zugangsnummer.');
  assert.equal(FakeSocket.last, sockets, 'no socket for a refused request');
});

test('notices can be closed, and the strip keeps the newest 50', () => {
  const list = el('notices');
  const socket = FakeSocket.last;
  socket.receive({ t: 'info', text: 'Erster Hinweis' });
  socket.receive({ t: 'info', text: 'Zweiter Hinweis' });
  assert.match(list.items[0], /Zweiter Hinweis$/);
  const [words, close] = list.children[0].children;
  assert.equal(close.title, 'Hinweis schließen');
  assert.match(words.textContent, /^\d{2}:\d{2}:\d{2} Zweiter Hinweis$/);
  const count = list.children.length;
  close.fire('click');
  assert.equal(list.children.length, count - 1);
  assert.match(list.items[0], /Erster Hinweis$/);
  for (let i = 0; i < 60; i++) socket.receive({ t: 'info', text: `Hinweis ${i}` });
  assert.equal(list.children.length, 50);
  assert.match(list.items[0], /Hinweis 59$/);
  assert.match(list.items[49], /Hinweis 10$/);
});
