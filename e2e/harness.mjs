// Shared pieces of the end-to-end tests: the built agent, the dev server and
// headless Chromium, with their output kept for failure messages.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.dirname(HERE);
export const BUILD_DIR = path.resolve(process.env.QM_BUILD_DIR ?? path.join(ROOT, 'build'));
export const AGENT = path.join(BUILD_DIR, 'bin', 'quillowmar-agent');
// A bound for waits on the agent and the browser, generous for a loaded two-core machine;
// waits end as soon as their condition holds.
export const WAIT_MS = 30_000;
export const RTC_ANSWER_MS = 10_000;

// The chromium on PATH, or the one QM_CHROMIUM names.
function findChromium() {
  if (process.env.QM_CHROMIUM) return process.env.QM_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir || '.', name);
      try {
        accessSync(file, constants.X_OK);
        return file;
      } catch {
        // not here
      }
    }
  }
  return '';
}

async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch {
    return null;
  }
}

export const chromiumPath = findChromium();
export const playwright = await loadPlaywright();
const missing = [
  !chromiumPath && 'chromium on PATH',
  !playwright && 'playwright-core (npm ci in e2e/)',
  !existsSync(AGENT) && AGENT,
].filter(Boolean);
export const skip = missing.length > 0 ? `missing: ${missing.join(', ')} (QM_BUILD_DIR names the build)` : false;

// onPath says whether a program of that name is on PATH.
export function onPath(name) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// A child process whose output is kept for failure messages.
export function startProcess(name, command, args, options) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  const output = [];
  for (const stream of [child.stdout, child.stderr]) {
    createInterface({ input: stream }).on('line', (line) => {
      output.push(line);
      if (output.length > 200) output.shift();
    });
  }
  child.on('error', (err) => output.push(`${name}: ${err.message}`));
  return { name, child, output };
}

export async function stopProcess(proc) {
  if (!proc || proc.child.exitCode !== null || proc.child.signalCode !== null) return;
  const exited = new Promise((resolve) => proc.child.once('exit', resolve));
  proc.child.kill('SIGTERM');
  const timer = setTimeout(() => proc.child.kill('SIGKILL'), 3000);
  await exited;
  clearTimeout(timer);
}


// startDevServer starts the dev server on a free port and returns it with
// the port it reports.
export async function startDevServer(extraArgs = []) {
  const proc = startProcess('devserver', process.execPath,
    [path.join(ROOT, 'devserver', 'server.js'), '--port', '0', ...extraArgs], { cwd: ROOT });
  const firstLine = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: proc.child.stdout });
    lines.once('line', resolve);
    proc.child.once('exit', (code) => reject(new Error(`devserver exited (${code})`)));
  });
  const m = /^devserver listening on http:\/\/127\.0\.0\.1:(\d+)$/.exec(firstLine);
  assert.ok(m, `unexpected first line of the dev server: ${firstLine}`);
  return { proc, port: Number(m[1]) };
}

// agentEnv is the environment of an agent under test.
export function agentEnv(home, tmp, extra = {}) {
  return {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    TMPDIR: tmp,
    // Used by sanitizer builds only.
    LSAN_OPTIONS: `suppressions=${path.join(HERE, 'lsan.supp')}:print_suppressions=0`,
    ...extra,
  };
}

// accessNumber waits for the quick-support agent's access number.
export function accessNumber(port, waitFor) {
  return waitFor('the agent and its access number', async () => {
    const res = await fetch(`http://127.0.0.1:${port}/api/agents`);
    const agents = await res.json();
    return agents.find((a) => a.mode === 'quicksupport' && a.code)?.code;
  });
}

// launchBrowser starts headless Chromium for WebRTC on our own addresses.
export function launchBrowser() {
  const args = [
    '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--disable-quic', '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args });
}

// openViewer opens the viewer for the access number and connects; the
// session request skips the consent question (the server runs with
// --allow-no-consent: the desktops under test have no one to ask).
export async function openViewer(page, port, code, { rtc = true } = {}) {
  await page.route('**/api/sessions', async (route) => {
    const body = JSON.parse(route.request().postData() ?? '{}');
    await route.continue({ postData: JSON.stringify({ ...body, consent: false }) });
  });
  await page.goto(`http://127.0.0.1:${port}/viewer?code=${code}&name=Test`);
  if (!rtc) await page.uncheck('#use-rtc'); // stays on the server's WebSocket
  await page.click('#connect-button');
}

// startXvfb starts a private Xvfb (size "WxH") and waits until it answers.
// The tests run in network namespaces of their own, which keep the
// servers' abstract sockets apart but share /tmp: a server that picks its
// own number (-displayfd) takes no lock file, so servers of tests side by
// side took the same number and replaced each other's socket file. A
// display given by number is locked (/tmp/.X<n>-lock) before the server
// listens, by one server only: numbers are tried until a server holds the
// lock. The server does not reset when its last client leaves (-noreset):
// one that resets refuses whoever connects meanwhile, as the agent did
// right after the readiness probe had left.
export async function startXvfb(size, waitFor) {
  const tried = [];
  for (let attempt = 0; attempt < 20; attempt++) {
    const n = 100 + Math.floor(Math.random() * 900);
    const lock = `/tmp/.X${n}-lock`;
    if (existsSync(lock)) continue;
    const proc = startProcess('Xvfb', 'Xvfb', [`:${n}`, '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset']);
    const display = `:${n}`;
    const state = await waitFor(`the X display ${display} answering`, () => {
      if (proc.child.exitCode !== null || proc.child.signalCode !== null) return 'gone';
      let holder = '';
      try {
        holder = readFileSync(lock, 'utf8').trim();
      } catch {
        return false; // not locked yet
      }
      if (holder !== String(proc.child.pid)) return false;
      try {
        execFileSync('xdpyinfo', [], { env: { PATH: process.env.PATH ?? '/usr/bin:/bin', DISPLAY: display }, stdio: 'ignore', timeout: 5000 });
        return 'ready';
      } catch {
        return false;
      }
    });
    if (state === 'ready') return { proc, display };
    tried.push(`${display}: ${proc.output.slice(-3).join(' ')}`);
  }
  throw new Error(`no X display could be started:\n${tried.join('\n')}`);
}

// logText is the text of every log file under dir (a quick-support agent
// logs into its TMPDIR), one after the other.
export function logText(dir) {
  return readdirSync(dir, { recursive: true }).filter((f) => f.endsWith('.log'))
    .map((f) => readFileSync(path.join(dir, f), 'utf8')).join('');
}

// startQuickSupport starts the agent in quick-support mode against the dev
// server on port, in dir (its home dir/home), with the extra environment.
export function startQuickSupport(dir, port, extraEnv) {
  const home = path.join(dir, 'home');
  mkdirSync(home);
  return startProcess('agent', AGENT, ['-mode', 'quicksupport', '-server', `http://127.0.0.1:${port}`], {
    cwd: dir,
    env: agentEnv(home, dir, extraEnv),
  });
}

// connectViewer opens the viewer for the quick-support agent's access
// number in a fresh headless Chromium and connects.
export async function connectViewer(port, waitFor) {
  const code = await accessNumber(port, waitFor);
  const browser = await launchBrowser();
  const page = await browser.newPage();
  await openViewer(page, port, code);
  return { browser, page };
}

// makeWait returns waitFor and poll helpers that add diag() to failures.
export function makeWait(diag) {
  async function waitFor(what, fn, ms = WAIT_MS) {
    const deadline = Date.now() + ms;
    for (;;) {
      const value = await fn();
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${diag()}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  async function poll(fn, ms) {
    const deadline = Date.now() + ms;
    for (;;) {
      const value = await fn();
      if (value || Date.now() > deadline) return value || null;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  return { waitFor, poll };
}
