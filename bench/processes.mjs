// What the whole-program benchmarks share: their child processes (started
// with their error output kept, stopped with TERM and then KILL), waits with
// a limit, a process's CPU time and a rate for the tables.

import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// starter returns start(command, args, options): spawns with the defaults
// (options win), keeps the last keep bytes of the child's error output in
// child.errText and adds the child to children (for the clean-up at exit).
export function starter(children, defaults = () => ({}), keep = 4000) {
  return (command, args, options = {}) => {
    const child = spawn(command, args, { ...defaults(), ...options });
    child.errText = '';
    child.stderr?.on('data', (d) => { child.errText = (child.errText + d).slice(-keep); });
    child.on('error', (err) => { child.errText += err.message; });
    children.push(child);
    return child;
  };
}

// stop ends a child: its input closed, TERM, and KILL after graceMs.
export async function stop(child, graceMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.stdin?.end();
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await exited;
  clearTimeout(timer);
}

// waitFor polls fn every 50 ms until it gives something truthy, at most ms.
export async function waitFor(what, fn, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// cpuSeconds is utime + stime of a process (all its threads) in seconds.
const TICK = Number(execFileSync('getconf', ['CLK_TCK']).toString()) || 100;
export function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICK;
}

// fmtRate writes bytes per second for the tables.
export function fmtRate(v) {
  if (v >= 1e6) return `${(v / 1e6).toFixed(2)} MB/s`;
  if (v >= 1e3) return `${(v / 1e3).toFixed(1)} kB/s`;
  return `${v.toFixed(0)} B/s`;
}
