// Pieces of the viewer's file transfers that do not need a page: the binary
// file-chunk frame and the pacing of uploads against the agent's
// acknowledgements. Loaded by viewer.js and by the tests.

import { FILE_CHUNK } from './protocol.js';

export { FILE_CHUNK };
// Data bytes in one chunk the viewer sends.
export const UPLOAD_CHUNK = 48 * 1024;
// Bytes the viewer lets go out beyond the agent's last acknowledgement.
export const UPLOAD_WINDOW = 1024 * 1024;
// Most bytes of clipboard text either side accepts.
export const MAX_CLIP_BYTES = 1048576;
// Most bytes of one message on the session socket (the agent's and the
// server's read limit).
export const MAX_SESSION_MESSAGE = 4 * 1024 * 1024;

// clipTextProblem says why a clipboard text cannot be sent, or '' when it
// can: the limit holds for the text itself, and escaped for JSON (control
// characters take six bytes each) its message must still be readable.
export function clipTextProblem(text) {
  if (utf8Length(text) > MAX_CLIP_BYTES) return 'Der Text ist für die Zwischenablage zu lang (höchstens 1 MiB).';
  if (utf8Length(JSON.stringify({ t: 'clip', text })) > MAX_SESSION_MESSAGE) {
    return 'Der Text enthält zu viele Steuerzeichen für die Zwischenablage.';
  }
  return '';
}

// downloadOutcome compares a finished download ("fend") with what was
// announced ("fput") and received: 'complete', 'incomplete' (bytes went
// missing on the way) or 'changed' (the file changed while it was read, so
// the bytes are no consistent copy of it).
export function downloadOutcome({ announced, ended, received }) {
  const end = Number.isFinite(ended) ? ended : 0;
  if (end !== received) return 'incomplete';
  if (end !== announced) return 'changed';
  return 'complete';
}

// A chunk frame: byte 0 is 3, bytes 1–4 the transfer id big-endian, then the data.
export function encodeChunk(id, data) {
  const frame = new Uint8Array(5 + data.byteLength);
  frame[0] = FILE_CHUNK;
  new DataView(frame.buffer).setUint32(1, id >>> 0);
  frame.set(data instanceof Uint8Array ? data : new Uint8Array(data), 5);
  return frame;
}

// Reads a chunk frame (a Uint8Array): { id, data } with data a view into the
// frame, or null when it is no chunk frame.
export function decodeChunk(bytes) {
  if (bytes.length < 5 || bytes[0] !== FILE_CHUNK) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { id: view.getUint32(1), data: bytes.subarray(5) };
}

// Which part of an upload goes next. next() gives { offset, length } while
// the window allows and data is left, null otherwise; ack(size) records the
// agent's count of bytes received. An empty file has no chunks.
export class UploadPacer {
  constructor(size, { chunk = UPLOAD_CHUNK, window = UPLOAD_WINDOW } = {}) {
    this.size = size;
    this.chunk = chunk;
    this.window = window;
    this.sent = 0;
    this.acked = 0;
  }

  next() {
    if (this.sent >= this.size || this.sent - this.acked >= this.window) return null;
    const length = Math.min(this.chunk, this.size - this.sent, this.window - (this.sent - this.acked));
    const part = { offset: this.sent, length };
    this.sent += length;
    return part;
  }

  ack(size) {
    if (Number.isFinite(size)) this.acked = Math.max(this.acked, Math.min(size, this.sent));
  }

  // Every byte has gone out.
  get finished() { return this.sent >= this.size; }

  // Waiting for an acknowledgement is what lets more go out.
  get blocked() { return !this.finished && this.sent - this.acked >= this.window; }
}

// A byte count for people: "512 B", "3,0 MiB".
export function sizeLabel(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return '–';
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toLocaleString('de-DE', { minimumFractionDigits: 1, maximumFractionDigits: 1 })} ${units[u]}`;
}

// The bytes of text in UTF-8.
export function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}
