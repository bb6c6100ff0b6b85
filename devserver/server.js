#!/usr/bin/env node
// Development server for the Quillowmar agent, bound to loopback.
//
//   node server.js [--port N] [--allow-no-consent] [--tls-cert F --tls-key F] [--registration-key K]
//     --port N             or QM_DEV_PORT=N; default 8080, 0 = any free port
//     --allow-no-consent   POST /api/sessions may say "consent": false (tests)
//     --tls-cert/--tls-key https and wss with this certificate (PEM files);
//                          enrollment, links and host access need https
//     --registration-key K a key accepted by /api/agent/register (default
//                          "dev-key"; may be repeated)

import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { WebSocketServer } from 'ws';
import { AgentRegistry } from './lib/agents.js';
import { SessionBroker } from './lib/sessions.js';
import { HostDesk } from './lib/hosts.js';
import { EnrollmentDesk } from './lib/enrollment.js';
import { createHttpHandler, requestUrl } from './lib/http.js';

const HOST = '127.0.0.1';
const DEFAULT_PORT = 8080;
const MAX_CONTROL_MESSAGE = 4 * 1024 * 1024;
const MAX_SESSION_MESSAGE = 4 * 1024 * 1024;

// Starts the HTTP and WebSocket server. Resolves once it listens.
export async function startServer({
  port = DEFAULT_PORT, log = console.log, maxFile, ice, setupTimeoutMs, allowNoConsent, hostOptions = {},
  enrollmentOptions = {}, tls, ...registryOptions
} = {}) {
  const registry = new AgentRegistry({ log, ...registryOptions });
  const sessions = new SessionBroker(registry, { log, maxFile, ice, setupTimeoutMs, allowNoConsent });
  const hosts = new HostDesk(registry, sessions, { log, ...hostOptions });
  const enrollment = new EnrollmentDesk({ log, ...enrollmentOptions });
  const handler = createHttpHandler(registry, sessions, hosts, enrollment);
  // With tls ({cert, key} as PEM texts) the server speaks https and wss.
  const server = tls ? https.createServer({ cert: tls.cert, key: tls.key }, handler) : http.createServer(handler);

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

  return {
    server, registry, sessions, hosts, enrollment, port: server.address().port, upgrades, close,
    url: `${tls ? 'https' : 'http'}://${HOST}:${server.address().port}`,
  };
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

// Takes the options with a value (--name V or --name=V) out of argv.
export function takeOptions(argv, names) {
  const rest = [];
  const found = Object.fromEntries(names.map((n) => [n, []]));
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const name = names.find((n) => arg === `--${n}` || arg.startsWith(`--${n}=`));
    if (!name) {
      rest.push(arg);
    } else if (arg === `--${name}`) {
      if (i + 1 >= argv.length) throw new Error(`--${name} needs a value`);
      found[name].push(argv[++i]);
    } else {
      found[name].push(arg.slice(name.length + 3));
    }
  }
  return { rest, found };
}

async function main() {
  const args = process.argv.slice(2);
  const allowNoConsent = args.includes('--allow-no-consent');
  let port;
  let tls;
  let registrationKeys;
  try {
    const { rest, found } = takeOptions(args.filter((a) => a !== '--allow-no-consent'),
      ['tls-cert', 'tls-key', 'registration-key']);
    port = parsePort(rest, process.env);
    if (found['tls-cert'].length || found['tls-key'].length) {
      if (found['tls-cert'].length !== 1 || found['tls-key'].length !== 1) {
        throw new Error('--tls-cert and --tls-key go together');
      }
      tls = { cert: readFileSync(found['tls-cert'][0]), key: readFileSync(found['tls-key'][0]) };
    }
    if (found['registration-key'].length) registrationKeys = found['registration-key'];
  } catch (err) {
    console.error(`devserver: ${err.message}`);
    console.error('usage: node server.js [--port N] [--allow-no-consent] [--tls-cert F --tls-key F] [--registration-key K]');
    process.exit(2);
  }
  let running;
  try {
    running = await startServer({
      port, allowNoConsent, tls, enrollmentOptions: registrationKeys ? { registrationKeys } : {},
    });
  } catch (err) {
    console.error(`devserver: cannot listen on ${HOST}:${port}: ${err.message}`);
    process.exit(1);
  }
  console.log(`devserver listening on ${running.url}`);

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
