// Pieces of the viewer that do not need a page: reading the session's binary
// messages, painting tile frames in order, and turning wheel and pointer
// events into session messages. Loaded by viewer.js and by the tests.

export const TILE_JPEG = 1;
export const FRAME_END = 2;
export const FILE_CHUNK = 3;
export const TILE_PNG = 4;
export const VIDEO_FRAGMENT = 5;

const TILE_HEADER = 13;
const IMAGE_TYPES = { [TILE_JPEG]: 'image/jpeg', [TILE_PNG]: 'image/png' };

// Reads one binary message (a Uint8Array). Tiles give their rectangle, the
// frame size and the image file; a frame end gives its sequence number.
// Returns null for a message too short for its type.
export function parseBinary(bytes) {
  if (bytes.length === 0) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const type = bytes[0];
  if (type === TILE_JPEG || type === TILE_PNG) {
    if (bytes.length < TILE_HEADER) return null;
    return {
      type,
      x: view.getUint16(1),
      y: view.getUint16(3),
      w: view.getUint16(5),
      h: view.getUint16(7),
      frameW: view.getUint16(9),
      frameH: view.getUint16(11),
      mime: IMAGE_TYPES[type],
      image: bytes.subarray(TILE_HEADER),
    };
  }
  if (type === FRAME_END) {
    if (bytes.length < 5) return null;
    return { type, seq: view.getUint32(1) };
  }
  return { type };
}

// Paints tile frames in the order they arrived although decoding is
// asynchronous: every tile starts decoding at once, and drawing runs along
// one promise chain. A frame end is acknowledged only after every tile
// before it has been drawn (or failed to decode).
//
//   decode(imageBytes, mime) -> Promise of a picture
//   resize(width, height)    the frame size changed; called before drawing
//   draw(picture, x, y)
//   ack(seq)
export class StreamPainter {
  constructor({ decode, resize, draw, ack }) {
    this.decode = decode;
    this.resize = resize;
    this.draw = draw;
    this.ack = ack;
    this.width = 0;
    this.height = 0;
    this.chain = Promise.resolve();
    this.counters = { tiles: 0, frames: 0, acks: 0, decodeErrors: 0, ignored: 0 };
  }

  push(bytes) {
    const msg = parseBinary(bytes);
    if (msg && (msg.type === TILE_JPEG || msg.type === TILE_PNG)) {
      this.pushTile(msg);
    } else if (msg && msg.type === FRAME_END) {
      this.counters.frames++;
      this.then(() => {
        this.ack(msg.seq);
        this.counters.acks++;
      });
    } else {
      this.counters.ignored++;
    }
  }

  pushTile(tile) {
    let decoded;
    try {
      decoded = Promise.resolve(this.decode(tile.image, tile.mime));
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
