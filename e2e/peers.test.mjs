// End to end with scripted viewers (WebSockets of the test's own, no
// browser): a viewer that asks for 2000 downloads, never acknowledges a byte
// and then stops reading must leave the agent with few threads and open
// files, and a second technician must still connect; the same with the
// agent under a process limit of 300 (as an unprivileged user) must not end
// the agent, nor under 256 descriptors keep the second technician out. Run
// inside a network namespace of its own:
//
//   QM_BUILD_DIR=<build> ./run-in-netns.sh node --test peers.test.mjs

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { AGENT, ROOT, accessNumber, agentEnv, makeWait, startDevServer, startProcess, stopProcess } from './harness.mjs';

const require = createRequire(path.join(ROOT, 'devserver', 'server.js'));
const wsPath = path.join(ROOT, 'devserver', 'node_modules', 'ws');
const WebSocket = existsSync(wsPath) ? require('ws') : null;
const skip = !existsSync(AGENT) ? `missing: ${AGENT}` : !WebSocket ? 'missing: devserver/node_modules/ws (npm ci)' : false;
const asRoot = process.getuid?.() === 0;

const DOWNLOADS = 2000;
// What the agent may hold beyond its idle state for one such viewer: a few
// running downloads (a thread and a file each) and the session's own tasks.
const THREAD_BOUND = 40;
const FD_BOUND = 64;

const procs = [];
const dirs = [];
let current = null;
const diagnostics = () => (current ? [current.agent, current.server] : []).filter(Boolean)
  .map((p) => `\n--- ${p.name}:\n${p.output.slice(-30).join('\n')}`).join('');
const { waitFor } = makeWait(diagnostics);

after(async () => {
  for (const p of procs.reverse()) await stopProcess(p);
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

const count = (pid, what) => readdirSync(`/proc/${pid}/${what}`).length;

// A scripted viewer: a session requested by access number, its socket, and
// the messages it has read.
async function scriptedViewer(port, technician) {
  const code = await accessNumber(port, waitFor);
  const res = await fetch(`http://127.0.0.1:${port}/api/sessions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ code, technician, consent: false }),
  });
  const { sid, token } = await res.json();
  assert.ok(sid && token, 'a session');
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws/viewer?sid=${sid}&token=${token}`);
  const v = { ws, messages: [], closed: false };
  ws.on('message', (data, binary) => {
    if (binary) return;
    try {
      v.messages.push(JSON.parse(data.toString()));
    } catch {
      // not JSON
    }
  });
  ws.on('close', () => { v.closed = true; });
  await waitFor(`the hello for ${technician}`, () => v.messages.some((m) => m.t === 'hello'));
  return v;
}

// limits: prlimit's options for the agent; asUser: run it as nobody (a
// process limit does not hold for root).
async function scenario(t, { limits = [], asUser = false } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'qm-e2e-peers-'));
  dirs.push(dir);
  const home = path.join(dir, 'home');
  mkdirSync(home);
  // A file larger than the window of unacknowledged bytes: every download
  // that starts stays running.
  const file = path.join(home, 'gross.bin');
  writeFileSync(file, Buffer.alloc(4 * 1024 * 1024, 7));
  let command = AGENT;
  let args = ['-mode', 'quicksupport'];
  if (asUser) {
    for (const d of [dir, home]) chmodSync(d, 0o777);
    chmodSync(file, 0o644);
    args = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', AGENT, ...args];
  } else {
    args = [AGENT, ...args];
  }
  if (limits.length > 0) {
    command = 'prlimit';
    args = [...limits, '--', ...args];
  } else {
    command = args.shift();
  }
  const { proc: server, port } = await startDevServer(['--allow-no-consent']);
  procs.push(server);
  const agent = startProcess('agent', command, [...args, '-server', `http://127.0.0.1:${port}`], {
    cwd: dir,
    env: agentEnv(home, dir, { QM_DESKTOP: 'demo', QM_DEMO_EVENTS: path.join(dir, 'events') }),
  });
  procs.push(agent);
  current = { agent, server };
  const first = await scriptedViewer(port, 'Erster');
  // The agent itself: prlimit and setpriv exec it in place.
  const pid = agent.child.pid;
  const idle = { threads: count(pid, 'task'), fds: count(pid, 'fd') };

  for (let id = 1; id <= DOWNLOADS; id += 1) first.ws.send(JSON.stringify({ t: 'fget', id, path: file }));
  const refused = () => first.messages.filter((m) => m.t === 'ferr').length;
  const started = () => first.messages.filter((m) => m.t === 'fput').length;
  await waitFor('every download started or refused', () => refused() + started() + 32 >= DOWNLOADS || first.closed);
  assert.equal(first.closed, false, `the session ended${diagnostics()}`);
  assert.ok(started() <= 8, `${started()} downloads running`);
  first.ws.pause();  // and now it stops reading

  const busy = { threads: count(pid, 'task'), fds: count(pid, 'fd') };
  t.diagnostic(`threads ${idle.threads} -> ${busy.threads}, descriptors ${idle.fds} -> ${busy.fds}`);
  assert.ok(busy.threads - idle.threads <= THREAD_BOUND, `threads ${idle.threads} -> ${busy.threads}`);
  assert.ok(busy.fds - idle.fds <= FD_BOUND, `descriptors ${idle.fds} -> ${busy.fds}`);

  const second = await scriptedViewer(port, 'Zweiter');
  assert.equal(agent.child.exitCode, null, `the agent ended${diagnostics()}`);
  second.ws.terminate();
  first.ws.terminate();  // it reads no closing handshake any more
}

test('2000 downloads to a viewer that stops reading keep the agent within bounds', { skip, timeout: 120_000 },
  (t) => scenario(t));

test('the same under a process limit of 300 does not end the agent', {
  skip: skip || (!asRoot && 'needs root to run the agent as another user with its own process limit'),
  timeout: 120_000,
}, (t) => scenario(t, { limits: ['--nproc=300:300'], asUser: true }));

test('the same under a limit of 256 descriptors lets the second technician connect', { skip, timeout: 120_000 },
  (t) => scenario(t, { limits: ['--nofile=256:256'] }));
