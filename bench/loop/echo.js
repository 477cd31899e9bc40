// TCP echo round trip on 127.0.0.1, halvorn-run against halvorn-run-plain, at
// 1, 16 and 128 connections per host.
// The load client is echo-client (client/echo-client.c, built with the
// benchmarks), a C program with a loop of its own on a CPU of its own, so
// that a round trip holds the server's cost and the kernel's, not that of a
// client sharing an event loop. It writes one 64-byte message on every
// connection of one host at once, waits for every reply, pauses a little so
// that the server goes back to sleep in its wait, and alternates between the
// two hosts burst by burst, so both see the same machine at the same moment.
// Figures are medians and 99th percentiles over all round trips of a host.
// With BENCH_BEFORE set (lib.hosts), an older host is a third server in the
// same bursts' rotation, and its figures are printed beside the others.
// Usage: node echo.js [BUILD_DIR]
'use strict';

const fs = require('fs');
const path = require('path');
const lib = require('./lib');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
// Connections per host, and measured bursts per host and round for each.
const CASES = [
  { connections: 1, bursts: 400 },
  { connections: 16, bursts: 150 },
  { connections: 128, bursts: 50 },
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

lib.main(async (buildDir) => {
  const exes = lib.hosts(buildDir);
  const exe = client(buildDir);
  const names = Object.keys(exes);
  const all = CASES.map(() => Object.fromEntries(names.map((n) => [n, []])));
  // Both servers share one CPU and the client has another, so that both pay
  // the same cost of waking a sleeping CPU; which CPUs the scheduler happened
  // to pick would otherwise outweigh the difference between the hosts.
  const [serverCpu, clientCpu] = await lib.quietCpus(2);
  console.log(`echo: ${ROUNDS} rounds; per host and round ` +
              CASES.map((c) => `${c.bursts} bursts on ${c.connections}`).join(', ') +
              ` connections, alternating, ${PAUSE_US / 1000} ms pause; servers on CPU ${serverCpu}, ` +
              `C client on CPU ${clientCpu}; load ${lib.load()}`);
  for (let round = 1; round <= ROUNDS; round++) {
    const line = [];
    for (const [i, c] of CASES.entries()) {
      const servers = {};
      try {
        for (const n of names) servers[n] = await lib.startServer(exes[n], 'echo.js', [], { cpu: serverCpu });
        const samples = await measure(exe, clientCpu, Object.fromEntries(names.map((n) => [n, servers[n].port])), c);
        for (const n of names) all[i][n].push(...samples[n]);
        line.push(`${c.connections}: ` + names.map((n) => lib.fmt(lib.median(samples[n]), 1)).join('/'));
      } finally {
        await Promise.all(Object.values(servers).map((s) => lib.stop(s.child)));
      }
    }
    console.log(`  round ${round}: median ${names.join('/')} us at ${line.join(', ')}`);
  }
  for (const [i, c] of CASES.entries()) {
    const h = { median: lib.median(all[i].host), p99: lib.percentile(all[i].host, 99) };
    const p = { median: lib.median(all[i].plain), p99: lib.percentile(all[i].plain, 99) };
    const rMedian = lib.ratio(h.median, p.median);
    const rP99 = lib.ratio(h.p99, p.p99);
    const name = `tcp echo x${c.connections}`;
    console.log(`echo x${c.connections} median: host ${lib.fmt(h.median, 1)} us, plain ${lib.fmt(p.median, 1)} us, ` +
                `ratio ${lib.fmt(rMedian)}; p99: host ${lib.fmt(h.p99, 1)} us, plain ${lib.fmt(p.p99, 1)} us, ratio ${lib.fmt(rP99)}`);
    if (all[i].before) {
      const b = { median: lib.median(all[i].before), p99: lib.percentile(all[i].before, 99) };
      console.log(`echo x${c.connections} before: median ${lib.fmt(b.median, 1)} us, ratio to plain ${lib.fmt(lib.ratio(b.median, p.median))}; ` +
                  `p99 ${lib.fmt(b.p99, 1)} us, ratio to plain ${lib.fmt(lib.ratio(b.p99, p.p99))}`);
    }
    lib.row(name, 'round trip median (us)', lib.fmt(h.median, 1), lib.fmt(p.median, 1), lib.fmt(rMedian), '<= 1.03x', rMedian <= 1.03);
    lib.row(name, 'round trip p99 (us)', lib.fmt(h.p99, 1), lib.fmt(p.p99, 1), lib.fmt(rP99), '<= 1.10x', rP99 <= 1.10);
  }
});
