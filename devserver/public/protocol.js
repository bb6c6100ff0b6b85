// Pieces of the viewer that do not need a page: reading the session's binary
// messages, painting tile frames in order, and turning wheel and pointer
// events into session messages. Loaded by viewer.js and by the tests.

export const TILE_JPEG = 1;
export const FRAME_END = 2;
export const FILE_CHUNK = 3;
export const TILE_PNG = 4;
export const VIDEO_FRAGMENT = 5;
export const TILE_STREAM = 6;
export const COPY = 7;
export const VIDEO_AREA = 8;

// What this viewer decodes beyond the plain tile stream, announced to the
// agent in "decode" after the first hello: "rects", tiles of any size
// (changed rectangles exact to their pixels); "zstream", palette tiles of
// type 6 through one deflate stream (StreamInflater); "copy", copies within
// the picture (type 7: a region that scrolled); "varea", video pictures
// drawn only inside the rectangles of the video-area frame (type 8) before
// them, the still picture settling from tiles.
export const DECODES = { rects: true, zstream: true, copy: true, varea: true };
const STREAM_HEADER = 14;

const TILE_HEADER = 13;
const VIDEO_HEADER = 6;
const IMAGE_TYPES = { [TILE_JPEG]: 'image/jpeg', [TILE_PNG]: 'image/png' };

// rectAt reads the rectangle and frame size at bytes 1–12 of a tile or copy.
function rectAt(view) {
  return {
    x: view.getUint16(1),
    y: view.getUint16(3),
    w: view.getUint16(5),
    h: view.getUint16(7),
    frameW: view.getUint16(9),
    frameH: view.getUint16(11),
  };
}

// Reads one binary message (a Uint8Array). Tiles give their rectangle, the
// frame size and the image file; a frame end gives its sequence number; a
// video fragment its flags, sequence number and piece of the H.264 stream.
// Returns null for a message too short for its type.
export function parseBinary(bytes) {
  if (bytes.length === 0) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const type = bytes[0];
  if (type === TILE_JPEG || type === TILE_PNG) {
    if (bytes.length < TILE_HEADER) return null;
    return {
      type,
      ...rectAt(view),
      mime: IMAGE_TYPES[type],
      image: bytes.subarray(TILE_HEADER),
    };
  }
  if (type === TILE_STREAM) {
    if (bytes.length < STREAM_HEADER) return null;
    return {
      type,
      ...rectAt(view),
      gen: bytes[13],
      data: bytes.subarray(STREAM_HEADER),
    };
  }
  if (type === COPY) {
    if (bytes.length < 15) return null;
    return {
      type,
      ...rectAt(view),
      sy: view.getUint16(13),
    };
  }
  if (type === VIDEO_AREA) {
    if (bytes.length < 3) return null;
    const n = view.getUint16(1);
    if (bytes.length < 3 + 8 * n) return null;
    const rects = [];
    for (let i = 0, at = 3; i < n; i++, at += 8) {
      rects.push({ x: view.getUint16(at), y: view.getUint16(at + 2), w: view.getUint16(at + 4), h: view.getUint16(at + 6) });
    }
    return { type, rects };
  }
  if (type === FRAME_END) {
    if (bytes.length < 5) return null;
    return { type, seq: view.getUint32(1) };
  }
  if (type === VIDEO_FRAGMENT) {
    if (bytes.length < VIDEO_HEADER) return null;
    const flags = bytes[1];
    return { type, key: (flags & 1) !== 0, last: (flags & 2) !== 0, seq: view.getUint32(2), data: bytes.subarray(VIDEO_HEADER) };
  }
  return { type };
}

// Decodes the palette tiles of type 6: one inflater (the browser's
// DecompressionStream) over the tiles of one stream generation, fed in
// arrival order. Each tile's data is flushed by the agent, so its pixels
// come out whole: the colour count − 1, the colours as R, G, B, then PNG
// scanlines (filter byte 0, indices at 1, 2, 4 or 8 bits). take returns a
// promise of { rgba, w, h }; a new generation starts a new inflater.
export class StreamInflater {
  constructor() {
    this.stream = null; // { gen, writer, reader, buf }
    this.chain = Promise.resolve();
  }

  take(tile) {
    if (!this.stream || tile.gen !== this.stream.gen) {
      const old = this.stream;
      if (old) {
        // The old stream's tiles still being read come out first; only then
        // is it let go (closing an unfinished deflate stream fails what it
        // still holds).
        this.chain = this.chain.then(() => {
          old.reader.cancel().catch(() => {});
          old.writer.abort().catch(() => {});
        });
      }
      const ds = new DecompressionStream('deflate');
      this.stream = { gen: tile.gen, writer: ds.writable.getWriter(), reader: ds.readable.getReader(), buf: new Uint8Array(0) };
    }
    const stream = this.stream;
    stream.writer.write(tile.data).catch(() => {}); // a broken stream fails its reads
    const result = this.chain.then(() => pixels(stream, tile.w, tile.h));
    this.chain = result.catch(() => {});
    return result;
  }
}

async function streamBytes(stream, n) {
  while (stream.buf.length < n) {
    const { value, done } = await stream.reader.read();
    if (done) throw new Error('stream ended');
    const joined = new Uint8Array(stream.buf.length + value.length);
    joined.set(stream.buf);
    joined.set(value, stream.buf.length);
    stream.buf = joined;
  }
  const out = stream.buf.subarray(0, n);
  stream.buf = stream.buf.subarray(n);
  return out;
}

async function pixels(stream, w, h) {
  const colours = (await streamBytes(stream, 1))[0] + 1;
  const palette = await streamBytes(stream, 3 * colours);
  const depth = colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
  const rowBytes = 1 + Math.ceil((w * depth) / 8);
  const rows = await streamBytes(stream, rowBytes * h);
  const rgba = new Uint8ClampedArray(w * h * 4);
  const mask = (1 << depth) - 1;
  for (let y = 0, o = 0; y < h; y++) {
    const row = y * rowBytes + 1;
    for (let x = 0; x < w; x++, o += 4) {
      const bit = x * depth;
      const i = 3 * ((rows[row + (bit >> 3)] >> (8 - depth - (bit & 7))) & mask);
      rgba[o] = palette[i];
      rgba[o + 1] = palette[i + 1];
      rgba[o + 2] = palette[i + 2];
      rgba[o + 3] = 255;
    }
  }
  return { rgba, w, h };
}

// Joins the fragments of one video access unit. push takes a parsed
// fragment and returns { seq, key, data } once its last fragment is there;
// a fragment of another access unit drops an unfinished one.
export class VideoAssembler {
  constructor() {
    this.reset();
  }

  reset() {
    this.seq = null;
    this.parts = [];
  }

  push(fragment) {
    if (this.seq !== fragment.seq) {
      this.seq = fragment.seq;
      this.parts = [];
    }
    this.parts.push(fragment.data);
    if (!fragment.last) return null;
    const size = this.parts.reduce((n, p) => n + p.length, 0);
    const data = new Uint8Array(size);
    let at = 0;
    for (const p of this.parts) {
      data.set(p, at);
      at += p.length;
    }
    this.reset();
    return { seq: fragment.seq, key: fragment.key, data };
  }
}

// drawVideoPicture draws a decoded video picture on a 2D context, only
// inside rects (all of it when rects is null).
export function drawVideoPicture(context, picture, rects) {
  if (!rects) {
    context.drawImage(picture, 0, 0);
    return;
  }
  context.save();
  context.beginPath();
  for (const r of rects) context.rect(r.x, r.y, r.w, r.h);
  context.clip();
  context.drawImage(picture, 0, 0);
  context.restore();
}

// Paints tile frames in the order they arrived although decoding is
// asynchronous: every tile starts decoding at once, and drawing runs along
// one promise chain. A frame end is acknowledged only after every tile
// before it has been drawn (or failed to decode).
//
//   decode(imageBytes, mime) -> Promise of a picture
//   resize(width, height)    the frame size changed; called before drawing
//   draw(picture, x, y)
//   ack(seq, buildMs)        buildMs: milliseconds from the frame's first
//                            tile to now, null for a frame without tiles
//   now()                    a clock in milliseconds (performance.now)
//   picture(rgba, w, h)      -> Promise of a picture of decoded pixels
//   copy(x, sy, w, h, y)     copies the w×h rows at x, sy of the picture to x, y
export class StreamPainter {
  constructor({
    decode, resize, draw, ack, copy = () => {}, now = () => performance.now(),
    picture = (rgba, w, h) => createImageBitmap(new ImageData(rgba, w, h)),
  }) {
    this.decode = decode;
    this.picture = picture;
    this.copy = copy;
    this.inflater = new StreamInflater();
    this.now = now;
    this.frameStart = null;
    this.resize = resize;
    this.draw = draw;
    this.ack = ack;
    this.width = 0;
    this.height = 0;
    this.chain = Promise.resolve();
    this.counters = { tiles: 0, frames: 0, acks: 0, decodeErrors: 0, ignored: 0, copies: 0 };
  }

  push(bytes) {
    const msg = parseBinary(bytes);
    if (msg && (msg.type === TILE_JPEG || msg.type === TILE_PNG || msg.type === TILE_STREAM)) {
      this.pushTile(msg);
    } else if (msg && msg.type === COPY) {
      this.frameStart ??= this.now();
      // In its turn: after the tiles before it are drawn, before those after.
      this.then(() => {
        if (msg.frameW !== this.width || msg.frameH !== this.height) return; // not the picture it was meant for
        this.copy(msg.x, msg.sy, msg.w, msg.h, msg.y);
        this.counters.copies++;
      });
    } else if (msg && msg.type === FRAME_END) {
      this.counters.frames++;
      const start = this.frameStart;
      this.frameStart = null;
      this.then(() => {
        this.ack(msg.seq, start === null ? null : this.now() - start);
        this.counters.acks++;
      });
    } else {
      this.counters.ignored++;
    }
  }

  pushTile(tile) {
    this.frameStart ??= this.now();
    let decoded;
    try {
      decoded = tile.type === TILE_STREAM
        ? this.inflater.take(tile).then(({ rgba, w, h }) => this.picture(rgba, w, h))
        : Promise.resolve(this.decode(tile.image, tile.mime));
    } catch (err) {
      decoded = Promise.reject(err);
    }
    decoded.catch(() => {}); // handled in its turn on the chain
    this.then(async () => {
      let picture;
      try {
        picture = await decoded;
      } catch {
        this.counters.decodeErrors++;
        return;
      }
      if (tile.frameW !== this.width || tile.frameH !== this.height) {
        this.width = tile.frameW;
        this.height = tile.frameH;
        this.resize(this.width, this.height);
      }
      this.draw(picture, tile.x, tile.y);
      this.counters.tiles++;
    });
  }

  // Appends a step to the chain; a failing step does not stop later ones.
  then(step) {
    this.chain = this.chain.then(step).catch((err) => {
      console.error('viewer: drawing step failed', err);
    });
  }

  // Resolves once everything pushed so far has been drawn or acknowledged.
  idle() {
    return this.chain;
  }
}

// Wheel deltas are sent in notches of 120. dy > 0 turns the wheel away from
// the user (scrolls up), dx > 0 scrolls right. Pixel deltas count 100 pixels
// a notch, line deltas 3 lines, page deltas one page; fractions of a unit
// are kept for the next event, so slow touchpad scrolling is not lost.
const WHEEL_UNITS = [1.2, 40, 120]; // by deltaMode: pixel, line, page

export function createWheelTranslator() {
  let restX = 0;
  let restY = 0;
  return (event) => {
    const unit = WHEEL_UNITS[event.deltaMode] ?? WHEEL_UNITS[0];
    restX += event.deltaX * unit;
    restY += -event.deltaY * unit;
    const dx = Math.trunc(restX);
    const dy = Math.trunc(restY);
    restX -= dx;
    restY -= dy;
    if (dx === 0 && dy === 0) return null;
    return { t: 'wh', dx, dy };
  };
}

// Pointer position as fractions 0…1 of the element's shown rectangle.
export function pointerMessage(clientX, clientY, rect) {
  const fraction = (v, start, size) => (size > 0 ? Math.min(1, Math.max(0, (v - start) / size)) : 0);
  return {
    t: 'mm',
    x: fraction(clientX, rect.left, rect.width),
    y: fraction(clientY, rect.top, rect.height),
  };
}

// The scale at which a frame of w×h fits into an area of areaW×areaH
// (larger or smaller), keeping its proportions; 1 while either is empty.
export function fitScale(w, h, areaW, areaH) {
  if (!(w > 0 && h > 0 && areaW > 0 && areaH > 0)) return 1;
  return Math.min(areaW / w, areaH / h);
}

// The monitor's entry in the choice: its number, its name when it says more
// than the number, its size.
export function monitorLabel(m, index) {
  const number = `Bildschirm ${index + 1}`;
  const name = typeof m.name === 'string' && m.name && m.name !== number ? ` – ${m.name}` : '';
  return `${number}${name} (${m.w}×${m.h}${m.primary ? ', Hauptbildschirm' : ''})`;
}

// Characters as key presses on a remote keyboard with a US layout: letters,
// digits, space, line breaks, tabs and the punctuation of that layout, with
// Shift where it needs it.
const UNSHIFTED = {
  ' ': 'Space', '\n': 'Enter', '\t': 'Tab', '-': 'Minus', '=': 'Equal', '[': 'BracketLeft',
  ']': 'BracketRight', '\\': 'Backslash', ';': 'Semicolon', "'": 'Quote', '`': 'Backquote',
  ',': 'Comma', '.': 'Period', '/': 'Slash',
};
const SHIFTED = {
  '!': 'Digit1', '@': 'Digit2', '#': 'Digit3', $: 'Digit4', '%': 'Digit5', '^': 'Digit6',
  '&': 'Digit7', '*': 'Digit8', '(': 'Digit9', ')': 'Digit0', _: 'Minus', '+': 'Equal',
  '{': 'BracketLeft', '}': 'BracketRight', '|': 'Backslash', ':': 'Semicolon', '"': 'Quote',
  '~': 'Backquote', '<': 'Comma', '>': 'Period', '?': 'Slash',
};

// The key of one character: { code, shift }, or null when the layout has none.
export function keyForChar(ch) {
  if (/^[a-z]$/.test(ch)) return { code: `Key${ch.toUpperCase()}`, shift: false };
  if (/^[A-Z]$/.test(ch)) return { code: `Key${ch}`, shift: true };
  if (/^[0-9]$/.test(ch)) return { code: `Digit${ch}`, shift: false };
  if (Object.hasOwn(UNSHIFTED, ch)) return { code: UNSHIFTED[ch], shift: false };
  if (Object.hasOwn(SHIFTED, ch)) return { code: SHIFTED[ch], shift: true };
  return null;
}

// The "k" messages that type the text, and the characters left out for want
// of a key. "\r\n" counts as one line break.
export function typeText(text) {
  const messages = [];
  const skipped = [];
  const press = (code, d) => messages.push({ t: 'k', code, d });
  for (const ch of text.replace(/\r\n?/g, '\n')) {
    const key = keyForChar(ch);
    if (!key) {
      skipped.push(ch);
      continue;
    }
    if (key.shift) press('ShiftLeft', true);
    press(key.code, true);
    press(key.code, false);
    if (key.shift) press('ShiftLeft', false);
  }
  return { messages, skipped };
}

// Whether a key event types a character: one printable character, without
// Ctrl, Alt or Meta (unless AltGr is what sets Ctrl and Alt, as on Windows).
export function isCharacterKey(event) {
  const key = event.key;
  if (typeof key !== 'string' || [...key].length !== 1) return false;
  const c = key.codePointAt(0);
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return false;
  if (event.metaKey) return false;
  const altGraph = typeof event.getModifierState === 'function' && event.getModifierState('AltGraph') === true;
  return !((event.ctrlKey || event.altKey) && !altGraph);
}

const MODIFIER_CODES = new Set([
  'ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight',
]);

// Routes the canvas's key events to session messages in one of two modes.
// "keys": every key goes as its position ("k"), as the device's layout reads
// it. "chars": a key that types a character sends that character ("type"),
// typed in the device's own layout; every other key goes as its position.
// Modifiers wait in "chars" mode until a key that is no character needs
// them (Ctrl+C, Shift+Arrow), so that Shift or AltGr never reach the device
// around a typed character; a modifier pressed and let go alone is sent as
// that tap.
export class KeyRouter {
  constructor(send) {
    this.send = send;
    this.mode = 'keys';
    this.sent = new Set(); // codes pressed on the device
    this.waiting = new Map(); // modifiers held back: code -> another key came meanwhile
    this.typed = new Set(); // codes whose press went as a character
  }

  setMode(mode) {
    this.release();
    this.mode = mode === 'chars' ? 'chars' : 'keys';
  }

  // Returns whether the event was taken (the page should not act on it).
  down(event) {
    const code = event.code;
    if (!code) return false;
    if (this.mode === 'keys') {
      this.press(code);
      return true;
    }
    if (event.isComposing || event.key === 'Dead' || event.key === 'Process') return false;
    if (MODIFIER_CODES.has(code)) {
      if (!this.sent.has(code) && !this.waiting.has(code)) this.waiting.set(code, false);
      return true;
    }
    for (const m of this.waiting.keys()) this.waiting.set(m, true);
    if (isCharacterKey(event)) {
      this.typed.add(code);
      this.send({ t: 'type', text: event.key });
      return true;
    }
    for (const m of this.waiting.keys()) {
      if (!this.sent.has(m)) this.press(m);
    }
    this.press(code);
    return true;
  }

  up(event) {
    const code = event.code;
    if (!code) return false;
    if (this.waiting.has(code)) {
      const used = this.waiting.get(code);
      this.waiting.delete(code);
      if (this.sent.has(code)) {
        this.lift(code);
      } else if (!used) {
        this.press(code);
        this.lift(code);
      }
      return true;
    }
    if (this.typed.delete(code)) return true;
    if (this.sent.has(code)) this.lift(code);
    return true;
  }

  // Lets go of everything pressed on the device.
  release(tell = true) {
    if (tell) for (const code of this.sent) this.send({ t: 'k', code, d: false });
    this.sent.clear();
    this.waiting.clear();
    this.typed.clear();
  }

  press(code) {
    this.sent.add(code);
    this.send({ t: 'k', code, d: true });
  }

  lift(code) {
    this.sent.delete(code);
    this.send({ t: 'k', code, d: false });
  }
}

// The figures of the live line, counted as they come and read once a second:
// frames drawn and acknowledged, the time from a frame's first tile to its
// acknowledgement (decoding and drawing in this browser), bytes received.
export class LiveStats {
  constructor(now) {
    this.since = now;
    this.frames = 0;
    this.buildMs = 0;
    this.built = 0;
    this.bytes = 0;
  }

  frame(buildMs) {
    this.frames++;
    if (buildMs !== null) {
      this.buildMs += buildMs;
      this.built++;
    }
  }

  received(bytes) { this.bytes += bytes; }

  // The figures since the last read; starts counting afresh.
  read(now) {
    const seconds = Math.max(now - this.since, 1) / 1000;
    const figures = {
      fps: this.frames / seconds,
      buildMs: this.built > 0 ? this.buildMs / this.built : null,
      kibps: this.bytes / 1024 / seconds,
    };
    Object.assign(this, { since: now, frames: 0, buildMs: 0, built: 0, bytes: 0 });
    return figures;
  }
}

export function liveLine({ fps, buildMs, kibps }, transport, rttMs = null) {
  const de = (v, digits) => v.toLocaleString('de-DE', { maximumFractionDigits: digits, minimumFractionDigits: digits });
  return [
    `${de(fps, 1)} Bilder/s`,
    `Rundlaufzeit ${rttMs === null ? '–' : `${de(rttMs, 0)} ms`}`,
    `Bildaufbau (Browser) ${buildMs === null ? '–' : `${de(buildMs, 0)} ms`}`,
    `${de(kibps, 1)} KiB/s empfangen`,
    transport === 'rtc' ? 'WebRTC' : 'WebSocket',
  ].join(' · ');
}

// The connection's health as the viewer sees it: the round trip of its
// probes ("ping", answered by the agent's "pong" at once), and whether the
// agent has gone quiet — nothing heard (no frame, no answer) for stallMs.
// An agent that never answered a probe cannot be told from a still screen,
// so it is never taken as stalled.
export class Health {
  constructor(now, stallMs = 3000) {
    this.stallMs = stallMs;
    this.heardAt = now;
    this.pending = new Map(); // probe number -> sent at
    this.seq = 0;
    this.rttMs = null;
    this.answers = 0;
  }

  // The next probe to send.
  ping(now) {
    const seq = ++this.seq;
    this.pending.set(seq, now);
    if (this.pending.size > 16) this.pending.delete(this.pending.keys().next().value);
    return { t: 'ping', seq };
  }

  // An answer: its round trip; older probes without answers are forgotten.
  pong(seq, now) {
    const at = this.pending.get(seq);
    if (at === undefined) return;
    for (const k of [...this.pending.keys()]) if (k <= seq) this.pending.delete(k);
    this.rttMs = now - at;
    this.answers++;
    this.heard(now);
  }

  heard(now) { this.heardAt = now; }

  stalled(now) { return this.answers > 0 && now - this.heardAt >= this.stallMs; }
}
