// Start-up: how long until something a person sees, against the bare runtime.
// Run by the machine's node:  node bench/start/start.js [BUILD_DIR]
//   plain    halvorn-run-plain on an empty script, spawn to exit (the baseline)
//   host     halvorn-run (the combined Qt loop) on a script that exits at once
//   prompt   ostrelle-probe: spawn until the console pane's first paint with
//            its prompt ended (the probe says when, on node's monotonic clock)
// The three alternate run by run; medians, their ratios to plain, and the
// median of the round-by-round ratios (robust to the machine's drift).
// BENCH_BEFORE=BUILD_DIR adds "prompt-before", the probe of another build in
// the same rounds, for before/after figures. With
// BENCH_PROFILE=1 it also counts instructions of one plain start under
// callgrind (robust to the machine's load) and splits them by phase.
// Builds nothing; exits 0 unless a run failed.
'use strict';

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '..', '..');
const build = path.resolve(root, process.argv[2] || 'build');
const probe = path.join(build, 'bench', 'console', 'ostrelle-probe');
const plain = path.join(build, 'examples', 'halvorn-run', 'halvorn-run-plain');
const host = path.join(build, 'examples', 'halvorn-run', 'halvorn-run');
const empty = path.join(root, 'bench', 'console', 'empty.js');
const exit = path.join(__dirname, 'exit.js');
const rounds = Number(process.env.BENCH_ROUNDS || 15);
const probeBefore = process.env.BENCH_BEFORE
  ? path.join(path.resolve(process.env.BENCH_BEFORE), 'bench', 'console', 'ostrelle-probe')
  : null;

for (const exe of [probe, plain, host, ...(probeBefore ? [probeBefore] : [])]) {
  if (!fs.existsSync(exe)) {
    console.error(`start.js: ${exe} not found; build it first`);
    process.exit(1);
  }
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'halvorn-start-'));
const env = {
  ...process.env,
  QT_QPA_PLATFORM: 'offscreen',
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, '.config'),
  XDG_RUNTIME_DIR: home,
};

// Milliseconds from the spawn until `done(out)` answers true, or the end.
function run(argv, extraEnv, done = () => false) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const child = spawn(argv[0], argv.slice(1), { env: { ...env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    let ms = null;
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.stdout.on('data', (d) => {
      out += d;
      if (ms === null && done(out)) ms = Number(process.hrtime.bigint() - start) / 1e6;
    });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (code !== 0) return reject(new Error(`${path.basename(argv[0])}: ${signal || code}\n${err}`));
      if (ms === null) ms = Number(process.hrtime.bigint() - start) / 1e6;
      const paintedAt = /^painted-at (\d+)$/m.exec(out);
      resolve(paintedAt ? Number(BigInt(paintedAt[1]) - start) / 1e6 : ms);
    });
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Instructions of one plain start, inclusive, for the functions that mark
// each phase. Absent symbols count 0 (the phase did not run).
function profile(profileEnv) {
  const out = path.join(home, 'callgrind.out');
  const r = spawnSync('valgrind', ['--tool=callgrind', `--callgrind-out-file=${out}`, plain, empty],
    { env: profileEnv, encoding: 'utf8', timeout: 600000 });
  if (r.status !== 0) throw new Error(`callgrind: ${r.status}\n${r.stderr}`);
  const total = Number(/Collected : (\d+)/.exec(r.stderr)[1]);
  const a = spawnSync('callgrind_annotate', ['--inclusive=yes', '--auto=no', '--threshold=100', out], { encoding: 'utf8', maxBuffer: 1 << 28 });
  const lines = a.stdout.split('\n');
  const inclusive = (re) => {
    let best = 0;
    for (const line of lines) {
      const m = /^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(?!=>)(.*)$/.exec(line);
      if (m && re.test(m[2])) best = Math.max(best, Number(m[1].replace(/,/g, '')));
    }
    return best;
  };
  const phases = [
    ['node per-process OpenSSL: extra CA roots (UseExtraCaCerts)', /node::crypto::UseExtraCaCerts\(/],
    ['node per-process OpenSSL: CSPRNG seeding (crypto::CSPRNG)', /node::crypto::CSPRNG\(/],
    ['library relocation and binding (_dl_relocate_object)', /dl-reloc\.c:_dl_relocate_object\b/],
    ['node per-process set-up (InitializeOncePerProcess)', /node::InitializeOncePerProcess\(/],
    ['built-in JS compiled (BuiltinLoader::LookupAndCompile)', /BuiltinLoader::LookupAndCompile\(/],
    ['environment loaded (node::LoadEnvironment)', /node::LoadEnvironment\(/],
  ];
  return { total, phases: phases.map(([name, re]) => [name, inclusive(re)]) };
}

(async () => {
  console.log(`start-up benchmark, build ${build}; ${os.cpus().length} CPUs, load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  const times = { plain: [], host: [], prompt: [], ...(probeBefore ? { 'prompt-before': [] } : {}) };
  const launch = (exe) => run([exe], { OSTRELLE_PROBE: 'launch' }, (out) => out.includes('ready\n'));
  for (let i = 0; i < rounds; i++) {
    times.plain.push(await run([plain, empty], {}));
    times.host.push(await run([host, exit], {}));
    times.prompt.push(await launch(probe));
    if (probeBefore) times['prompt-before'].push(await launch(probeBefore));
  }
  const base = median(times.plain);
  console.log(`${rounds} rounds, medians (ms)`);
  console.log('row             median   ratio to plain   round by round   target');
  for (const name of Object.keys(times)) {
    const target = name.startsWith('prompt') ? '<= 1.15' : '';
    const m = median(times[name]);
    const ratio = m / base;
    const pairwise = median(times[name].map((t, i) => t / times.plain[i]));
    const met = target ? (Math.max(ratio, pairwise) <= 1.15 ? '  (met)' : '  (not met)') : '';
    console.log(`${name.padEnd(15)} ${m.toFixed(0).padStart(6)}   ${ratio.toFixed(2).padStart(14)}   ${pairwise.toFixed(2).padStart(14)}   ${target}${met}`);
  }
  if (process.env.BENCH_PROFILE === '1') {
    // NODE_EXTRA_CA_CERTS makes node read and parse that file at start, which
    // dominates a start when it names a whole system bundle: both ways.
    const without = { ...env };
    delete without.NODE_EXTRA_CA_CERTS;
    const ways = [[`as the environment stands (NODE_EXTRA_CA_CERTS ${env.NODE_EXTRA_CA_CERTS || 'unset'})`, env]];
    if (env.NODE_EXTRA_CA_CERTS) ways.push(['without NODE_EXTRA_CA_CERTS', without]);
    for (const [what, profileEnv] of ways) {
      const p = profile(profileEnv);
      console.log(`\nplain start under callgrind, ${what}: ${(p.total / 1e6).toFixed(0)} M instructions (inclusive)`);
      for (const [name, n] of p.phases) {
        console.log(`  ${name.padEnd(58)} ${(n / 1e6).toFixed(0).padStart(6)} M  ${(100 * n / p.total).toFixed(1).padStart(5)} %`);
      }
    }
  }
  fs.rmSync(home, { recursive: true, force: true });
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
