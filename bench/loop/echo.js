// TCP echo round trip on 127.0.0.1, halvorn-run against halvorn-run-plain, at
// 1, 16 and 128 connections per host.
// The load client is echo-client (client/echo-client.c, built with the
// benchmarks), a C program with a loop of its own on a CPU of its own, so
// that a round trip holds the server's cost and the kernel's, not that of a
// client sharing an event loop. It writes one 64-byte message on every
// connection of one host at once, waits for every reply, pauses a little so
// that the server goes back to sleep in its wait, and alternates between the
// two hosts burst by burst, so both see the same machine at the same moment.
// The baseline runs twice ("plain again"): its ratio to plain is the run's
// noise. Figures are medians and 99th percentiles over all round trips of a
// server, with the range of the rounds' own ratios beside them.
// With BENCH_BEFORE set (lib.hosts), an older host is a third server in the
// same bursts' rotation, and its figures are printed beside the others.
// Usage: node echo.js [BUILD_DIR]
'use strict';

const fs = require('fs');
const path = require('path');
const lib = require('./lib');

const ROUNDS_ASKED = Number(process.env.BENCH_ROUNDS || 8);
// Connections per host, and measured bursts per host and round for each:
// enough that a round's p99 stands on ten round trips or more (bursts of many
// connections share their wake-ups, so those need more than their count).
const CASES = [
  { connections: 1, bursts: 1000 },
  { connections: 16, bursts: 300 },
  { connections: 128, bursts: 80 },
];
const WARMUP = 30;      // bursts per host before the measured ones
const PAUSE_US = 2000;  // after each burst

function client(buildDir) {
  const exe = path.resolve(buildDir, 'bench', 'loop', 'echo-client');
  if (!fs.existsSync(exe)) throw new Error(`missing ${exe} (build the benchmarks first)`);
  return exe;
}

// Runs one client over all hosts (`ports` in the client's order A, B, C);
// resolves with their round trips (us).
async function measure(exe, cpu, ports, { connections, bursts }) {
  const names = Object.keys(ports);
  const out = await lib.run('taskset', ['-c', String(cpu), exe, String(connections), String(bursts), String(WARMUP),
                                        String(PAUSE_US), ...names.map((n) => String(ports[n]))],
                            { timeoutMs: 120000 });
  const samples = Object.fromEntries(names.map((n) => [n, []]));
  for (const line of out.split('\n')) {
    const name = names[line.charCodeAt(0) - 65];
    if (name) samples[name].push(Number(line.slice(2)));
  }
  const expected = connections * bursts;
  for (const n of names) {
    if (samples[n].length !== expected) throw new Error(`echo-client gave ${samples[n].length} round trips for ${n}, not ${expected}`);
  }
  return samples;
}

// Per-round figures of one case: each host's median and p99, and their
// ratios to plain.
function roundFigures(samples) {
  const f = {};
  for (const [n, v] of Object.entries(samples)) f[n] = { median: lib.median(v), p99: lib.percentile(v, 99) };
  for (const n of Object.keys(f)) {
    f[n].rMedian = lib.ratio(f[n].median, f.plain.median);
    f[n].rP99 = lib.ratio(f[n].p99, f.plain.p99);
  }
  return f;
}

const range = (values) => `${lib.fmt(Math.min(...values))}-${lib.fmt(Math.max(...values))}`;

lib.main(async (buildDir) => {
  const exes = lib.hosts(buildDir);
  // The baseline twice: what "plain again" differs from plain is the run's
  // own noise, the resolution of every ratio beside it.
  exes.again = exes.plain;
  const exe = client(buildDir);
  const names = Object.keys(exes);
  const all = CASES.map(() => Object.fromEntries(names.map((n) => [n, []])));
  const rounds = CASES.map(() => []);
  // All servers share one CPU, and the client has another: every server
  // wakes the same CPU, whose wake-up after the pause is most of a round trip
  // here. On this machine that beats a CPU per server, even one rotating from
  // round to round: three identical servers' median ratios came 0.99-1.01
  // pooled (0.96-1.03 per round) sharing a CPU, 0.98-1.06 pooled (0.74-1.39
  // per round) on CPUs of their own. BENCH_SEPARATE_CPUS=1 gives each server its own CPU all the
  // same, rotating, in whole rotations.
  const separate = process.env.BENCH_SEPARATE_CPUS === '1';
  const [serverCpu, clientCpu, ...more] = await lib.quietCpus(separate ? names.length + 1 : 2);
  const serverCpus = separate ? [serverCpu, ...more] : [serverCpu];
  const ROUNDS = Math.ceil(ROUNDS_ASKED / serverCpus.length) * serverCpus.length;
  console.log(`echo: ${ROUNDS} rounds; per host and round ` +
              CASES.map((c) => `${c.bursts} bursts on ${c.connections}`).join(', ') +
              ` connections, alternating, ${PAUSE_US / 1000} ms pause; servers on CPU ${serverCpus.join(', ')}` +
              `${separate ? ' (rotating)' : ''}, C client on CPU ${clientCpu}; load ${lib.load()}`);
  for (let round = 1; round <= ROUNDS; round++) {
    const line = [];
    const cpuOf = Object.fromEntries(names.map((n, i) => [n, serverCpus[(i + round) % serverCpus.length]]));
    for (const [i, c] of CASES.entries()) {
      const servers = {};
      try {
        for (const n of names) servers[n] = await lib.startServer(exes[n], 'echo.js', [], { cpu: cpuOf[n] });
        const samples = await measure(exe, clientCpu, Object.fromEntries(names.map((n) => [n, servers[n].port])), c);
        for (const n of names) all[i][n].push(...samples[n]);
        const f = roundFigures(samples);
        rounds[i].push(f);
        line.push(`${c.connections}: ` + names.map((n) => lib.fmt(f[n].median, 1)).join('/') +
                  ` (p99 ${names.map((n) => lib.fmt(f[n].p99, 0)).join('/')})`);
      } finally {
        await Promise.all(Object.values(servers).map((s) => lib.stop(s.child)));
      }
    }
    console.log(`  round ${round}: median ${names.join('/')} us at ${line.join(', ')}; load ${lib.load()}`);
  }
  for (const [i, c] of CASES.entries()) {
    const pooled = roundFigures(all[i]);
    const h = pooled.host;
    const p = pooled.plain;
    const name = `tcp echo x${c.connections}`;
    const spread = (n) => `rounds' ratios: median ${range(rounds[i].map((f) => f[n].rMedian))}, ` +
                          `p99 ${range(rounds[i].map((f) => f[n].rP99))}`;
    console.log(`echo x${c.connections} (${all[i].host.length} round trips per server) median: host ${lib.fmt(h.median, 1)} us, ` +
                `plain ${lib.fmt(p.median, 1)} us, ratio ${lib.fmt(h.rMedian)}; p99: host ${lib.fmt(h.p99, 1)} us, ` +
                `plain ${lib.fmt(p.p99, 1)} us, ratio ${lib.fmt(h.rP99)}; ${spread('host')}`);
    for (const [n, label] of [['again', 'plain again (the noise)'], ['before', 'before']]) {
      if (!pooled[n]) continue;
      const b = pooled[n];
      console.log(`echo x${c.connections} ${label}: median ${lib.fmt(b.median, 1)} us, ratio to plain ${lib.fmt(b.rMedian)}; ` +
                  `p99 ${lib.fmt(b.p99, 1)} us, ratio to plain ${lib.fmt(b.rP99)}; ${spread(n)}`);
    }
    lib.row(name, 'round trip median (us)', lib.fmt(h.median, 1), lib.fmt(p.median, 1), lib.fmt(h.rMedian), '<= 1.03x', h.rMedian <= 1.03);
    lib.row(name, 'round trip p99 (us)', lib.fmt(h.p99, 1), lib.fmt(p.p99, 1), lib.fmt(h.rP99), '<= 1.10x', h.rP99 <= 1.10);
    lib.row(name, 'plain again / plain, median', '-', '-', lib.fmt(pooled.again.rMedian), 'noise', undefined);
    lib.row(name, 'plain again / plain, p99', '-', '-', lib.fmt(pooled.again.rP99), 'noise', undefined);
  }
});
