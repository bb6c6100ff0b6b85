// Technician viewer: asks for a session by access number, shows the remote
// screen fitted to the window (or 1:1, or in full screen), sends keyboard and
// mouse input, typed text and special keys, shows a live line of the stream,
// offers a side panel for files and clipboard text, and moves the session
// onto a WebRTC data channel when the agent offers it. Where the agent and
// the browser can (WebCodecs), the screen comes as H.264 video instead of
// tiles; otherwise, or when decoding fails, it stays with tiles.
//
// window.qmViewer exposes the canvas, the state and the counters for
// automated browser tests.

import {
  DECODES, FILE_CHUNK, Health, KeyRouter, LiveStats, StreamPainter, VIDEO_AREA, VIDEO_FRAGMENT, VideoAssembler, drawVideoPicture, createWheelTranslator, parseBinary, fitScale, liveLine, monitorLabel, pointerMessage,
  typeText,
} from './protocol.js';
import { createFilePanel } from './viewer-files.js';

const $ = (id) => document.getElementById(id);
const canvas = $('screen');
const context = canvas.getContext('2d');
const viewport = $('viewport');

const MODE_LABELS = { quicksupport: 'Schnellhilfe', host: 'Host' };
const CAP_LABELS = {
  files: 'Dateien', clipboard: 'Zwischenablage', webrtc: 'WebRTC', cad: 'Strg+Alt+Entf',
  dragExport: 'Ziehen aus dem Gerät', h264: 'H.264', record: 'Aufzeichnung',
};
const REFUSALS = {
  '': 'Abgelehnt: Der Kunde hat die Sitzung nicht zugelassen.',
  busy: 'Besetzt: Am Gerät laufen bereits zu viele Sitzungen.',
  timeout: 'Keine Antwort: Der Kunde hat die Anfrage nicht rechtzeitig beantwortet.',
  host_auth_invalid: 'Abgelehnt: Das Host-Passwort ist falsch.',
  host_auth_limited: 'Abgelehnt: Zu viele Fehlversuche, bitte später erneut versuchen.',
  host_auth_not_configured: 'Abgelehnt: Am Gerät ist kein Host-Passwort eingerichtet.',
  host_auth_unavailable: 'Abgelehnt: Die Host-Anmeldung ist derzeit nicht möglich.',
};
const MAX_EARLY_CANDIDATES = 100;
// How long the agent asks the customer (its consent question's limit).
const CONSENT_SECONDS = 60;
// The session's controls, disabled whenever no session runs.
const CONTROL_IDS = [
  'monitor', 'view', 'quality', 'refresh', 'use-h264', 'special-keys', 'keyboard-mode', 'type-text', 'type-button',
  'files-button', 'clip-button', 'disconnect', 'view-only', 'record',
];

const state = {
  phase: 'idle', // idle, requesting, waiting, accepted, connected, refused, failed, cancelled, ended
  endedBy: '', // how the last session ended: user (Trennen, Abbrechen), agent ("bye"), drop
  sid: '',
  transport: 'ws', // ws or rtc: where our messages go
  rtc: '', // the peer connection's state
  quality: 90,
  monitor: 0,
  view: 'fit', // shrink (Einpassen), fit (Fenster füllen), actual (1:1) or full (full screen, filled)
  viewBeforeFull: 'fit',
};

let live = new LiveStats(performance.now());
let liveFigures = null; // the last second's, shown with the transport
let liveTimer = null;
// Probes and the stall marker; the stall time can be shortened for tests.
let health = new Health(performance.now());
let healthTimer = null;
let healthTicks = 0;
const STALL_MS = 3000;

const painter = new StreamPainter({
  decode: (bytes, type) => createImageBitmap(new Blob([bytes], { type })),
  resize: (w, h) => {
    canvas.width = w;
    canvas.height = h;
    layout();
  },
  draw: (picture, x, y) => { context.drawImage(picture, x, y); picture.close(); },
  copy: (x, sy, w, h, y) => context.drawImage(canvas, x, sy, w, h, x, y, w, h),
  ack: (seq, buildMs) => {
    send({ t: 'fa', seq });
    live.frame(buildMs);
  },
});

const viewer = {
  canvas,
  state,
  counters: painter.counters,
  messages: { received: 0, sent: 0 },
  hello: null, // the session's first hello
  info: null, // the last "info" text
  infos: [],
  stream: null, // the last "stream" settings
  bye: null, // the text of the agent's "bye"
  features: {}, // the agent's "features" (beyond the hello's capabilities)
  typeMisses: [], // the "type-miss" answers
  send,
  idle: () => painter.idle(),
  live: '', // the last live line
  // H.264: supported is the browser's answer (null until asked); units and
  // keyUnits count access units received, decoded the pictures drawn.
  video: { supported: null, units: 0, keyUnits: 0, decoded: 0, errors: 0 },
};
window.qmViewer = viewer;

let ws = null;
let pc = null;
let channel = null;
let agentActive = false; // the agent reported "rtc-active"
let remoteSet = false;
let earlyCandidates = [];
let iceServers = [];
let leaveTimer = null;
let consentTimer = null;
let consentUntil = 0; // when the agent stops asking (performance.now() time)

// --- Connecting --------------------------------------------------------

const params = new URLSearchParams(location.search);
if (params.has('code')) $('code').value = params.get('code');
if (params.has('name')) $('technician').value = params.get('name');
// ?host=<id>: an unattended session with the host password instead of an
// access number.
const hostId = params.get('host') ?? '';
if (hostId) {
  $('code-label').hidden = true;
  $('code').required = false;
  $('host-password-label').hidden = false;
  $('host-password').required = true;
}

// The host password of the running session, kept only so that a session
// whose connection dropped can be requested again ("Erneut verbinden"); gone
// when a session ends any other way.
let hostPassword = '';

$('connect').addEventListener('submit', (event) => {
  event.preventDefault();
  if (hostId) {
    hostPassword = $('host-password').value;
    $('host-password').value = '';
  }
  requestSession();
});

// "Erneut verbinden" after a dropped connection: a host again with its
// password, quick support as a new request (the customer is asked again).
$('reconnect').addEventListener('click', () => {
  if (state.phase !== 'ended' || state.endedBy !== 'drop') return;
  requestSession();
});

async function requestSession() {
  if (ws || state.phase === 'requesting') return;
  state.endedBy = '';
  Object.assign(viewer, { hello: null, info: null, infos: [], stream: null, bye: null, features: {}, typeMisses: [] });
  showFeatures();
  painter.width = painter.height = 0;
  setPhase('requesting', 'Sitzung wird angefragt …');
  let res;
  const request = hostId
    ? ['/api/hosts/session', { host: hostId, password: hostPassword, technician: $('technician').value }]
    : ['/api/sessions', { code: $('code').value, technician: $('technician').value }];
  try {
    res = await fetch(request[0], {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(request[1]),
    });
  } catch {
    setPhase('failed', 'Der Server ist nicht erreichbar.', true);
    return;
  }
  const answer = await res.json().catch(() => ({}));
  if (!res.ok || typeof answer.sid !== 'string') {
    setPhase('failed', answer.error || `Die Anfrage ist fehlgeschlagen (HTTP ${res.status}).`, true);
    return;
  }
  if (state.phase !== 'requesting') return; // cancelled meanwhile
  state.sid = answer.sid;
  iceServers = answer.ice ?? [];
  openSocket(answer.sid, answer.token);
}

// "Abbrechen" withdraws a request that waits for the customer or the
// device: the server tells the agent ("cancel") when the viewer's socket
// closes.
$('cancel').addEventListener('click', () => {
  if (!['requesting', 'waiting', 'accepted'].includes(state.phase)) return;
  state.endedBy = 'user';
  setPhase('cancelled', 'Anfrage abgebrochen.');
  const socket = ws;
  ws = null;
  socket?.close(1000, 'viewer cancelled');
  $('connect-button').disabled = false;
});

// The countdown of the customer's consent question.
function showCountdown(now = performance.now()) {
  const waiting = state.phase === 'waiting' && !hostId;
  $('countdown').hidden = !waiting;
  if (!waiting) {
    clearInterval(consentTimer);
    consentTimer = null;
    return;
  }
  const left = Math.max(0, Math.ceil((consentUntil - now) / 1000));
  $('countdown').textContent = left > 0 ? `noch ${left} s` : 'Zeit abgelaufen, warte auf das Gerät …';
}
viewer.showCountdown = showCountdown;
viewer.notice = (text) => notice(text); // for tests

function openSocket(sid, token) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const query = `sid=${encodeURIComponent(sid)}&token=${encodeURIComponent(token)}`;
  ws = new WebSocket(`${scheme}://${location.host}/ws/viewer?${query}`);
  ws.binaryType = 'arraybuffer';
  $('connect-button').disabled = true;
  ws.onmessage = (event) => receive(event.data);
  const socket = ws;
  ws.onclose = () => { if (ws === socket) ended(); };
}

function ended() {
  ws = null;
  if (!state.endedBy) state.endedBy = viewer.bye !== null ? 'agent' : 'drop';
  clearTimeout(leaveTimer);
  clearInterval(liveTimer);
  liveTimer = null;
  clearInterval(healthTimer);
  healthTimer = null;
  showStalled(false);
  closeRtc();
  releaseInput(false);
  files.reset();
  player.close();
  recording.stop(false);
  $('connect-button').disabled = false;
  if (state.phase === 'refused' || state.phase === 'failed') return;
  if (state.phase === 'requesting') {
    setPhase('failed', 'Die Verbindung zum Server ist fehlgeschlagen.', true);
    return;
  }
  if (state.endedBy === 'drop') {
    setPhase('ended', 'Die Verbindung zum Gerät ist abgebrochen.', true);
    return;
  }
  setPhase('ended', viewer.bye ? `Sitzung beendet: ${viewer.bye}` : 'Sitzung beendet.');
}

function setPhase(phase, text, error = false) {
  const before = state.phase;
  state.phase = phase;
  const dropped = phase === 'ended' && state.endedBy === 'drop';
  if (['refused', 'failed', 'cancelled', 'ended'].includes(phase) && !dropped) hostPassword = '';
  $('reconnect').hidden = !dropped;
  $('status').textContent = text;
  $('status').classList.toggle('error', error);
  $('session').hidden = !['connected', 'ended'].includes(phase) || !viewer.hello;
  $('connect').hidden = phase === 'connected' && Boolean(viewer.hello);
  $('live').hidden = $('session').hidden || phase !== 'connected';
  $('cancel').hidden = !['requesting', 'waiting', 'accepted'].includes(phase);
  // After the end the last picture stays, greyed, and nothing can be used.
  $('session').classList.toggle('ended', phase === 'ended');
  const usable = phase === 'connected' && Boolean(viewer.hello);
  for (const id of CONTROL_IDS) $(id).disabled = !usable;
  if (phase === 'waiting' && before !== 'waiting') {
    consentUntil = performance.now() + CONSENT_SECONDS * 1000;
    clearInterval(consentTimer);
    consentTimer = setInterval(showCountdown, 1000);
  }
  showCountdown();
  layout();
}

// --- Receiving ---------------------------------------------------------

function receive(data) {
  live.received(typeof data === 'string' ? data.length : data.byteLength);
  health.heard(performance.now());
  if (typeof data !== 'string') {
    const bytes = new Uint8Array(data);
    if (bytes[0] === FILE_CHUNK) files.chunk(bytes);
    else if (bytes[0] === VIDEO_FRAGMENT || bytes[0] === VIDEO_AREA) player.push(bytes);
    else painter.push(bytes);
    return;
  }
  let msg;
  try {
    msg = JSON.parse(data);
  } catch {
    return;
  }
  if (msg === null || typeof msg !== 'object' || typeof msg.t !== 'string') return;
  viewer.messages.received++;
  if (Object.hasOwn(handlers, msg.t)) handlers[msg.t](msg);
}

const handlers = {
  relay: (msg) => {
    switch (msg.state) {
      case 'waiting': setPhase('waiting', 'Warte auf die Zustimmung des Kunden …'); break;
      case 'accepted': setPhase('accepted', 'Angenommen, das Gerät verbindet sich …'); break;
      case 'connected': setPhase('connected', 'Verbunden, warte auf das Gerät …'); break;
      case 'refused': {
        const message = typeof msg.message === 'string' ? msg.message : '';
        setPhase('refused', Object.hasOwn(REFUSALS, message) ? REFUSALS[message] : `Abgelehnt: ${message}`, true);
        break;
      }
      case 'failed': setPhase('failed', msg.text || 'Die Sitzung ist fehlgeschlagen.', true); break;
    }
  },
  hello: (msg) => {
    const first = !viewer.hello;
    if (first) viewer.hello = msg;
    showHello(msg);
    if (Number.isInteger(msg.i)) selectMonitor(msg.i);
    if (first) {
      setPhase('connected', `Verbunden mit ${msg.hostname || 'dem Gerät'}.`);
      canvas.focus({ preventScroll: true });
      startLive();
      send({ t: 'decode', caps: { ...DECODES } }); // an agent that does not know it ignores it
      if (msg.caps?.webrtc && $('use-rtc').checked) startRtc().catch((err) => notice(`WebRTC: ${err.message}`));
      if ($('use-h264').checked) chooseCodec();
    }
  },
  stream: (msg) => {
    viewer.stream = msg;
    if (msg.codec !== 'h264') {
      player.close();
      $('use-h264').checked = false;
    }
    const parts = [msg.codec === 'h264' ? 'Video (H.264)' : 'Einzelbilder'];
    if (msg.q) parts.push(`Qualität ${msg.q}`);
    if (msg.fps) parts.push(`${msg.fps} Bilder/s`);
    if (msg.kbps) parts.push(`${msg.kbps} kbit/s`);
    if (msg.w && msg.h) parts.push(`${msg.w}×${msg.h}`);
    $('stream').textContent = parts.join(', ');
  },
  info: (msg) => {
    viewer.info = String(msg.text ?? '');
    viewer.infos.push(viewer.info);
    notice(viewer.info);
  },
  bye: (msg) => {
    viewer.bye = String(msg.text ?? '');
    notice(viewer.bye ? `Sitzung beendet: ${viewer.bye}` : 'Sitzung beendet.');
  },
  lockscreen: (msg) => { $('lockscreen').hidden = msg.d !== true; },
  'rec-reply': (msg) => recording.reply(msg),
  pong: (msg) => {
    health.pong(msg.seq, performance.now());
  },
  features: (msg) => {
    viewer.features = msg.caps !== null && typeof msg.caps === 'object' ? msg.caps : {};
    showFeatures();
  },
  'type-miss': (msg) => {
    viewer.typeMisses.push(msg);
    const chars = [...String(msg.text ?? '')].map((c) => (c.trim() ? c : JSON.stringify(c)));
    notice(`Diese Zeichen konnten auf dem Gerät nicht getippt werden: ${chars.join(' ')}`);
  },
  'rtc-answer': (msg) => applyAnswer(msg.sdp),
  'rtc-ice': (msg) => addRemoteCandidate(msg.candidate),
  'rtc-active': () => {
    agentActive = true;
    updateTransport();
  },
};

// --- H.264 video ------------------------------------------------------

// Constrained baseline, level 5.1: the agent's encoder sends Annex-B with
// its parameter sets in front of each key frame.
const H264_CONFIG = { codec: 'avc1.42E033', optimizeForLatency: true };
const H264_UNSUPPORTED = 'Dieser Browser kann H.264 nicht dekodieren – es werden Einzelbilder übertragen.';

async function h264Supported() {
  if (viewer.video.supported !== null) return viewer.video.supported;
  let ok = false;
  try {
    ok = typeof VideoDecoder === 'function' && (await VideoDecoder.isConfigSupported(H264_CONFIG)).supported === true;
  } catch {
    ok = false;
  }
  viewer.video.supported = ok;
  return ok;
}

// The player decodes access units in order and draws each picture in its
// turn among the tiles (only inside the rectangles of the video-area frame
// before it, if one came); a picture is acknowledged once drawn. Until a
// key frame arrives, units are acknowledged without decoding.
const VIDEO_DRAW_WAIT_MS = 2000;
const player = {
  decoder: null,
  needKey: true,
  seqs: new Map(), // timestamp -> { seq, resolve } of a picture being decoded
  area: null, // the rectangles of the next picture
  assembler: new VideoAssembler(),

  push(bytes) {
    const fragment = parseBinary(bytes);
    if (!fragment) return;
    if (fragment.type === VIDEO_AREA) {
      this.area = fragment.rects;
      return;
    }
    const unit = this.assembler.push(fragment);
    if (!unit) return;
    const area = unit.key ? null : this.area;
    this.area = null;
    viewer.video.units++;
    if (unit.key) viewer.video.keyUnits++;
    if (!this.decoder) this.open();
    if (!this.decoder) return;
    if (this.needKey && !unit.key) {
      send({ t: 'fa', seq: unit.seq });
      return;
    }
    this.needKey = false;
    const timestamp = unit.seq * 1000;
    const ready = new Promise((resolve) => this.seqs.set(timestamp, { seq: unit.seq, resolve }));
    // A picture that does not come holds the tiles after it only so long.
    const late = new Promise((resolve) => setTimeout(() => {
      this.seqs.delete(timestamp);
      resolve(null);
    }, VIDEO_DRAW_WAIT_MS));
    painter.then(async () => {
      const frame = await Promise.race([ready, late]);
      if (frame) this.draw(frame, area, unit.seq);
    });
    try {
      this.decoder.decode(new EncodedVideoChunk({ type: unit.key ? 'key' : 'delta', timestamp, data: unit.data }));
    } catch (err) {
      this.fail(err);
    }
  },

  open() {
    try {
      this.decoder = new VideoDecoder({ output: (frame) => this.show(frame), error: (err) => this.fail(err) });
      this.decoder.configure(H264_CONFIG);
      this.needKey = true;
    } catch (err) {
      this.decoder = null;
      this.fail(err);
    }
  },

  show(frame) {
    const wait = this.seqs.get(frame.timestamp);
    this.seqs.delete(frame.timestamp);
    if (wait) wait.resolve(frame);
    else frame.close();
  },

  draw(frame, area, seq) {
    const w = frame.displayWidth;
    const h = frame.displayHeight;
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
      layout();
    }
    painter.width = w;
    painter.height = h;
    drawVideoPicture(context, frame, area);
    frame.close();
    viewer.video.decoded++;
    send({ t: 'fa', seq });
    live.frame(null);
  },

  // A decoding failure goes back to tiles.
  fail(err) {
    viewer.video.errors++;
    this.close();
    $('use-h264').checked = false;
    notice(`H.264 lässt sich nicht dekodieren (${err?.message ?? err}) – es werden Einzelbilder übertragen.`);
    send({ t: 'codec', codec: 'tiles' });
  },

  close() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    for (const wait of this.seqs.values()) wait.resolve(null);
    this.seqs.clear();
    this.area = null;
    this.assembler.reset();
  },
};

async function chooseCodec() {
  if (!$('use-h264').checked) {
    player.close();
    send({ t: 'codec', codec: 'tiles' });
    return;
  }
  if (viewer.hello?.caps?.h264 !== true) {
    $('use-h264').checked = false;
    notice('Das Gerät bietet kein H.264 an – es werden Einzelbilder übertragen.');
    return;
  }
  if (!(await h264Supported())) {
    $('use-h264').checked = false;
    notice(H264_UNSUPPORTED);
    return;
  }
  player.close();
  send({ t: 'codec', codec: 'h264' });
}

$('use-h264').addEventListener('change', () => { chooseCodec(); });

function showHello(msg) {
  $('hostname').textContent = msg.hostname || '–';
  $('user').textContent = msg.user || '–';
  $('mode').textContent = MODE_LABELS[msg.mode] ?? (msg.mode || '–');
  $('version').textContent = msg.version || '–';
  if (msg.caps) {
    const caps = Object.keys(CAP_LABELS).filter((k) => msg.caps[k] === true).map((k) => CAP_LABELS[k]);
    $('caps').textContent = caps.join(', ') || '–';
    // The menu says why it cannot send Ctrl+Alt+Del rather than just greying it.
    recording.offered = msg.caps.record === true;
    $('record').hidden = !recording.offered;
    $('cad').disabled = msg.caps.cad !== true;
    $('cad').textContent = msg.caps.cad === true ? 'Strg+Alt+Entf' : 'Strg+Alt+Entf (nur im Host-Modus)';
  }
  const monitors = Array.isArray(msg.monitors) ? msg.monitors : [];
  const select = $('monitor');
  // With one monitor there is nothing to choose: the bar keeps its room.
  select.hidden = monitors.length < 2;
  select.replaceChildren(...monitors.map((m, n) => {
    const index = Number.isInteger(m.i) ? m.i : n;
    return new Option(monitorLabel(m, index), String(index));
  }));
  selectMonitor(state.monitor);
}

function selectMonitor(i) {
  const select = $('monitor');
  if ([...select.options].some((o) => o.value === String(i))) {
    state.monitor = i;
    select.value = String(i);
  }
}

// Notices go to the strip below the picture, newest first. The strip keeps
// its height whether it holds notices or not, so the picture never moves;
// a notice wraps rather than being cut, the strip scrolls, and each one can
// be closed.
const MAX_NOTICES = 50;
function notice(text) {
  const item = document.createElement('li');
  const words = document.createElement('span');
  words.textContent = `${new Date().toLocaleTimeString('de-DE')} ${text}`;
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'close';
  close.textContent = '×';
  close.title = 'Hinweis schließen';
  close.addEventListener('click', () => item.remove());
  item.append(words, close);
  $('notices').prepend(item);
  const list = $('notices');
  while (list.children.length > MAX_NOTICES) list.children[list.children.length - 1].remove();
}

// --- Sending -----------------------------------------------------------

// Sends one message over the data channel once the agent uses it, otherwise
// over the WebSocket.
function send(msg) {
  const text = JSON.stringify(msg);
  if (state.transport === 'rtc' && channel?.readyState === 'open') {
    try {
      channel.send(text);
      viewer.messages.sent++;
      return;
    } catch {
      // fall back to the WebSocket below
    }
  }
  sendWS(msg, text);
}

// Sends a binary message the way send() sends text.
function sendBinary(bytes) {
  if (state.transport === 'rtc' && channel?.readyState === 'open') {
    try {
      channel.send(bytes);
      return;
    } catch {
      // fall back to the WebSocket below
    }
  }
  if (ws?.readyState === WebSocket.OPEN) ws.send(bytes);
}

function sendWS(msg, text = JSON.stringify(msg)) {
  if (ws?.readyState !== WebSocket.OPEN) return;
  ws.send(text);
  viewer.messages.sent++;
}

// --- WebRTC ------------------------------------------------------------

async function startRtc() {
  pc = new RTCPeerConnection({
    iceServers: iceServers.map((s) => ({ urls: s.urls, username: s.username, credential: s.credential })),
  });
  state.rtc = 'new';
  channel = pc.createDataChannel('ql', { ordered: true });
  channel.binaryType = 'arraybuffer';
  channel.onopen = updateTransport;
  channel.onclose = () => {
    agentActive = false;
    updateTransport();
  };
  channel.onmessage = (event) => receive(event.data);
  pc.onicecandidate = (event) => {
    const c = event.candidate;
    if (!c || !c.candidate) return;
    sendWS({
      t: 'rtc-ice',
      candidate: {
        candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex,
        usernameFragment: c.usernameFragment,
      },
    });
  };
  pc.onconnectionstatechange = () => {
    state.rtc = pc?.connectionState ?? 'closed';
    if (state.rtc === 'failed' || state.rtc === 'closed') agentActive = false;
    updateTransport();
  };
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  sendWS({ t: 'rtc-offer', sdp: pc.localDescription.sdp });
}

async function applyAnswer(sdp) {
  if (!pc || pc.signalingState !== 'have-local-offer' || typeof sdp !== 'string') return;
  try {
    await pc.setRemoteDescription({ type: 'answer', sdp });
  } catch (err) {
    notice(`WebRTC-Antwort unbrauchbar: ${err.message}`);
    return;
  }
  remoteSet = true;
  for (const c of earlyCandidates) pc.addIceCandidate(c).catch(() => {});
  earlyCandidates = [];
}

function addRemoteCandidate(candidate) {
  if (!pc || candidate === null || typeof candidate !== 'object') return;
  if (!remoteSet) {
    if (earlyCandidates.length < MAX_EARLY_CANDIDATES) earlyCandidates.push(candidate);
    return;
  }
  pc.addIceCandidate(candidate).catch(() => {});
}

function updateTransport() {
  const before = state.transport;
  state.transport = agentActive && channel?.readyState === 'open' ? 'rtc' : 'ws';
  if (before !== state.transport && state.phase === 'connected') {
    notice(state.transport === 'rtc' ? 'Verbindung: jetzt über den WebRTC-Datenkanal.' : 'Verbindung: jetzt über den WebSocket des Servers.');
  }
  $('transport').textContent = state.transport === 'rtc'
    ? 'WebRTC-Datenkanal'
    : `WebSocket${state.rtc && state.rtc !== 'connected' ? ` (WebRTC: ${state.rtc})` : ''}`;
  showLiveLine();
}

function closeRtc() {
  pc?.close();
  pc = null;
  channel = null;
  agentActive = false;
  remoteSet = false;
  earlyCandidates = [];
  state.rtc = '';
  updateTransport();
}

// --- Input -------------------------------------------------------------

const keys = new KeyRouter(send);
const heldButtons = new Set();
const wheel = createWheelTranslator();
const active = () => state.phase === 'connected';
// "Nur ansehen": no keyboard or mouse input goes to the device.
let viewOnly = false;
const steering = () => active() && !viewOnly;
viewer.keys = keys;

canvas.addEventListener('keydown', (event) => {
  if (!steering()) return;
  if (keys.down(event)) event.preventDefault();
});
canvas.addEventListener('keyup', (event) => {
  if (!steering()) return;
  if (keys.up(event)) event.preventDefault();
});
canvas.addEventListener('blur', () => releaseInput(true));

canvas.addEventListener('mousemove', (event) => {
  if (steering()) send(pointerMessage(event.clientX, event.clientY, canvas.getBoundingClientRect()));
});
canvas.addEventListener('mousedown', (event) => {
  // Focusing must not scroll: the press would land elsewhere than aimed.
  canvas.focus({ preventScroll: true });
  if (!steering() || event.button > 2) return;
  event.preventDefault();
  heldButtons.add(event.button);
  send({ t: 'mb', b: event.button, d: true });
});
// Released anywhere, so that a drag leaving the canvas does not keep the button down.
window.addEventListener('mouseup', (event) => {
  if (!heldButtons.delete(event.button) || !active()) return;
  send({ t: 'mb', b: event.button, d: false });
});
canvas.addEventListener('contextmenu', (event) => event.preventDefault());
canvas.addEventListener('wheel', (event) => {
  if (!steering()) return;
  event.preventDefault();
  const msg = wheel(event);
  if (msg) send(msg);
}, { passive: false });

// Lets go of everything held when the canvas loses the keyboard.
function releaseInput(tell) {
  keys.release(tell && active());
  if (tell && active()) {
    for (const b of heldButtons) send({ t: 'mb', b, d: false });
    for (const code of sticky) send({ t: 'k', code, d: false });
  }
  heldButtons.clear();
  sticky.clear();
  showSticky();
}

$('view-only').addEventListener('change', () => {
  releaseInput(true);
  viewOnly = $('view-only').checked;
  canvas.classList.toggle('view-only', viewOnly);
  canvas.focus({ preventScroll: true });
});

// "Zeichen" (characters in the device's own layout) where the agent can
// type them, the default there; "Tasten" (key positions) always.
const TYPE_TITLES = {
  chars: 'Der Text wird als Zeichen in der Tastaturbelegung des Geräts getippt.',
  keys: 'Der Text wird als Tastendrücke einer US-Tastatur gesendet.',
};
function showFeatures() {
  const typing = viewer.features.type === true;
  $('mode-chars').disabled = !typing;
  $('keyboard-mode').value = typing ? 'chars' : 'keys';
  keys.setMode($('keyboard-mode').value);
  $('type-form').title = TYPE_TITLES[typing ? 'chars' : 'keys'];
}
$('keyboard-mode').addEventListener('change', () => {
  keys.setMode($('keyboard-mode').value);
  canvas.focus({ preventScroll: true });
});

// --- Controls ----------------------------------------------------------

$('quality').addEventListener('input', () => { $('quality-value').textContent = $('quality').value; });
$('quality').addEventListener('change', () => {
  state.quality = Number($('quality').value);
  send({ t: 'quality', q: state.quality });
});
$('refresh').addEventListener('click', () => send({ t: 'quality', q: state.quality, d: true }));
$('monitor').addEventListener('change', () => {
  state.monitor = Number($('monitor').value);
  send({ t: 'monitor', i: state.monitor });
});
// The special keys: a key or a combination is pressed and let go at once
// (keys in order, released the other way round); a sticky modifier stays
// held on the device until it is chosen again (or the canvas loses the
// keyboard); Ctrl+Alt+Del is the agent's secure attention sequence.
const STICKY = { 'sticky:ControlLeft': 'Strg', 'sticky:AltLeft': 'Alt', 'sticky:ShiftLeft': 'Umschalt', 'sticky:MetaLeft': 'Win' };
const sticky = new Set(); // codes held by the menu
function showSticky() {
  for (const [value, name] of Object.entries(STICKY)) {
    const held = sticky.has(value.slice('sticky:'.length));
    $(value).textContent = held ? `${name} loslassen (gehalten)` : `${name} festhalten`;
  }
  viewer.sticky = [...sticky];
}
$('special-keys').addEventListener('change', () => {
  const key = $('special-keys').value;
  $('special-keys').value = '';
  canvas.focus({ preventScroll: true });
  if (!key || !steering()) return;
  if (key === 'cad') {
    send({ t: 'cad' });
    return;
  }
  if (key.startsWith('sticky:')) {
    const code = key.slice('sticky:'.length);
    const held = sticky.has(code);
    if (held) sticky.delete(code);
    else sticky.add(code);
    send({ t: 'k', code, d: !held });
    showSticky();
    return;
  }
  const codes = key.split('+');
  for (const code of codes) send({ t: 'k', code, d: true });
  for (const code of [...codes].reverse()) send({ t: 'k', code, d: false });
});

// Typed or pasted text goes out as characters where the agent types them,
// otherwise as key presses of a US layout.
let typeRequests = 0;
$('type-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const text = $('type-text').value;
  if (!text || !steering()) return;
  if (viewer.features.type === true) {
    send({ t: 'type', text, id: ++typeRequests });
    $('type-text').value = '';
    return;
  }
  const { messages, skipped } = typeText(text);
  for (const msg of messages) send(msg);
  $('type-text').value = '';
  if (skipped.length > 0) {
    const examples = [...new Set(skipped)].slice(0, 5).join(' ');
    notice(`${skipped.length} Zeichen ohne Taste auf dem Gerät übersprungen: ${examples}`);
  }
});
$('disconnect').addEventListener('click', () => {
  state.endedBy = 'user';
  send({ t: 'bye' });
  // The agent closes the session; if it does not, close from here.
  const socket = ws;
  leaveTimer = setTimeout(() => socket?.close(1000, 'viewer left'), 2000);
});

// --- Recording ---------------------------------------------------------
//
// "Aufnahme" asks the user on the device first ("rec-ask"); once agreed the
// canvas is recorded here (MediaRecorder on its stream), and stopping it
// offers the file and tells the agent ("rec-stop"). A refusal shows the
// agent's text.

const REC_FPS = 15;
const recording = {
  offered: false,
  state: 'idle', // idle, asking, recording
  recorder: null,
  parts: [],
  files: [], // for tests: { name, size, type }

  ask() {
    if (this.state !== 'idle' || !steering() || !this.offered) return;
    this.state = 'asking';
    send({ t: 'rec-ask' });
    this.show();
  },

  reply(msg) {
    if (this.state !== 'asking') return;
    if (msg.d !== true) {
      this.state = 'idle';
      notice(`Keine Aufnahme: ${typeof msg.text === 'string' && msg.text ? msg.text : 'Der Kunde hat nicht zugestimmt.'}`);
      this.show();
      return;
    }
    try {
      this.start();
    } catch (err) {
      this.state = 'idle';
      notice(`Die Aufnahme lässt sich in diesem Browser nicht starten: ${err.message}`);
      if (active()) send({ t: 'rec-stop' });
    }
    this.show();
  },

  start() {
    const type = ['video/webm;codecs=vp9', 'video/webm;codecs=vp8', 'video/webm']
      .find((t) => MediaRecorder.isTypeSupported(t)) ?? '';
    const stream = canvas.captureStream(REC_FPS);
    this.parts = [];
    this.recorder = new MediaRecorder(stream, type ? { mimeType: type } : {});
    this.recorder.ondataavailable = (event) => { if (event.data.size > 0) this.parts.push(event.data); };
    this.recorder.onstop = () => this.offer();
    this.recorder.start(1000);
    this.state = 'recording';
    notice('Aufnahme läuft (vom Kunden zugelassen).');
  },

  // Ends a running recording; tell: the session still runs and hears of it.
  stop(tell = true) {
    if (this.state === 'asking') this.state = 'idle';
    if (this.state !== 'recording') {
      this.show();
      return;
    }
    this.state = 'idle';
    const rec = this.recorder;
    rec.stop(); // its last data and onstop follow
    for (const track of rec.stream.getTracks()) track.stop();
    if (tell && active()) send({ t: 'rec-stop' });
    this.show();
  },

  // The finished recording as a file to save.
  offer() {
    const type = this.recorder?.mimeType || 'video/webm';
    const blob = new Blob(this.parts, { type });
    this.parts = [];
    this.recorder = null;
    const stamp = new Date().toISOString().replace(/[:.]/g, '-').slice(0, 19);
    const name = `aufnahme-${viewer.hello?.hostname || 'geraet'}-${stamp}.webm`;
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = name;
    link.click();
    this.files.push({ name, size: blob.size, type });
    notice(`Aufnahme beendet: ${name} (${(blob.size / 1048576).toLocaleString('de-DE', { maximumFractionDigits: 1 })} MiB) wird gespeichert.`);
  },

  show() {
    const b = $('record');
    b.textContent = this.state === 'recording' ? 'Aufnahme beenden' : this.state === 'asking' ? 'Aufnahme: wird gefragt …' : 'Aufnahme';
    b.classList.toggle('recording', this.state === 'recording');
    b.disabled = this.state === 'asking' || state.phase !== 'connected';
    viewer.recording = { state: this.state, files: this.files };
  },
};
$('record').addEventListener('click', () => (recording.state === 'recording' ? recording.stop() : recording.ask()));

// --- View --------------------------------------------------------------

// Sizes the canvas on the page: fitted into the space below the bar, either
// only shrunk ("Einpassen": never larger than 1:1) or also enlarged
// ("Fenster füllen", and in full screen); or one canvas pixel to one CSS pixel
// with scroll bars. Its pixels stay the remote's; pointer positions are
// fractions of its shown rectangle, so they land where aimed in every view.
function layout() {
  const actual = state.view === 'actual';
  viewport.classList.toggle('actual', actual);
  const fit = fitScale(canvas.width, canvas.height, viewport.clientWidth, viewport.clientHeight);
  const scale = actual ? 1 : state.view === 'shrink' ? Math.min(1, fit) : fit;
  canvas.style.width = `${canvas.width * scale}px`;
  canvas.style.height = `${canvas.height * scale}px`;
}

window.addEventListener('resize', layout);
if (typeof ResizeObserver === 'function') new ResizeObserver(layout).observe(viewport);

// Full screen shows the picture alone (the viewport, not the page); leaving
// it (Esc) returns the choice to the view before.
$('view').addEventListener('change', async () => {
  const view = $('view').value;
  canvas.focus({ preventScroll: true });
  if (view === 'full') {
    try {
      await viewport.requestFullscreen();
    } catch (err) {
      notice(`Vollbild ist nicht möglich: ${err.message}`);
      $('view').value = state.view;
      return;
    }
    if (state.view !== 'full') state.viewBeforeFull = state.view;
  } else if (document.fullscreenElement) {
    await document.exitFullscreen().catch(() => {});
  }
  state.view = view;
  layout();
});
document.addEventListener('fullscreenchange', () => {
  if (!document.fullscreenElement && state.view === 'full') {
    state.view = state.viewBeforeFull || 'fit';
    $('view').value = state.view;
  }
  layout();
});

// --- Live line ---------------------------------------------------------

function startLive() {
  clearInterval(liveTimer);
  live = new LiveStats(performance.now());
  liveFigures = null;
  liveTimer = setInterval(showLive, 1000);
  clearInterval(healthTimer);
  health = new Health(performance.now(), viewer.stallMs);
  healthTicks = 0;
  healthTimer = setInterval(checkHealth, 500);
}

// Every second a probe; twice a second a look whether the agent went quiet.
function checkHealth(now = performance.now()) {
  health.stallMs = viewer.stallMs;
  if (healthTicks++ % 2 === 0) send(health.ping(now));
  showStalled(active() && health.stalled(now));
}
viewer.checkHealth = checkHealth;
viewer.health = () => health;
viewer.stallMs = STALL_MS;
viewer.stalled = false;

function showStalled(on) {
  viewer.stalled = on;
  $('stalled').hidden = !on;
  viewport.classList.toggle('stalled', on);
}

function showLive() {
  liveFigures = live.read(performance.now());
  showLiveLine();
}

function showLiveLine() {
  if (!liveFigures) return;
  viewer.live = liveLine(liveFigures, state.transport, health.rttMs);
  $('live').textContent = viewer.live;
}
viewer.showLive = showLive; // for tests: the next second's line at once

// --- Files and clipboard -------------------------------------------------

const files = createFilePanel({ $, send, sendBinary, notice, active: () => state.phase === 'connected' });
Object.assign(handlers, files.handlers);
viewer.files = files.exposed;
