// The console benchmarks: Ostrelle (ostrelle-probe, the real application)
// side by side with halvorn-run-plain (node's own loop, no window) in one run.
// Run by the machine's node:  node bench/console/console.js [BUILD_DIR]
//   launch  start to the first prompt painted, against plain running an empty
//           script to its end; medians of alternating runs
//   flood   10 MiB written to standard output by a script, in 100-byte lines,
//           by console.log per line, by one process.stdout.write, and by
//           console.log and console.error in turn: time until all of it is in
//           the output pane (plain: until the driver has read it all from a
//           pipe, from two for the turns), and the peak memory of the process
// Builds nothing; prints a table and exits 0 unless a run failed.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..', '..');
const build = path.resolve(root, process.argv[2] || 'build');
const probe = path.join(build, 'bench', 'console', 'ostrelle-probe');
const plain = path.join(build, 'examples', 'halvorn-run', 'halvorn-run-plain');
const rounds = Number(process.env.BENCH_ROUNDS || 9);
const floodMiB = 10;

for (const exe of [probe, plain]) {
  if (!fs.existsSync(exe)) {
    console.error(`console.js: ${exe} not found; build it first`);
    process.exit(1);
  }
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrelle-bench-'));
const env = {
  ...process.env,
  QT_QPA_PLATFORM: 'offscreen',
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, '.config'),
  XDG_RUNTIME_DIR: home,
};

// Runs `argv`, resolves with its standard output and the milliseconds from
// the spawn until `done(out)` answers true (or the process ended).
function run(argv, extraEnv, done = () => false, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const child = spawn(argv[0], argv.slice(1), { env: { ...env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    let ms = null;
    let doneAt = null;
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.stdout.on('data', (d) => {
      out += d;
      if (ms === null && done(out)) {
        doneAt = process.hrtime.bigint();
        ms = Number(doneAt - start) / 1e6;
      }
    });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (code !== 0) return reject(new Error(`${path.basename(argv[0])}: ${signal || code}\n${err}`));
      const end = process.hrtime.bigint();
      if (ms === null) ms = Number(end - start) / 1e6;
      resolve({ out, err, ms, doneAt: doneAt ?? end, end });
    });
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function launch() {
  const host = [];
  const base = [];
  for (let i = 0; i < rounds; i++) {
    host.push((await run([probe], { OSTRELLE_PROBE: 'launch' }, (out) => out.includes('ready\n'))).ms);
    base.push((await run([plain, path.join(__dirname, 'empty.js')], {})).ms);
  }
  return { host: median(host), base: median(base) };
}

async function flood(write) {
  const rates = [];
  const baseRates = [];
  const peaks = [];
  const basePeaks = [];
  const bytes = floodMiB * 1024 * 1024;
  for (let i = 0; i < Math.max(3, Math.ceil(rounds / 3)); i++) {
    const r = await run([probe], { OSTRELLE_PROBE: 'flood', OSTRELLE_PROBE_MIB: String(floodMiB), OSTRELLE_PROBE_WRITE: write });
    const [, shown, ms, , , peakAfter] = r.out.trim().split(/\s+/).map(Number);
    if (shown !== bytes) throw new Error(`probe reported ${r.out}`);
    rates.push(floodMiB / (ms / 1000));
    peaks.push(peakAfter / 1024);

    // Plain: from the "start" line until every byte has been read.
    // The turns: until the process has ended, its standard error read too.
    let started = null;
    let received = 0;
    const b = await run([plain, path.join(__dirname, 'flood.js'), String(floodMiB), write], {}, (out) => {
      if (started === null && out.startsWith('start\n')) started = process.hrtime.bigint();
      received = out.length - 'start\n'.length;
      return write !== 'turns' && received >= bytes;
    });
    const total = Number((write === 'turns' ? b.end : b.doneAt) - started) / 1e6;
    baseRates.push(floodMiB / (total / 1000));
    basePeaks.push(Number(/peak (\d+)/.exec(b.err)[1]) / 1024);
  }
  return { rate: median(rates), baseRate: median(baseRates), peak: Math.max(...peaks), basePeak: Math.max(...basePeaks) };
}

// Peak memory of Ostrelle after a flood of `mib` MiB in 64 KiB blocks (the
// script's own memory stays flat), and how fast the pane was given it.
async function peakAfter(mib) {
  const peaks = [];
  const rates = [];
  for (let i = 0; i < 2; i++) {
    const r = await run([probe], { OSTRELLE_PROBE: 'flood', OSTRELLE_PROBE_MIB: String(mib), OSTRELLE_PROBE_WRITE: 'blocks' },
      () => false, 300000);
    const [, given, ms, , , peakAfter] = r.out.trim().split(/\s+/).map(Number);
    if (given !== mib * 1024 * 1024) throw new Error(`probe reported ${r.out}`);
    peaks.push(peakAfter / 1024);
    rates.push(mib / (ms / 1000));
  }
  return { peak: Math.max(...peaks), rate: median(rates) };
}

// A key's round trip (posted to handled, posted to painted) with nothing going
// on, then during a flood of 100 MiB by console.log per line.
async function keys() {
  const r = await run([probe], { OSTRELLE_PROBE: 'keys', OSTRELLE_PROBE_MIB: '100', OSTRELLE_PROBE_KEYS: '100' }, () => false, 300000);
  const parse = (what) => {
    const m = new RegExp(`keys ${what} (\\d+) (\\S+) (\\S+) (\\S+) (\\S+) (\\S+) (\\S+)`).exec(r.out);
    if (!m) throw new Error(`probe reported ${r.out}`);
    const [n, p50, p99, max, paintP50, paintP99, paintMax] = m.slice(1).map(Number);
    return { n, p50, p99, max, paintP50, paintP99, paintMax };
  };
  const flood = /^flood (\d+) (\d+)$/m.exec(r.out);
  return { idle: parse('idle'), flood: parse('flood'), floodRate: Number(flood[1]) / 1048576 / (Number(flood[2]) / 1000) };
}

(async () => {
  console.log(`console benchmarks, build ${build}; ${os.cpus().length} CPUs, load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  const rows = [['benchmark', 'figure', 'ostrelle', 'plain', 'ratio', 'target', 'verdict']];
  // BENCH_ONLY=keys,scrollback (for instance) runs only those groups.
  const only = (group) => !process.env.BENCH_ONLY || process.env.BENCH_ONLY.split(',').includes(group);
  if (only('launch')) {
  const l = await launch();
  rows.push(['launch', 'ms to first prompt (plain: empty script)', l.host.toFixed(0), l.base.toFixed(0),
    (l.host / l.base).toFixed(2), '<= 1.3 x', l.host / l.base <= 1.3 ? 'met' : 'missed']);
  }
  for (const write of only('flood') ? ['lines', 'once', 'turns'] : []) {
    const f = await flood(write);
    const how = { lines: 'console.log per line', once: 'one stdout.write', turns: 'console.log and .error in turn' }[write];
    rows.push([`flood ${floodMiB} MiB`, `MiB/s into the pane, ${how}`, f.rate.toFixed(1), f.baseRate.toFixed(1),
      (f.rate / f.baseRate).toFixed(2), '>= 20 MiB/s', f.rate >= 20 ? 'met' : 'missed']);
    rows.push([`flood ${floodMiB} MiB`, `peak MiB of the process, ${how}`, f.peak.toFixed(0), f.basePeak.toFixed(0),
      (f.peak / f.basePeak).toFixed(2), 'bounded', '']);
  }
  if (only('keys')) {
  const k = await keys();
  for (const [label, a, b] of [['handled', 'p50', 'p99'], ['handled', 'max', 'max'], ['painted', 'paintP50', 'paintP99'],
    ['painted', 'paintMax', 'paintMax']]) {
    const shown = a === b ? `max` : 'p50 / p99';
    const cell = (x) => (a === b ? x[a].toFixed(1) : `${x[a].toFixed(1)} / ${x[b].toFixed(1)}`);
    rows.push(['key during flood', `ms key to ${label}, ${shown} (plain col.: idle)`, cell(k.flood), cell(k.idle),
      (k.flood[b] / Math.max(k.idle[b], 0.01)).toFixed(1), '<= 100 ms', k.flood[b] <= 100 ? 'met' : 'missed']);
  }
  rows.push(['key during flood', 'MiB/s given to the pane meanwhile', k.floodRate.toFixed(1), '', '', '', '']);
  }
  if (only('scrollback')) {
  // The limit's worth: the pane's default 4,400,000 characters (before its
  // 50,000 lines at 100 bytes a line), about 4 MiB.
  const limitMiB = 4;
  const small = await peakAfter(10 + limitMiB);
  const large = await peakAfter(1024);
  rows.push(['scrollback', `peak MiB after 1 GiB (plain col.: after 10 MiB + the limit, ${10 + limitMiB} MiB)`, large.peak.toFixed(0),
    small.peak.toFixed(0), (large.peak / small.peak).toFixed(2), '<= 1.2 x', large.peak / small.peak <= 1.2 ? 'met' : 'missed']);
  rows.push(['scrollback', `MiB/s given to the pane, 1 GiB (plain col.: ${10 + limitMiB} MiB)`, large.rate.toFixed(1),
    small.rate.toFixed(1), (large.rate / small.rate).toFixed(2), 'unchanged', '']);
  }
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => String(r[c]).length)));
  for (const r of rows) console.log(r.map((cell, c) => String(cell).padEnd(widths[c])).join('  '));
  fs.rmSync(home, { recursive: true, force: true });
})().catch((error) => {
  console.error(`console.js: ${error.message}`);
  fs.rmSync(home, { recursive: true, force: true });
  process.exit(1);
});
