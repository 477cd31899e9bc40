// Shared pieces of the loop benchmarks. Run by the machine's own node, which
// drives the two hosts under test and plays the load client.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const SERVERS = path.join(__dirname, 'servers');

// The two hosts of every comparison: the combined Qt loop and node's own loop.
// BENCH_HOST names another halvorn-run to take as the host (an older build,
// for before/after figures against the same baseline). BENCH_BEFORE names an
// older halvorn-run to run as a third server, "before", beside both in the
// same run (the benchmarks that support it say so).
function hosts(buildDir) {
  const dir = path.resolve(buildDir, 'examples', 'halvorn-run');
  const found = {
    host: process.env.BENCH_HOST ? path.resolve(process.env.BENCH_HOST) : path.join(dir, 'halvorn-run'),
    plain: path.join(dir, 'halvorn-run-plain'),
  };
  if (process.env.BENCH_BEFORE) found.before = path.resolve(process.env.BENCH_BEFORE);
  for (const exe of Object.values(found)) {
    if (!fs.existsSync(exe)) throw new Error(`missing ${exe} (build it first)`);
  }
  return found;
}

function hostEnv() {
  return { ...process.env, QT_QPA_PLATFORM: 'offscreen' };
}

// Starts a script under a host and resolves once it printed "ready ...".
// The child's further output is passed through to our standard error.
// With `cpu` set, the server and all its threads run on that CPU only.
function startServer(exe, script, args = [], { timeoutMs = 15000, cpu } = {}) {
  return new Promise((resolve, reject) => {
    const argv = [exe, path.join(SERVERS, script), ...args];
    if (cpu !== undefined) argv.unshift('taskset', '-c', String(cpu));
    const child = spawn(argv[0], argv.slice(1), {
      env: hostEnv(),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${path.basename(exe)} ${script}: not ready within ${timeoutMs} ms`));
    }, timeoutMs);
    child.on('error', (err) => { clearTimeout(timer); reject(err); });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(exe)} ${script}: exited early (${signal || code})`));
    });
    child.stderr.on('data', (d) => {
      const text = d.toString().replace(/^QStandardPaths: XDG_RUNTIME_DIR not set.*\n/m, '');
      if (text) process.stderr.write(text);
    });
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      clearTimeout(timer);
      child.removeAllListeners('exit');
      const m = /^ready\s*(\d*)/.exec(line);
      if (!m) {
        child.kill('SIGKILL');
        reject(new Error(`${path.basename(exe)} ${script}: unexpected "${line}"`));
        return;
      }
      resolve({ child, port: m[1] ? Number(m[1]) : 0 });
    });
  });
}

// Ends a server: SIGTERM, which the scripts answer by exiting; a second
// SIGTERM (the host cancels the first quit while a server listens) and at
// last SIGKILL if it is still there.
function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) { resolve(); return; }
    const timers = [];
    child.once('exit', () => { timers.forEach(clearTimeout); resolve(); });
    child.kill('SIGTERM');
    timers.push(setTimeout(() => child.kill('SIGTERM'), 1000));
    timers.push(setTimeout(() => child.kill('SIGKILL'), 4000));
  });
}

// Runs a command to its end, with a hard time limit; resolves with its output.
function run(cmd, args, { timeoutMs = 60000, env } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env: env || process.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve(out);
      else reject(new Error(`${cmd} ended with ${signal || code}: ${err.trim()}`));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Busy jiffies of every CPU this process may run on.
function cpuBusy() {
  const busy = new Map();
  for (const line of fs.readFileSync('/proc/stat', 'utf8').split('\n')) {
    const m = /^cpu(\d+)\s+(.*)/.exec(line);
    if (!m) continue;
    const f = m[2].split(/\s+/).map(Number);
    busy.set(Number(m[1]), f.reduce((a, b) => a + b, 0) - f[3] - f[4]);  // all but idle, iowait
  }
  return busy;
}

// The `count` CPUs that were least busy over a short look, quietest first.
async function quietCpus(count) {
  const before = cpuBusy();
  await sleep(500);
  const after = cpuBusy();
  return [...after.keys()]
    .sort((a, b) => (after.get(a) - before.get(a)) - (after.get(b) - before.get(b)) || a - b)
    .slice(0, count);
}

// Keeps this process's main thread (the load client) on one CPU.
function pinSelf(cpu) {
  require('child_process').execFileSync('taskset', ['-p', '-c', String(cpu), String(process.pid)], { stdio: 'ignore' });
}

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const rank = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[rank];
}

const median = (values) => percentile(values, 50);

function ratio(a, b) {
  return b > 0 ? a / b : NaN;
}

function fmt(x, digits = 3) {
  return Number.isFinite(x) ? x.toFixed(digits) : 'n/a';
}

function load() {
  return os.loadavg().map((x) => x.toFixed(2)).join(' ');
}

// One line per figure for run.sh's summary table, tab-separated:
// ROW, benchmark, figure, host, plain, ratio, target, met.
function row(bench, figure, host, plain, r, target, met) {
  const verdict = met === undefined ? '-' : met ? 'met' : 'MISSED';
  console.log(['ROW', bench, figure, host, plain, r, target, verdict].join('\t'));
}

function main(fn) {
  fn(process.argv[2] || 'build').then(
    () => process.exit(0),
    (err) => {
      console.error(`${path.basename(process.argv[1])}: ${err.stack || err}`);
      process.exit(1);
    },
  );
}

module.exports = { hosts, hostEnv, startServer, stop, run, sleep, quietCpus, pinSelf, percentile, median, ratio, fmt, load, row, main, SERVERS };
