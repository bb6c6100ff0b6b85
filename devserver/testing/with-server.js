// Runs a test against an in-process server on a free loopback port.

import { startServer } from '../server.js';
import { within } from './fake-agent.js';

// Calls fn(server, logs) and closes the server afterwards. `logs` holds the
// server's log lines; logs.waitFor(pred) resolves with the first matching
// line, past or future.
export async function withServer(options, fn) {
  const logs = [];
  const waiters = [];
  const log = (line) => {
    logs.push(line);
    for (const w of [...waiters]) {
      if (w.pred(line)) waiters.splice(waiters.indexOf(w), 1) && w.resolve(line);
    }
  };
  logs.waitFor = (pred) => {
    const seen = logs.find(pred);
    if (seen) return Promise.resolve(seen);
    return within(new Promise((resolve) => waiters.push({ pred, resolve })), 'log line');
  };
  const srv = await startServer({ port: 0, log, ...options });
  try {
    await fn(srv, logs);
  } finally {
    await srv.close();
  }
}
