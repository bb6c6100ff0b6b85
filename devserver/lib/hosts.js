// Host mode: the registered hosts, a technician's host password forwarded as
// "host_auth" before an unattended session, and the maintenance requests
// (log, password, update, restart) with their replies, and network scans
// with the runs the host reports.
//
// Host passwords pass through in memory only; they are never logged, stored
// or sent back.

import { randomUUID } from 'node:crypto';
import { SessionError } from './sessions.js';

const REPLY_TIMEOUT_MS = 30_000;
// Hosts no longer connected that the list still shows.
const MAX_SEEN = 200;
const LOG_DATA_TIMEOUT_MS = 10_000;
// Adapters, and addresses in all, kept of a host's inventory.
const MAX_OWN = 64;

// German texts for the reason codes of a refused "host_auth".
export const HOST_AUTH_REFUSALS = {
  host_auth_invalid: 'Das Host-Kennwort ist falsch.',
  host_auth_limited: 'Zu viele Fehlversuche, bitte später erneut versuchen.',
  host_auth_not_configured: 'Am Gerät ist kein Host-Kennwort eingerichtet.',
  host_auth_unavailable: 'Die Host-Anmeldung ist derzeit nicht möglich.',
};

// Maintenance actions: request type and reply type.
export const ACTIONS = {
  log: { type: 'host_log', reply: 'log_reply' },
  password: { type: 'host_password', reply: 'password_reply' },
  update: { type: 'host_update', reply: 'update_reply' },
  restart: { type: 'host_restart', reply: 'restart_reply' },
  inventory: { type: 'host_inventory', reply: 'inventory_reply' },
};

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const listOf = (v) => (Array.isArray(v) ? v.filter(isRecord) : []);
const text = (v) => (typeof v === 'string' ? v.slice(0, 200) : '');

// What the hosts page shows of a host's inventory report.
export function inventorySummary(data) {
  const os = isRecord(data.os) ? data.os : {};
  const disks = listOf(data.disks);
  const updates = isRecord(data.updates) ? data.updates : {};
  const adapters = listOf(data.adapters).slice(0, MAX_OWN);
  return {
    collected_at: text(data.collected_at),
    os: `${text(os.name)} ${text(os.version)}`.trim(),
    kernel: text(os.build),
    disks: disks.length,
    disk_bytes: disks.reduce((sum, d) => sum + (Number.isFinite(d.bytes) ? d.bytes : 0), 0),
    adapters: adapters.map((a) => text(a.name)),
    // The host's own addresses, by which the page finds it among the
    // devices its scans report.
    ips: [...new Set(adapters.flatMap((a) => (Array.isArray(a.ips) ? a.ips.slice(0, MAX_OWN).map(text) : [])))]
      .filter(Boolean).slice(0, MAX_OWN),
    macs: [...new Set(adapters.map((a) => text(a.mac).toUpperCase()))].filter(Boolean),
    software: listOf(data.software).length,
    pending_updates: listOf(updates.pending).length,
  };
}

export class HostDesk {
  constructor(registry, sessions, {
    log = console.log,
    replyTimeoutMs = REPLY_TIMEOUT_MS,
    logDataTimeoutMs = LOG_DATA_TIMEOUT_MS,
    now = Date.now,
  } = {}) {
    this.registry = registry;
    this.sessions = sessions;
    this.log = log;
    this.replyTimeoutMs = replyTimeoutMs;
    this.logDataTimeoutMs = logDataTimeoutMs;
    this.pending = new Map(); // "<agent id> <reply type> <sid or request_id>" -> waiter
    this.logWaits = new Map(); // agent id -> waiters for "log_data", oldest first
    registry.on('host_auth_reply', (agent, msg) => this.settle(agent, 'host_auth_reply', msg.sid, msg));
    for (const { reply } of Object.values(ACTIONS)) {
      registry.on(reply, (agent, msg) => this.settle(agent, reply, msg.request_id, msg));
    }
    registry.on('log_data', (agent, msg) => {
      const waiters = this.logWaits.get(agent.id) ?? [];
      const waiter = waiters.shift();
      if (waiter) waiter.resolve(typeof msg.message === 'string' ? msg.message : '');
      else this.log(`${agent.hostname}: log_data nobody waits for`);
    });
    this.scans = new Map(); // agent id -> newest "netscan_run" data
    registry.on('netscan_reply', (agent, msg) => this.settle(agent, 'netscan_reply', msg.request_id, msg));
    registry.on('netscan_run', (agent, msg) => {
      if (msg.data === null || typeof msg.data !== 'object' || Array.isArray(msg.data)) return;
      this.scans.set(agent.id, msg.data); // each run message replaces the one before
      const found = Array.isArray(msg.data.found) ? msg.data.found.length : 0;
      this.log(`host ${agent.hostname}: scan ${msg.data.state} ${msg.data.scanned}/${msg.data.total}, ${found} found`);
    });
    this.inventories = new Map(); // agent id -> summary of the newest "inventory"
    registry.on('inventory', (agent, msg) => {
      if (!isRecord(msg.data)) return;
      const summary = inventorySummary(msg.data);
      this.inventories.set(agent.id, summary);
      this.log(`host ${agent.hostname}: inventory ${summary.os}, ${summary.disks} disks, ` +
        `${summary.adapters.length} adapters, ${summary.software} packages`);
    });
    this.seen = new Map(); // device id -> the host as last seen, oldest first
    this.now = now;
    registry.onDisconnect((agent) => this.agentGone(agent));
  }

  // Asks the host to scan a network; resolves with the reply's accept and
  // message. The runs that follow are kept per host (scanRun).
  async scan({ host, cidr, ports, technician }) {
    const agent = this.host(host);
    if (typeof cidr !== 'string' || cidr.trim() === '') throw new SessionError(400, 'Bitte ein Netzwerk angeben.');
    technician = typeof technician === 'string' && technician.trim() ? technician.trim().slice(0, 100) : 'Techniker';
    const data = { cidr };
    if (Array.isArray(ports) && ports.length > 0) data.ports = ports.filter((p) => Number.isInteger(p));
    const requestId = randomUUID();
    const answer = this.wait(agent, 'netscan_reply', requestId);
    // The run of an earlier request is over for whoever asks now: the first
    // run read after this request must be the new one's.
    this.scans.delete(agent.id);
    agent.send({ type: 'host_netscan', request_id: requestId, data, technician });
    this.log(`host ${agent.hostname}: host_netscan ${JSON.stringify(cidr)} request_id=${requestId} by ${technician}`);
    const reply = await answer;
    return { accept: reply.accept === true, message: typeof reply.message === 'string' ? reply.message : '' };
  }

  // The newest scan run the host reported, or null.
  scanRun(host) {
    return this.scans.get(this.host(host).id) ?? null;
  }

  // The connected hosts (online), then those of earlier connections that
  // are gone, with when they were last seen (newest first).
  list() {
    const online = this.registry.list().filter((a) => a.mode === 'host').map((a) => ({
      id: a.id,
      hostname: a.hostname,
      device_id: a.device_id,
      os: a.os,
      user: a.user,
      version: a.version,
      address: a.address,
      host_auth: a.host_auth,
      capabilities: a.capabilities,
      connected_since: a.connected_since,
      online: true,
      last_seen: null, // now; a time here would change the list at every look
      // The newest report, of an earlier connection of the device until this one sends one.
      inventory: this.inventories.get(a.id) ?? this.seen.get(a.device_id)?.inventory ?? null,
    }));
    const here = new Set(online.map((h) => h.device_id).filter(Boolean));
    const offline = [...this.seen.values()].filter((h) => !here.has(h.device_id)).reverse();
    return [...online, ...offline];
  }

  // A host by its device identity (what links and pages name, so that they
  // still work after the host reconnected: the newest connection of that
  // device), or by the number of its connection.
  host(id) {
    const hosts = this.registry.list().filter((a) => a.mode === 'host');
    const byDevice = typeof id === 'string' && id !== '' ? hosts.filter((a) => a.device_id === id) : [];
    const found = byDevice.length > 0 ? byDevice.reduce((a, b) => (b.id > a.id ? b : a)) : null;
    const agent = this.registry.get(found ? found.id : Number(id));
    if (!agent || !agent.isHost) throw new SessionError(404, 'Unbekannter Host.');
    return agent;
  }

  // Checks the host password on the agent and then requests the session.
  // Resolves with what the viewer needs ({sid, token, ice}).
  async session({ host, password, technician }) {
    const agent = this.host(host);
    if (typeof password !== 'string' || password === '') {
      throw new SessionError(400, 'Bitte das Host-Kennwort eingeben.');
    }
    const sid = randomUUID();
    const answer = this.wait(agent, 'host_auth_reply', sid);
    agent.send({ type: 'host_auth', sid, password });
    this.log(`host ${agent.hostname}: password check for session ${sid}`);
    const reply = await answer;
    if (reply.accept !== true) {
      const reason = typeof reply.message === 'string' ? reply.message : '';
      this.log(`host ${agent.hostname}: session ${sid} refused (${reason || 'no reason'})`);
      const err = new SessionError(403, HOST_AUTH_REFUSALS[reason] ?? 'Die Host-Anmeldung wurde abgelehnt.');
      err.reason = reason;
      throw err;
    }
    return this.sessions.requestHost(agent, { sid, technician });
  }

  // Sends one maintenance request and resolves with the reply's accept and
  // message; an accepted "log" request also waits for the log text.
  async request({ host, action, password, technician }) {
    const agent = this.host(host);
    const kind = Object.hasOwn(ACTIONS, action ?? '') ? ACTIONS[action] : null;
    if (!kind) throw new SessionError(400, 'Unbekannte Anforderung.');
    technician = typeof technician === 'string' && technician.trim() ? technician.trim().slice(0, 100) : 'Techniker';
    const requestId = randomUUID();
    const answer = this.wait(agent, kind.reply, requestId);
    let logText;
    if (action === 'log') logText = this.waitLog(agent);
    const msg = { type: kind.type, request_id: requestId, technician };
    if (action === 'password') msg.password = typeof password === 'string' ? password : '';
    agent.send(msg);
    this.log(`host ${agent.hostname}: ${kind.type} request_id=${requestId} by ${technician}`);
    let reply;
    try {
      reply = await answer;
    } catch (err) {
      logText?.cancel();
      throw err;
    }
    const result = { accept: reply.accept === true, message: typeof reply.message === 'string' ? reply.message : '' };
    if (logText) {
      if (result.accept) result.log = await logText.promise;
      else logText.cancel();
    }
    return result;
  }

  wait(agent, replyType, id) {
    const key = `${agent.id} ${replyType} ${id}`;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(key);
        reject(new SessionError(504, 'Zeitüberschreitung: keine Antwort vom Gerät.'));
      }, this.replyTimeoutMs);
      timer.unref();
      this.pending.set(key, { agent, resolve, reject, timer });
    });
  }

  // A waiter for the next "log_data" of the agent; cancel() withdraws it.
  waitLog(agent) {
    const waiters = this.logWaits.get(agent.id) ?? [];
    this.logWaits.set(agent.id, waiters);
    let waiter;
    const promise = new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        remove();
        reject(new SessionError(504, 'Das Protokoll ist nicht angekommen.'));
      }, this.logDataTimeoutMs);
      timer.unref();
      waiter = {
        resolve: (text) => { clearTimeout(timer); resolve(text); },
        reject: (err) => { clearTimeout(timer); reject(err); },
      };
      waiters.push(waiter);
    });
    const remove = () => {
      const i = waiters.indexOf(waiter);
      if (i >= 0) waiters.splice(i, 1);
    };
    promise.catch(() => {});
    return { promise, cancel: () => { remove(); waiter.resolve(''); } };
  }

  settle(agent, replyType, id, msg) {
    const key = `${agent.id} ${replyType} ${id}`;
    const waiter = this.pending.get(key);
    if (!waiter) {
      this.log(`${agent.hostname}: ${replyType} for no pending request ignored`);
      return;
    }
    this.pending.delete(key);
    clearTimeout(waiter.timer);
    waiter.resolve(msg);
  }

  agentGone(agent) {
    if (agent.isHost && agent.deviceId) {
      // Kept (a bounded number, the newest) to be listed as offline.
      this.seen.delete(agent.deviceId);
      this.seen.set(agent.deviceId, {
        id: agent.id, hostname: agent.hostname, device_id: agent.deviceId, os: agent.os, user: agent.user,
        version: agent.version, address: agent.address, host_auth: agent.hostAuth, capabilities: [],
        connected_since: null, online: false, last_seen: new Date(this.now()).toISOString(),
        inventory: this.inventories.get(agent.id) ?? null,
      });
      if (this.seen.size > MAX_SEEN) this.seen.delete(this.seen.keys().next().value);
    }
    const gone = () => new SessionError(502, 'Das Gerät hat die Verbindung zum Server getrennt.');
    for (const [key, waiter] of this.pending) {
      if (waiter.agent !== agent) continue;
      this.pending.delete(key);
      clearTimeout(waiter.timer);
      waiter.reject(gone());
    }
    for (const waiter of this.logWaits.get(agent.id) ?? []) waiter.reject(gone());
    this.logWaits.delete(agent.id);
    this.inventories.delete(agent.id);
  }

  close() {
    for (const [key, waiter] of this.pending) {
      clearTimeout(waiter.timer);
      waiter.reject(new SessionError(503, 'Der Server wird beendet.'));
      this.pending.delete(key);
    }
  }
}
