// Control messages: one JSON object per WebSocket text message.

// Parses one incoming message. Keys are lower-cased so that senders may
// vary the letter case of member names. Throws on anything that is not a
// JSON object with a text "type".
export function parseControl(raw) {
  const value = JSON.parse(raw.toString());
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error('message is not a JSON object');
  }
  const msg = {};
  for (const [key, v] of Object.entries(value)) msg[key.toLowerCase()] = v;
  if (typeof msg.type !== 'string' || msg.type === '') {
    throw new Error('message has no type');
  }
  return msg;
}

// Serialises an outgoing message, leaving out members with empty values
// (empty text, false, zero, empty list) except "type".
export function formatControl(msg) {
  const out = {};
  for (const [key, v] of Object.entries(msg)) {
    if (key !== 'type' && isEmpty(v)) continue;
    out[key] = v;
  }
  return JSON.stringify(out) + '\n';
}

function isEmpty(v) {
  return v === undefined || v === null || v === '' || v === false || v === 0 ||
    (Array.isArray(v) && v.length === 0);
}
