// HTTP requests per second on 127.0.0.1, halvorn-run against
// halvorn-run-plain, measured by wrk with a few keep-alive connections.
// Rounds alternate between the two hosts; each server gets a short warm-up
// run of wrk first, then one measured run. Figures are medians over rounds.
// Usage: node http.js [BUILD_DIR]
'use strict';

const fs = require('fs');
const lib = require('./lib');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const SECONDS = 5;
const WARMUP_SECONDS = 1;
const CONNECTIONS = 4;

// CPU time of a whole process so far, in ms (utime + stime, 10 ms ticks).
function cpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

async function wrk(port, seconds) {
  const out = await lib.run('wrk', ['-t1', `-c${CONNECTIONS}`, `-d${seconds}s`, '--timeout', '2s',
                                    `http://127.0.0.1:${port}/`],
                            { timeoutMs: (seconds + 10) * 1000 });
  const m = /Requests\/sec:\s*([\d.]+)/.exec(out);
  const n = /(\d+) requests in/.exec(out);
  if (!m || !n) throw new Error(`no Requests/sec in wrk output:\n${out}`);
  if (/Non-2xx|Socket errors/.test(out)) console.log(`  wrk reported errors:\n${out}`);
  return { rps: Number(m[1]), requests: Number(n[1]) };
}

lib.main(async (buildDir) => {
  const exes = lib.hosts(buildDir);
  const rps = { host: [], plain: [] };
  const cpu = { host: [], plain: [] };  // server CPU time per request, us
  console.log(`http: ${ROUNDS} rounds, wrk -t1 -c${CONNECTIONS} -d${SECONDS}s per host; load ${lib.load()}`);
  for (let round = 1; round <= ROUNDS; round++) {
    const order = round % 2 ? ['host', 'plain'] : ['plain', 'host'];
    const line = [];
    for (const which of order) {
      const { child, port } = await lib.startServer(exes[which], 'http.js');
      try {
        await wrk(port, WARMUP_SECONDS);
        const cpuBefore = cpuMs(child.pid);
        const { rps: r, requests } = await wrk(port, SECONDS);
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
  console.log(`http requests/s (median): host ${h.toFixed(0)}, plain ${p.toFixed(0)}, ratio ${lib.fmt(r)}; load ${lib.load()}`);
  const hc = lib.median(cpu.host);
  const pc = lib.median(cpu.plain);
  console.log(`http server CPU per request (median): host ${hc.toFixed(1)} us, plain ${pc.toFixed(1)} us, ratio ${lib.fmt(lib.ratio(hc, pc))}`);
  lib.row('http', 'requests per second', h.toFixed(0), p.toFixed(0), lib.fmt(r), '>= 0.95x', r >= 0.95);
  lib.row('http', 'server CPU per request (us)', hc.toFixed(1), pc.toFixed(1), lib.fmt(lib.ratio(hc, pc)), '-', undefined);
});
