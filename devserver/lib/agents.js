// Registry of connected agents and handling of their control connections.

import { randomInt } from 'node:crypto';
import { parseControl, formatControl } from './control.js';

const CODE_LIFETIME_MS = 600_000;
const PING_INTERVAL_MS = 30_000;

// Messages an agent may send after its hello; they are logged, and a handler
// registered with `on` may act on them.
const AGENT_MESSAGE_TYPES = new Set([
  'code_request', 'code_revoke', 'session_reply', 'host_auth_reply',
  'log_reply', 'log_data', 'update_reply', 'restart_reply', 'password_reply',
  'netscan_reply', 'netdeploy_reply', 'inventory_reply', 'winupdate_reply',
  'netscan_run', 'netdeploy_run', 'winupdate_run', 'inventory',
]);

class Agent {
  constructor(id, ws, hello, connectedAt) {
    this.id = id;
    this.ws = ws;
    this.mode = str(hello.mode);
    this.version = str(hello.version);
    this.hostname = str(hello.hostname);
    this.os = str(hello.os);
    this.user = str(hello.user);
    this.deviceId = str(hello.device_id);
    this.hostAuth = hello.host_auth === true;
    this.multiSession = hello.multi_session === true;
    this.capabilities = Object.keys(hello)
      .filter((k) => k.startsWith('can_') && hello[k] === true)
      .map((k) => k.slice(4))
      .sort();
    this.connectedAt = connectedAt;
    // Where its control connection comes from (the host's own address on a
    // network, without the IPv4-mapped prefix).
    this.address = String(ws?._socket?.remoteAddress ?? '').replace(/^::ffff:/, '');
    this.code = '';
    this.codeExpires = 0; // seconds since the epoch
    this.codeTimer = null;
    this.alive = true;
  }

  get isHost() { return this.mode === 'host'; }

  send(msg) {
    if (this.ws.readyState === this.ws.OPEN) this.ws.send(formatControl(msg));
  }

  // Public view for pages and the API; never holds the device token.
  toJSON() {
    return {
      id: this.id,
      hostname: this.hostname,
      mode: this.mode,
      version: this.version,
      os: this.os,
      user: this.user,
      device_id: this.deviceId,
      host_auth: this.hostAuth,
      multi_session: this.multiSession,
      capabilities: this.capabilities,
      connected_since: new Date(this.connectedAt).toISOString(),
      address: this.address,
      code: this.code,
      code_expires: this.codeExpires,
    };
  }
}

export class AgentRegistry {
  constructor({
    log = console.log,
    now = Date.now,
    codeLifetimeMs = CODE_LIFETIME_MS,
    pingIntervalMs = PING_INTERVAL_MS,
  } = {}) {
    this.log = log;
    this.now = now;
    this.codeLifetimeMs = codeLifetimeMs;
    this.agents = new Map(); // id -> Agent
    this.nextId = 1;
    this.handlers = new Map(); // message type -> (agent, msg) => void
    this.disconnectHandlers = []; // (agent) => void
    this.on('code_request', (agent) => {
      if (agent.isHost) this.issueCode(agent);
    });
    this.on('code_revoke', (agent) => {
      if (agent.isHost) this.revokeCode(agent);
    });
    this.pingTimer = pingIntervalMs > 0
      ? setInterval(() => this.pingAll(), pingIntervalMs).unref()
      : null;
  }

  // Registers the handler of one agent message type, replacing an earlier one.
  on(type, handler) {
    this.handlers.set(type, handler);
  }

  // Registers a handler called when an agent's control connection has ended.
  onDisconnect(handler) {
    this.disconnectHandlers.push(handler);
  }

  list() {
    return [...this.agents.values()].map((a) => a.toJSON());
  }

  get(id) {
    return this.agents.get(id);
  }

  findByCode(code) {
    if (!code) return undefined;
    for (const agent of this.agents.values()) {
      if (agent.code === code) return agent;
    }
    return undefined;
  }

  // Takes over one control connection; the agent is registered by its hello.
  attach(ws) {
    let agent = null;
    ws.on('pong', () => { if (agent) agent.alive = true; });
    ws.on('message', (raw, isBinary) => {
      const who = agent ? agent.hostname || `agent ${agent.id}` : 'unregistered agent';
      if (isBinary) {
        this.log(`${who}: ignoring binary message`);
        return;
      }
      let msg;
      try {
        msg = parseControl(raw);
      } catch (err) {
        this.log(`${who}: bad control message: ${err.message}`);
        return;
      }
      if (!agent) {
        if (msg.type !== 'hello') {
          this.log(`${who}: expected hello, got ${msg.type}; ignored`);
          return;
        }
        agent = this.register(ws, msg);
        return;
      }
      this.dispatch(agent, msg);
    });
    ws.on('close', () => {
      if (agent) this.unregister(agent);
    });
    ws.on('error', (err) => {
      this.log(`control connection error: ${err.message}`);
    });
  }

  register(ws, hello) {
    const agent = new Agent(this.nextId++, ws, hello, this.now());
    this.agents.set(agent.id, agent);
    this.log(`hello from ${agent.hostname} (${agent.mode}, ${agent.version}, user ${agent.user})`);
    if (agent.mode === 'quicksupport') this.issueCode(agent);
    return agent;
  }

  unregister(agent) {
    clearTimeout(agent.codeTimer);
    this.agents.delete(agent.id);
    this.log(`${agent.hostname}: disconnected`);
    for (const handler of this.disconnectHandlers) {
      try {
        handler(agent);
      } catch (err) {
        this.log(`${agent.hostname}: handling the disconnect failed: ${err.message}`);
      }
    }
  }

  dispatch(agent, msg) {
    if (msg.type === 'hello') {
      this.log(`${agent.hostname}: repeated hello ignored`);
      return;
    }
    if (!AGENT_MESSAGE_TYPES.has(msg.type)) {
      this.log(`${agent.hostname}: ignoring unknown message type ${JSON.stringify(msg.type)}`);
      return;
    }
    const parts = [`${agent.hostname}: ${msg.type}`];
    if (msg.request_id) parts.push(`request_id=${msg.request_id}`);
    if (msg.sid) parts.push(`sid=${msg.sid}`);
    if (msg.type.endsWith('_reply')) parts.push(`accept=${msg.accept === true}`);
    this.log(parts.join(' '));
    const handler = this.handlers.get(msg.type);
    if (handler) {
      try {
        handler(agent, msg);
      } catch (err) {
        this.log(`${agent.hostname}: handling ${msg.type} failed: ${err.message}`);
      }
    }
  }

  // Sends the agent a fresh access number. A quick-support agent gets the next
  // one when it expires; a host agent's number simply lapses.
  issueCode(agent) {
    clearTimeout(agent.codeTimer);
    agent.code = this.newCode();
    agent.codeExpires = Math.floor((this.now() + this.codeLifetimeMs) / 1000);
    agent.send({ type: 'code', code: agent.code, expires: agent.codeExpires });
    this.log(`${agent.hostname}: access number ${agent.code}`);
    agent.codeTimer = setTimeout(() => {
      if (agent.isHost) {
        agent.code = '';
        agent.codeExpires = 0;
      } else {
        this.issueCode(agent);
      }
    }, this.codeLifetimeMs);
  }

  revokeCode(agent) {
    clearTimeout(agent.codeTimer);
    agent.codeTimer = null;
    agent.code = '';
    agent.codeExpires = 0;
    agent.send({ type: 'code', code: '' });
    this.log(`${agent.hostname}: access number revoked`);
  }

  // Nine digits, unique among the connected agents.
  newCode() {
    for (;;) {
      const code = String(randomInt(0, 1_000_000_000)).padStart(9, '0');
      if (!this.findByCode(code)) return code;
    }
  }

  // Drops connections that did not answer the previous ping.
  pingAll() {
    for (const agent of this.agents.values()) {
      if (!agent.alive) {
        this.log(`${agent.hostname}: no answer to ping, dropping connection`);
        agent.ws.terminate();
        continue;
      }
      agent.alive = false;
      agent.ws.ping();
    }
  }

  close() {
    clearInterval(this.pingTimer);
    for (const agent of this.agents.values()) {
      clearTimeout(agent.codeTimer);
      agent.ws.close(1001, 'server shutting down');
    }
  }
}

function str(v) {
  return typeof v === 'string' ? v : '';
}
