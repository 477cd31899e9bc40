// setInterval(10 ms) lateness under halvorn-run, with halvorn-run-plain's
// figures beside it. The script measures itself with process.hrtime; runs
// alternate between the hosts and their samples are pooled per host.
// Usage: node interval.js [BUILD_DIR]
'use strict';

const path = require('path');
const lib = require('./lib');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 2);
const INTERVALS = 250;  // per round and host

async function lateness(exe) {
  const out = await lib.run(exe, [path.join(lib.SERVERS, 'interval.js'), String(INTERVALS)],
                            { env: lib.hostEnv(), timeoutMs: INTERVALS * 10 * 4 + 10000 });
  const line = out.split('\n').find((l) => l.startsWith('{'));
  if (!line) throw new Error(`no result from ${path.basename(exe)}:\n${out}`);
  return JSON.parse(line).lateness;
}

lib.main(async (buildDir) => {
  const exes = lib.hosts(buildDir);
  const all = { host: [], plain: [] };
  console.log(`interval: ${ROUNDS} rounds x ${INTERVALS} intervals of 10 ms per host; load ${lib.load()}`);
  for (let round = 1; round <= ROUNDS; round++) {
    const order = round % 2 ? ['host', 'plain'] : ['plain', 'host'];
    const line = [];
    for (const which of order) {
      const samples = await lateness(exes[which]);
      all[which].push(...samples);
      line.push(`${which} p50 ${lib.fmt(lib.median(samples))} ms p99 ${lib.fmt(lib.percentile(samples, 99))} ms`);
    }
    console.log(`  round ${round}: ${line.join(', ')}`);
  }
  const fig = (s) => ({ p50: lib.median(s), p99: lib.percentile(s, 99), max: Math.max(...s), min: Math.min(...s) });
  const h = fig(all.host);
  const p = fig(all.plain);
  for (const [name, f] of [['host', h], ['plain', p]]) {
    console.log(`interval lateness ${name}: p50 ${lib.fmt(f.p50)} ms, p99 ${lib.fmt(f.p99)} ms, ` +
                `min ${lib.fmt(f.min)} ms, max ${lib.fmt(f.max)} ms`);
  }
  lib.row('interval 10ms', 'lateness p50 (ms)', lib.fmt(h.p50), lib.fmt(p.p50), lib.fmt(lib.ratio(h.p50, p.p50)),
          '<= 1 ms', h.p50 <= 1);
  lib.row('interval 10ms', 'lateness p99 (ms)', lib.fmt(h.p99), lib.fmt(p.p99), lib.fmt(lib.ratio(h.p99, p.p99)),
          '<= 2 ms', h.p99 <= 2);
});
