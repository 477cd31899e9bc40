// HTTP requests per second on 127.0.0.1, halvorn-run against
// halvorn-run-plain, measured by wrk with 1 and with 64 keep-alive
// connections. Both servers run at once, pinned to one quiet CPU, and wrk to
// another. After a warm-up run of wrk on each, rounds of one short measured
// run per host follow, the order alternating, so that each pair sees the same
// machine: single runs swing by a factor of two with the machine's load, the
// ratio within a pair much less. Figures are medians over rounds; the ratio is
// the median of the pairs' ratios. With BENCH_BEFORE set (lib.hosts), an older
// host runs as another server in the same rotation, its ratios printed too;
// the baseline always runs twice, and "plain again" / plain is the noise.
// Without wrk on the machine it says so and measures nothing.
// Usage: node http.js [BUILD_DIR]
'use strict';

const fs = require('fs');
const path = require('path');
const lib = require('./lib');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 8);
const SECONDS = 2;
const WARMUP_SECONDS = 1;
const CONNECTION_COUNTS = [1, 64];

// CPU time of a whole process so far, in ms (utime + stime, 10 ms ticks).
function cpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

async function wrk(port, seconds, connections, cpu) {
  const out = await lib.run('taskset', ['-c', String(cpu), 'wrk', '-t1', `-c${connections}`, `-d${seconds}s`,
                                        '--timeout', '2s', `http://127.0.0.1:${port}/`],
                            { timeoutMs: (seconds + 10) * 1000 });
  const m = /Requests\/sec:\s*([\d.]+)/.exec(out);
  const n = /(\d+) requests in/.exec(out);
  if (!m || !n) throw new Error(`no Requests/sec in wrk output:\n${out}`);
  if (/Non-2xx|Socket errors/.test(out)) console.log(`  wrk reported errors:\n${out}`);
  return { rps: Number(m[1]), requests: Number(n[1]) };
}

function hasWrk() {
  return process.env.PATH.split(path.delimiter).some((dir) => fs.existsSync(path.join(dir, 'wrk')));
}

async function measure(exes, connections, cpus) {
  const names = Object.keys(exes);
  const rps = Object.fromEntries(names.map((n) => [n, []]));
  const cpu = Object.fromEntries(names.map((n) => [n, []]));  // server CPU time per request, us
  const pairs = Object.fromEntries(names.map((n) => [n, { rps: [], cpu: [] }]));
  console.log(`http: ${ROUNDS} rounds, wrk -t1 -c${connections} -d${SECONDS}s per host and round; ` +
              `servers on CPU ${cpus.server}, wrk on CPU ${cpus.client}; load ${lib.load()}`);
  const servers = {};
  try {
    for (const n of names) servers[n] = await lib.startServer(exes[n], 'http.js', [], { cpu: cpus.server });
    for (const which of names) await wrk(servers[which].port, WARMUP_SECONDS, connections, cpus.client);
    for (let round = 1; round <= ROUNDS; round++) {
      // Two hosts alternate; three rotate, and every other round goes backwards.
      const rotated = names.map((_, i) => names[(i + round) % names.length]);
      const order = round % 2 ? rotated : rotated.reverse();
      const line = [];
      const got = {};
      for (const which of order) {
        const { child, port } = servers[which];
        const cpuBefore = cpuMs(child.pid);
        const { rps: r, requests } = await wrk(port, SECONDS, connections, cpus.client);
        got[which] = { r, c: ((cpuMs(child.pid) - cpuBefore) * 1000) / requests };
        rps[which].push(got[which].r);
        cpu[which].push(got[which].c);
        line.push(`${which} ${r.toFixed(0)} req/s (${got[which].c.toFixed(1)} us CPU each)`);
      }
      for (const n of names) {
        pairs[n].rps.push(lib.ratio(got[n].r, got.plain.r));
        pairs[n].cpu.push(lib.ratio(got[n].c, got.plain.c));
      }
      console.log(`  round ${round}: ${line.join(', ')}`);
    }
  } finally {
    await Promise.all(Object.values(servers).map((s) => lib.stop(s.child)));
  }
  const h = lib.median(rps.host);
  const p = lib.median(rps.plain);
  const r = lib.median(pairs.host.rps);
  const hc = lib.median(cpu.host);
  const pc = lib.median(cpu.plain);
  const rc = lib.median(pairs.host.cpu);
  const spread = (values) => `${lib.fmt(Math.min(...values))}-${lib.fmt(Math.max(...values))}`;
  console.log(`http x${connections} requests/s (median): host ${h.toFixed(0)}, plain ${p.toFixed(0)}, paired ratio ${lib.fmt(r)} ` +
              `(rounds ${spread(pairs.host.rps)}); server CPU per request: host ${hc.toFixed(1)} us, plain ${pc.toFixed(1)} us, ` +
              `paired ratio ${lib.fmt(rc)} (rounds ${spread(pairs.host.cpu)})`);
  for (const [n, label] of [['again', 'plain again (the noise)'], ['before', 'before']]) {
    if (!rps[n]) continue;
    console.log(`http x${connections} ${label}: requests/s ${lib.median(rps[n]).toFixed(0)}, paired ratio to plain ` +
                `${lib.fmt(lib.median(pairs[n].rps))} (rounds ${spread(pairs[n].rps)}); CPU per request ` +
                `${lib.median(cpu[n]).toFixed(1)} us, paired ratio to plain ${lib.fmt(lib.median(pairs[n].cpu))} ` +
                `(rounds ${spread(pairs[n].cpu)})`);
  }
  const name = `http x${connections}`;
  lib.row(name, 'requests per second', h.toFixed(0), p.toFixed(0), lib.fmt(r), '>= 0.97x', r >= 0.97);
  lib.row(name, 'server CPU per request (us)', hc.toFixed(1), pc.toFixed(1), lib.fmt(rc), '<= 1.05x', rc <= 1.05);
  lib.row(name, 'plain again / plain, requests/s', '-', '-', lib.fmt(lib.median(pairs.again.rps)), 'noise', undefined);
  lib.row(name, 'plain again / plain, CPU/request', '-', '-', lib.fmt(lib.median(pairs.again.cpu)), 'noise', undefined);
}

lib.main(async (buildDir) => {
  if (!hasWrk()) {
    console.log('http: skipped, wrk is not installed (scripts/setup.sh installs it)');
    return;
  }
  const exes = lib.hosts(buildDir);
  // The baseline twice: what "plain again" differs from plain is the run's
  // own noise.
  exes.again = exes.plain;
  const [server, client] = await lib.quietCpus(2);
  for (const connections of CONNECTION_COUNTS) await measure(exes, connections, { server, client });
});
