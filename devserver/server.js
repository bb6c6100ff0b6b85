#!/usr/bin/env node
// Development server for the Quillowmar agent, bound to loopback.
//
//   node server.js [--port N] [--allow-no-consent]
//     --port N             or QM_DEV_PORT=N; default 8080, 0 = any free port
//     --allow-no-consent   POST /api/sessions may say "consent": false (tests)

import http from 'node:http';
import { pathToFileURL } from 'node:url';
import { WebSocketServer } from 'ws';
import { AgentRegistry } from './lib/agents.js';
import { SessionBroker } from './lib/sessions.js';
import { HostDesk } from './lib/hosts.js';
import { createHttpHandler, requestUrl } from './lib/http.js';

const HOST = '127.0.0.1';
const DEFAULT_PORT = 8080;
const MAX_CONTROL_MESSAGE = 4 * 1024 * 1024;
const MAX_SESSION_MESSAGE = 4 * 1024 * 1024;

// Starts the HTTP and WebSocket server. Resolves once it listens.
export async function startServer({
  port = DEFAULT_PORT, log = console.log, maxFile, ice, setupTimeoutMs, allowNoConsent, hostOptions = {},
  ...registryOptions
} = {}) {
  const registry = new AgentRegistry({ log, ...registryOptions });
  const sessions = new SessionBroker(registry, { log, maxFile, ice, setupTimeoutMs, allowNoConsent });
  const hosts = new HostDesk(registry, sessions, { log, ...hostOptions });
  const server = http.createServer(createHttpHandler(registry, sessions, hosts));

  // WebSocket endpoints by path; each gets its own WebSocketServer, and
  // `admit` may refuse the upgrade with an HTTP status before it happens.
  const socketServer = (maxPayload) => new WebSocketServer({ noServer: true, maxPayload });
  const upgrades = new Map([
    ['/ws/agent', {
      wss: socketServer(MAX_CONTROL_MESSAGE),
      connect: (ws) => registry.attach(ws),
    }],
    ['/ws/agent/session', {
      wss: socketServer(MAX_SESSION_MESSAGE),
      admit: (req, url) => sessions.admitAgent(req, url),
      connect: (ws, { session }) => sessions.attachAgent(ws, session),
    }],
    ['/ws/viewer', {
      wss: socketServer(MAX_SESSION_MESSAGE),
      admit: (req, url) => sessions.admitViewer(req, url),
      connect: (ws, { session }) => sessions.attachViewer(ws, session),
    }],
  ]);

  server.on('upgrade', (req, socket, head) => {
    const url = requestUrl(req);
    const route = url && upgrades.get(url.pathname);
    const admitted = !url ? { status: 400 } : !route ? { status: 404 } : route.admit ? route.admit(req, url) : {};
    if (admitted.status) {
      const text = http.STATUS_CODES[admitted.status];
      socket.on('error', () => {});
      socket.end(`HTTP/1.1 ${admitted.status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    route.wss.handleUpgrade(req, socket, head, (ws) => route.connect(ws, admitted));
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, HOST, () => {
      server.off('error', reject);
      resolve();
    });
  });

  const close = () => new Promise((resolve) => {
    hosts.close();
    sessions.close();
    registry.close();
    for (const { wss } of upgrades.values()) wss.close();
    server.close(() => resolve());
    // Upgraded sockets that do not finish their closing handshake quickly.
    setTimeout(() => {
      for (const { wss } of upgrades.values()) for (const ws of wss.clients) ws.terminate();
      server.closeAllConnections();
    }, 500).unref();
  });

  return { server, registry, sessions, hosts, port: server.address().port, upgrades, close };
}

export function parsePort(argv, env) {
  let value = env.QM_DEV_PORT;
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--port') {
      if (i + 1 >= argv.length) throw new Error('--port needs a value');
      value = argv[++i];
    } else if (arg.startsWith('--port=')) {
      value = arg.slice('--port='.length);
    } else {
      throw new Error(`unknown argument ${JSON.stringify(arg)}`);
    }
  }
  if (value === undefined || value === '') return DEFAULT_PORT;
  if (!/^\d+$/.test(value) || Number(value) > 65535) {
    throw new Error(`invalid port ${JSON.stringify(value)}`);
  }
  return Number(value);
}

async function main() {
  const args = process.argv.slice(2);
  const allowNoConsent = args.includes('--allow-no-consent');
  let port;
  try {
    port = parsePort(args.filter((a) => a !== '--allow-no-consent'), process.env);
  } catch (err) {
    console.error(`devserver: ${err.message}`);
    console.error('usage: node server.js [--port N] [--allow-no-consent]');
    process.exit(2);
  }
  let running;
  try {
    running = await startServer({ port, allowNoConsent });
  } catch (err) {
    console.error(`devserver: cannot listen on ${HOST}:${port}: ${err.message}`);
    process.exit(1);
  }
  console.log(`devserver listening on http://${HOST}:${running.port}`);

  let stopping = false;
  const stop = async (signal) => {
    if (stopping) return;
    stopping = true;
    console.log(`devserver: ${signal}, shutting down`);
    await running.close();
    process.exit(0);
  };
  process.on('SIGINT', () => stop('SIGINT'));
  process.on('SIGTERM', () => stop('SIGTERM'));
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  await main();
}
