// HTTP requests per second on 127.0.0.1, halvorn-run against
// halvorn-run-plain, measured by wrk with 1 and with 64 keep-alive
// connections. The server is pinned to one quiet CPU and wrk to another.
// Rounds alternate between the two hosts; each server gets a short warm-up
// run of wrk first, then one measured run. Figures are medians over rounds.
// Without wrk on the machine it says so and measures nothing.
// Usage: node http.js [BUILD_DIR]
'use strict';

const fs = require('fs');
const path = require('path');
const lib = require('./lib');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const SECONDS = 5;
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
  const rps = { host: [], plain: [] };
  const cpu = { host: [], plain: [] };  // server CPU time per request, us
  console.log(`http: ${ROUNDS} rounds, wrk -t1 -c${connections} -d${SECONDS}s per host; ` +
              `server on CPU ${cpus.server}, wrk on CPU ${cpus.client}; load ${lib.load()}`);
  for (let round = 1; round <= ROUNDS; round++) {
    const order = round % 2 ? ['host', 'plain'] : ['plain', 'host'];
    const line = [];
    for (const which of order) {
      const { child, port } = await lib.startServer(exes[which], 'http.js', [], { cpu: cpus.server });
      try {
        await wrk(port, WARMUP_SECONDS, connections, cpus.client);
        const cpuBefore = cpuMs(child.pid);
        const { rps: r, requests } = await wrk(port, SECONDS, connections, cpus.client);
        const cpuPerRequest = ((cpuMs(child.pid) - cpuBefore) * 1000) / requests;
        rps[which].push(r);
        cpu[which].push(cpuPerRequest);
        line.push(`${which} ${r.toFixed(0)} req/s (${cpuPerRequest.toFixed(1)} us CPU each)`);
      } finally {
        await lib.stop(child);
      }
    }
    console.log(`  round ${round}: ${line.join(', ')}`);
  }
  const h = lib.median(rps.host);
  const p = lib.median(rps.plain);
  const r = lib.ratio(h, p);
  const hc = lib.median(cpu.host);
  const pc = lib.median(cpu.plain);
  const rc = lib.ratio(hc, pc);
  console.log(`http x${connections} requests/s (median): host ${h.toFixed(0)}, plain ${p.toFixed(0)}, ratio ${lib.fmt(r)}; ` +
              `server CPU per request: host ${hc.toFixed(1)} us, plain ${pc.toFixed(1)} us, ratio ${lib.fmt(rc)}`);
  const name = `http x${connections}`;
  lib.row(name, 'requests per second', h.toFixed(0), p.toFixed(0), lib.fmt(r), '>= 0.97x', r >= 0.97);
  lib.row(name, 'server CPU per request (us)', hc.toFixed(1), pc.toFixed(1), lib.fmt(rc), '<= 1.05x', rc <= 1.05);
}

lib.main(async (buildDir) => {
  if (!hasWrk()) {
    console.log('http: skipped, wrk is not installed (scripts/setup.sh installs it)');
    return;
  }
  const exes = lib.hosts(buildDir);
  const [server, client] = await lib.quietCpus(2);
  for (const connections of CONNECTION_COUNTS) await measure(exes, connections, { server, client });
});
