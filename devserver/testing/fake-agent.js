// Fake agent for tests: a control connection that queues what the server sends.

import { once } from 'node:events';
import WebSocket from 'ws';

// How long a wait for the server lasts before it fails, so a missing message
// fails the test instead of hanging it.
const WAIT_LIMIT_MS = 5_000;

// Fails with "no <what>" when `promise` does not settle within the limit.
export function within(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what}`)), WAIT_LIMIT_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Connects to /ws/agent and queues incoming messages for `next`.
export async function connectAgent(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws/agent`);
  const queue = [];
  const waiters = [];
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    const waiter = waiters.shift();
    if (waiter) waiter(msg); else queue.push(msg);
  });
  await once(ws, 'open');
  return {
    ws,
    send(msg) { ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg) + '\n'); },
    next() {
      if (queue.length > 0) return Promise.resolve(queue.shift());
      let waiter;
      const message = new Promise((resolve) => { waiter = resolve; waiters.push(waiter); });
      return within(message, 'message from the server').catch((err) => {
        waiters.splice(waiters.indexOf(waiter), 1);
        throw err;
      });
    },
    async close() {
      if (ws.readyState === WebSocket.CLOSED) return;
      const closed = once(ws, 'close');
      ws.close();
      await closed;
    },
  };
}

export async function getJson(port, path) {
  const res = await fetch(`http://127.0.0.1:${port}${path}`);
  return { status: res.status, type: res.headers.get('content-type'), text: await res.text() };
}

export function quickSupportHello(hostname) {
  return {
    type: 'hello', mode: 'quicksupport', version: '1.4.2', hostname,
    os: 'windows', user: 'anna', multi_session: true,
  };
}

export function hostHello(hostname, token) {
  return {
    type: 'hello', mode: 'host', version: '1.4.2', hostname, os: 'windows',
    user: 'bernd', device_id: 'dev-42', token, host_auth: true,
    multi_session: true, can_restart: true, can_log: true,
  };
}

// A raw WebSocket that queues what arrives as { data, isBinary }: the agent's
// session socket or a viewer.
export async function connectSocket(port, path, headers = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`, { headers });
  const queue = [];
  const waiters = [];
  ws.on('message', (data, isBinary) => {
    const msg = { data, isBinary };
    const waiter = waiters.shift();
    if (waiter) waiter(msg); else queue.push(msg);
  });
  const closed = new Promise((resolve) => {
    ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() }));
  });
  await once(ws, 'open');
  return {
    ws,
    closed: () => within(closed, 'close of the socket'),
    next() {
      if (queue.length > 0) return Promise.resolve(queue.shift());
      let waiter;
      const message = new Promise((resolve) => { waiter = resolve; waiters.push(waiter); });
      return within(message, 'message on the socket').catch((err) => {
        waiters.splice(waiters.indexOf(waiter), 1);
        throw err;
      });
    },
    async nextJson() {
      const { data, isBinary } = await this.next();
      if (isBinary) throw new Error('expected a text message, got binary');
      return JSON.parse(data.toString());
    },
    async close(code, reason) {
      if (ws.readyState === WebSocket.CLOSED) return;
      ws.close(code, reason);
      await this.closed();
    },
  };
}

// The agent dialling its session socket with the session key.
export function connectSession(port, sid, key) {
  return connectSocket(port, `/ws/agent/session?sid=${encodeURIComponent(sid)}`,
    { authorization: `Bearer ${key}` });
}

export function connectViewer(port, sid, token) {
  return connectSocket(port, `/ws/viewer?sid=${encodeURIComponent(sid)}&token=${encodeURIComponent(token)}`);
}

// Resolves with the HTTP status of a refused WebSocket upgrade.
export function refusedStatus(port, path, headers = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`, { headers });
  const status = new Promise((resolve, reject) => {
    ws.on('unexpected-response', (req, res) => {
      resolve(res.statusCode);
      req.destroy();
    });
    ws.on('open', () => {
      ws.terminate();
      reject(new Error(`${path}: upgrade was accepted`));
    });
    ws.on('error', () => {});
  });
  return within(status, `answer to the upgrade of ${path}`);
}

export async function postJson(port, path, body) {
  const res = await fetch(`http://127.0.0.1:${port}${path}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}
