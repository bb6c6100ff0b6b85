// Soak: many WebRTC sessions one after the other against one agent, which
// must give back what each of them took. Run it inside a network namespace
// of its own (run-in-netns.sh), like the other end-to-end tests:
//
//   QM_BUILD_DIR=<build> ./run-in-netns.sh node --test soak.test.mjs
//
// (QM_SOAK_SESSIONS=<n> runs n sessions instead of 30.)
//
// Each session: the viewer connects, the session moves onto the data
// channel ("rtc-active"), a few frames arrive, the viewer says "bye". The
// agent's descriptors, threads and resident memory after the warm-up are
// compared with those after all sessions, and so is the CPU share the idle
// agent uses; its anonymous memory is compared over each half of the
// sessions.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import {
  AGENT, accessNumber, agentEnv, launchBrowser, makeWait, openViewer, skip, startDevServer, startProcess, stopProcess,
} from './harness.mjs';

// Sessions before the baseline is taken: the allocator's share of the
// resident size grows over about the first 25.
const WARMUP = 25;
const SESSIONS = Number(process.env.QM_SOAK_SESSIONS ?? 30);
const FRAMES = 3;
// What may stay after all sessions, measured against the warm-up. A session
// that leaked its peer connection kept 13 descriptors, a thread and about
// 0.5 MB (with the arenas capped as below). Without a leak the
// descriptors and threads come back exactly (GLib may keep up to two idle
// worker threads for a while).
// An idle agent's CPU share may not grow by more than two percent of a
// core (a task left spinning after a session would).
const LIMITS = { fds: 3, threads: 2, cpu: 0.02 };
// Memory is the anonymous part of the resident size (heap, arenas, stacks):
// the pages of the libraries it maps count once they are touched, whatever
// the session. A leak grows it in every stretch of sessions; the
// allocator's high-water mark rises in steps, by chance, when more frame
// buffers happen to be in flight at once on a loaded machine (one such step
// took a CI run 6.0 MB over 30 sessions), and stays flat otherwise: 300
// sessions gave +1.9 MB, all of it within the first 130, and the resident
// size of the libraries did not move. So memory fails only when both halves
// of the sessions grew it by more than HALF_KIB each (a leaked peer
// connection: 7.5 MB in 15 sessions), or all of them by more than TOTAL_KIB.
const HALF_KIB = 3 * 1024;
const TOTAL_KIB = 12 * 1024;
const IDLE_MS = 2_000;
const TICKS = 100; // clock ticks per second of /proc/<pid>/stat
// The agent is quiet once nothing has changed for QUIET_MS (at most
// SETTLE_MS, which leaves room for the warm-up on a loaded machine). What a
// session held is given back within a second of its end (the WebRTC
// teardown waits at most 0.5 s for the viewer to answer the close of its
// channels, side by side with the other teardowns); RETURN_MS is twice that.
const QUIET_MS = 1_000;
const SETTLE_MS = 10_000;
const RETURN_MS = 2_000;
// glibc gives new threads arenas of their own, up to eight per core, and
// keeps what was freed in them: uncapped, the resident size climbs with the
// number of arenas while the bytes in use stay put (15 cores: 25 arenas,
// 72 MB taken, 11.7 MB in use after 25 sessions; 82 arenas, 195 MB, 12.9 MB
// after 105), which would hide a leak or look like one.
const ARENAS = '2';
// And a fixed threshold for mapping large blocks of their own (the agent
// soak's too): glibc raises it to the largest block freed so far, after
// which freed frame buffers stay in an arena, and on a loaded machine, where
// more of them are in flight at once, the resident size then rose by up to
// 7 MB over the 30 sessions without anything leaking.
const MMAP_THRESHOLD = '131072';

const ctx = { dir: '', server: null, agent: null, port: 0, code: '', browser: null, page: null };

function diagnostics() {
  const tail = (proc) => (proc ? `--- ${proc.name}:\n${proc.output.slice(-30).join('\n')}` : '');
  return `\n${tail(ctx.agent)}\n${tail(ctx.server)}`;
}

const { waitFor, poll } = makeWait(diagnostics);
const viewer = (fn, arg) => ctx.page.evaluate(fn, arg);

// usage reads the agent's descriptors, threads, resident memory and the CPU
// time it used so far (clock ticks, utime + stime of /proc/<pid>/stat).
function usage() {
  const pid = ctx.agent.child.pid;
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1]);
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return {
    fds: readdirSync(`/proc/${pid}/fd`).length, threads: field('Threads'), rssKiB: field('VmRSS'),
    anonKiB: field('RssAnon'),
    cpuTicks: Number(rest[11]) + Number(rest[12]),
  };
}

// idleCPU is the share of one core the agent uses over IDLE_MS without a
// session.
async function idleCPU() {
  const before = usage().cpuTicks;
  await new Promise((resolve) => setTimeout(resolve, IDLE_MS));
  return (usage().cpuTicks - before) / TICKS / (IDLE_MS / 1000);
}

const mb = (kib) => (kib / 1024).toFixed(1);
const show = (u) => `${u.fds} descriptors, ${u.threads} threads, ${mb(u.rssKiB)} MB resident ` +
  `(${mb(u.anonKiB)} MB anonymous)` +
  (u.cpu === undefined ? '' : `, ${(u.cpu * 100).toFixed(1)} % CPU idle`) +
  `, ${(u.cpuTicks / TICKS).toFixed(1)} s CPU in all`;

// The names of the agent's threads, for a failure message.
function threadNames() {
  const dir = `/proc/${ctx.agent.child.pid}/task`;
  return readdirSync(dir).map((id) => readFileSync(`${dir}/${id}/comm`, 'utf8').trim()).sort().join(', ');
}

// quiet waits until the agent's descriptors and threads have not changed
// for QUIET_MS (at most SETTLE_MS) and returns its usage then.
async function quiet() {
  let last = usage();
  let since = Date.now();
  await poll(() => {
    const u = usage();
    if (u.fds !== last.fds || u.threads !== last.threads) since = Date.now();
    last = u;
    return Date.now() - since >= QUIET_MS;
  }, SETTLE_MS);
  return last;
}

// One session from the viewer's connect to its end.
async function session(n) {
  if (n > 0) {
    await waitFor('the connect button', () => viewer(() => !document.getElementById('connect-button').disabled));
    await ctx.page.click('#connect-button');
  }
  await waitFor(`session ${n}: the data channel in use`, () => viewer(() => window.qmViewer.state.transport === 'rtc'));
  const frames = await viewer(() => window.qmViewer.counters.frames);
  await waitFor(`session ${n}: ${FRAMES} frames`,
    () => viewer((f) => window.qmViewer.counters.frames >= f, frames + FRAMES));
  await ctx.page.click('#disconnect');
  await waitFor(`session ${n}: its end`, () => viewer(() => window.qmViewer.state.phase === 'ended'));
}

before(async () => {
  if (skip) return;
  ctx.dir = mkdtempSync(path.join(tmpdir(), 'qm-soak-'));
  ({ proc: ctx.server, port: ctx.port } = await startDevServer(['--allow-no-consent']));
  const home = path.join(ctx.dir, 'home');
  mkdirSync(home);
  ctx.agent = startProcess('agent', AGENT,
    ['-mode', 'quicksupport', '-server', `http://127.0.0.1:${ctx.port}`], {
      cwd: ctx.dir,
      env: agentEnv(home, ctx.dir, {
        QM_DESKTOP: 'demo', QM_DEMO_EVENTS: path.join(ctx.dir, 'events'), MALLOC_ARENA_MAX: ARENAS,
        MALLOC_MMAP_THRESHOLD_: MMAP_THRESHOLD,
      }),
    });
  ctx.code = await accessNumber(ctx.port, waitFor);
  ctx.browser = await launchBrowser();
  ctx.page = await ctx.browser.newPage();
  await openViewer(ctx.page, ctx.port, ctx.code);
});

after(async () => {
  await ctx.browser?.close().catch(() => {});
  await stopProcess(ctx.agent);
  await stopProcess(ctx.server);
  if (ctx.dir) rmSync(ctx.dir, { recursive: true, force: true });
});

test(`${SESSIONS} WebRTC sessions leave no descriptors, threads, memory or CPU use behind`,
  { skip, timeout: Math.max(150_000, (WARMUP + SESSIONS) * 2_500) }, async (t) => {
    for (let n = 0; n < WARMUP; n++) await session(n);
    const base = await quiet();
    base.cpu = await idleCPU();
    t.diagnostic(`after ${WARMUP} sessions: ${show(base)}`);

    const started = Date.now();
    const half = Math.floor(SESSIONS / 2);
    for (let n = WARMUP; n < WARMUP + half; n++) await session(n);
    const mid = await quiet();
    t.diagnostic(`after ${WARMUP + half} sessions: ${show(mid)}`);
    for (let n = WARMUP + half; n < WARMUP + SESSIONS; n++) await session(n);
    const ended = Date.now();
    t.diagnostic(`${SESSIONS} sessions in ${((ended - started) / 1000).toFixed(1)} s`);

    const returned = (u) => u.fds <= base.fds + LIMITS.fds && u.threads <= base.threads + LIMITS.threads;
    const back = await poll(() => returned(usage()), RETURN_MS);
    const returnedMs = Date.now() - ended;
    const last = await quiet();
    last.cpu = await idleCPU();
    const grew = [mid.anonKiB - base.anonKiB, last.anonKiB - mid.anonKiB];
    const signed = (kib) => `${kib >= 0 ? '+' : ''}${mb(kib)}`;
    t.diagnostic(`after ${WARMUP + SESSIONS} sessions: ${show(last)}`);
    t.diagnostic(`descriptors and threads ${back ? 'back' : 'not back'} ${returnedMs} ms after the last ` +
      `session; anonymous memory ${signed(grew[0])} MB and ${signed(grew[1])} MB over the two halves`);
    const figures = `after ${SESSIONS} more sessions: ${show(last)}; after ${half} of them: ${show(mid)}; ` +
      `after the warm-up: ${show(base)}`;
    assert.ok(returned(last), `${figures}\nthreads: ${threadNames()}${diagnostics()}`);
    assert.ok(back, `descriptors and threads not back within ${RETURN_MS} ms of the last session: ` +
      `${figures}${diagnostics()}`);
    assert.ok(last.cpu <= base.cpu + LIMITS.cpu, `idle CPU ${figures}${diagnostics()}`);
    assert.ok(Math.min(...grew) <= HALF_KIB && grew[0] + grew[1] <= TOTAL_KIB,
      `anonymous memory grew by more than ${mb(HALF_KIB)} MB in both halves, or by more than ` +
      `${mb(TOTAL_KIB)} MB in all: ${figures}${diagnostics()}`);
  });
