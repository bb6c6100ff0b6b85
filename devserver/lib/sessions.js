// Remote-control sessions: a technician's request by access number, the
// agent's answer, and the relay between the agent's session socket and the
// technician's viewer.
//
// A session goes through these states:
//   requested  "session" sent to the agent, waiting for its "session_reply"
//   accepted   the agent accepted and is dialling its session socket
//   connected  the agent's session socket is attached; messages are relayed
//   refused    the agent said no (kept until the viewer has been told)
// It is forgotten when it ends. The viewer is told of each state with a
// {"t":"relay"} message on its socket; everything else on that socket comes
// unchanged from the agent.

import { createHash, randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';

const MAX_FILE = 1024 * 1024 * 1024;
// Time from the request until both sockets are attached; covers the user's
// consent question (60 s on the agent) and the agent's dial.
const SETUP_TIMEOUT_MS = 120_000;
// Messages held for a side that has not attached yet.
const MAX_QUEUED_BYTES = 16 * 1024 * 1024;

export class SessionError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export class SessionBroker {
  constructor(registry, {
    log = console.log,
    maxFile = MAX_FILE,
    ice = [],
    setupTimeoutMs = SETUP_TIMEOUT_MS,
    allowNoConsent = false,
  } = {}) {
    this.registry = registry;
    this.log = log;
    this.maxFile = maxFile;
    this.ice = ice;
    this.setupTimeoutMs = setupTimeoutMs;
    // Whether a request may ask for no consent question ("consent": false);
    // only for tests of an agent that has no one to ask.
    this.allowNoConsent = allowNoConsent;
    this.sessions = new Map(); // sid -> session
    registry.on('session_reply', (agent, msg) => this.reply(agent, msg));
    registry.onDisconnect((agent) => this.agentGone(agent));
  }

  // Sends the agent holding `code` a session request. Returns what the viewer
  // needs to attach; throws a SessionError with a German text otherwise.
  request({ code, technician, consent }) {
    code = typeof code === 'string' ? code.replace(/\s+/g, '') : '';
    technician = typeof technician === 'string' ? technician.trim().slice(0, 100) : '';
    if (code === '') throw new SessionError(400, 'Bitte eine Zugangsnummer eingeben.');
    const agent = this.registry.findByCode(code);
    if (!agent) throw new SessionError(404, 'Unbekannte oder abgelaufene Zugangsnummer.');
    return this.open(agent, { sid: randomUUID(), technician, consent: !(this.allowNoConsent && consent === false) });
  }

  // Sends a host agent a session request without a consent question for a
  // sid whose host password the agent has just accepted ("host_auth").
  requestHost(agent, { sid, technician }) {
    technician = typeof technician === 'string' ? technician.trim().slice(0, 100) : '';
    return this.open(agent, { sid, technician, consent: false });
  }

  open(agent, { sid, technician, consent }) {
    const session = {
      sid,
      key: randomBytes(32).toString('base64url'),
      viewerToken: randomBytes(32).toString('base64url'),
      agent,
      technician: technician || 'Techniker',
      consent,
      state: 'requested',
      agentWs: null,
      viewerWs: null,
      queued: [], // messages for the side that is not attached yet
      queuedBytes: 0,
      timer: null,
      ended: false,
    };
    session.timer = setTimeout(() => {
      this.fail(session, 'Zeitüberschreitung: keine Antwort vom Gerät.', 'setup timed out');
    }, this.setupTimeoutMs);
    session.timer.unref();
    this.sessions.set(session.sid, session);
    agent.send({
      type: 'session',
      sid: session.sid,
      key: session.key,
      consent: session.consent,
      technician: session.technician,
      ice: this.ice,
      max_file: this.maxFile,
    });
    this.log(`session ${session.sid}: requested from ${agent.hostname} by ${session.technician}`);
    return { sid: session.sid, token: session.viewerToken, ice: this.ice };
  }

  reply(agent, msg) {
    const session = this.sessions.get(msg.sid);
    if (!session || session.agent !== agent || session.state !== 'requested') {
      this.log(`${agent.hostname}: session_reply for no pending session ignored`);
      return;
    }
    if (msg.accept === true) {
      session.state = 'accepted';
      this.tellViewer(session, { state: 'accepted' });
      return;
    }
    session.state = 'refused';
    session.refusal = typeof msg.message === 'string' ? msg.message : '';
    this.log(`session ${session.sid}: refused${session.refusal ? ` (${session.refusal})` : ''}`);
    if (session.viewerWs) this.end(session, 1000, 'session refused');
  }

  agentGone(agent) {
    for (const session of this.sessions.values()) {
      if (session.agent === agent && !session.agentWs && session.state !== 'refused') {
        this.fail(session, 'Das Gerät hat die Verbindung zum Server getrennt.', 'agent disconnected');
      }
    }
  }

  // Checks an upgrade request of the agent's session socket. Returns
  // { session } or { status } for the HTTP refusal.
  admitAgent(req, url) {
    const session = this.sessions.get(url.searchParams.get('sid') ?? '');
    if (!session || session.state === 'refused') return { status: 404 };
    const m = /^Bearer (.+)$/i.exec(req.headers.authorization ?? '');
    if (!m || !sameSecret(m[1], session.key)) return { status: 401 };
    if (session.agentWs) return { status: 409 };
    return { session };
  }

  admitViewer(req, url) {
    const session = this.sessions.get(url.searchParams.get('sid') ?? '');
    if (!session) return { status: 404 };
    if (!sameSecret(url.searchParams.get('token') ?? '', session.viewerToken)) return { status: 401 };
    if (session.viewerWs) return { status: 409 };
    return { session };
  }

  attachAgent(ws, session) {
    if (session.ended || session.agentWs) {
      ws.close(1008, 'session not available');
      return;
    }
    session.agentWs = ws;
    session.state = 'connected';
    this.log(`session ${session.sid}: agent attached`);
    this.relay(session, ws, () => session.viewerWs);
    this.tellViewer(session, { state: 'connected' });
    this.flush(session);
  }

  attachViewer(ws, session) {
    if (session.ended || session.viewerWs) {
      ws.close(1008, 'session not available');
      return;
    }
    session.viewerWs = ws;
    this.log(`session ${session.sid}: viewer attached`);
    this.relay(session, ws, () => session.agentWs);
    if (session.state === 'refused') {
      this.end(session, 1000, 'session refused');
      return;
    }
    this.tellViewer(session, { state: session.state === 'requested' ? 'waiting' : session.state });
    this.flush(session);
  }

  // Forwards every message of `from` unchanged to the other side, holding
  // them while that side has not attached.
  relay(session, from, other) {
    from.on('message', (data, isBinary) => {
      const to = other();
      if (to) {
        to.send(data, { binary: isBinary });
        return;
      }
      session.queued.push({ data, isBinary, to: other });
      session.queuedBytes += data.length;
      if (session.queuedBytes > MAX_QUEUED_BYTES) this.end(session, 1011, 'peer not attached');
    });
    from.on('close', (code, reason) => {
      const peer = from === session.agentWs ? 'agent' : 'viewer';
      this.log(`session ${session.sid}: ${peer} closed (${code})`);
      if (peer === 'viewer' && !session.ended) this.cancelPending(session);
      this.end(session, relayableCode(code) ? code : 1000, reason.toString());
    });
    from.on('error', (err) => this.log(`session ${session.sid}: socket error: ${err.message}`));
  }

  // Hands the held messages to the side that just attached, once both are there.
  flush(session) {
    if (!session.agentWs || !session.viewerWs) return;
    clearTimeout(session.timer);
    for (const { data, isBinary, to } of session.queued) to().send(data, { binary: isBinary });
    session.queued = [];
    session.queuedBytes = 0;
  }

  tellViewer(session, status) {
    const ws = session.viewerWs;
    if (ws && ws.readyState === ws.OPEN) ws.send(JSON.stringify({ t: 'relay', ...status }));
  }

  fail(session, text, why) {
    if (session.ended) return;
    this.log(`session ${session.sid}: ${why}`);
    this.cancelPending(session);
    this.tellViewer(session, { state: 'failed', text });
    this.end(session, 1000, why);
  }

  // Withdraws a request the agent is still asking about or dialling for.
  cancelPending(session) {
    if (!session.agentWs && (session.state === 'requested' || session.state === 'accepted')) {
      session.agent.send({ type: 'cancel', sid: session.sid });
    }
  }

  // Ends the session once: forgets it and closes both sockets.
  end(session, code, reason) {
    if (session.ended) return;
    session.ended = true;
    clearTimeout(session.timer);
    this.sessions.delete(session.sid);
    if (session.state === 'refused') {
      this.tellViewer(session, { state: 'refused', message: session.refusal });
    }
    for (const ws of [session.agentWs, session.viewerWs]) {
      if (ws && ws.readyState === ws.OPEN) ws.close(code, reason);
    }
  }

  close() {
    for (const session of [...this.sessions.values()]) this.end(session, 1001, 'server shutting down');
  }
}

// Compares two secrets in constant time, whatever their lengths.
function sameSecret(given, expected) {
  const digest = (s) => createHash('sha256').update(s).digest();
  return timingSafeEqual(digest(given), digest(expected));
}

// Close codes that may be sent on to the other side (1005 and 1006 only
// describe what was received; 1015 is never sent).
function relayableCode(code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
    (code >= 3000 && code <= 4999);
}
