// Idle cost: halvorn-run and halvorn-run-plain each hold one listening server
// and schedule nothing. Both run at the same time. We sample every 100 ms how
// often each main thread was switched in (every wake-up from a wait is a
// context switch) and what CPU time the main thread and the whole process used,
// over two windows of 10 s each: the first one after start-up, which holds
// V8's own memory-reducing GC (a delayed task that node's platform runs on the
// main thread from a libuv timer holding no reference, about 8 s after start,
// in either host), and the next one, in which nothing at all is due: there the
// main thread should not wake even once. CPU times come in 10 ms ticks.
// Usage: node idle.js [BUILD_DIR]
'use strict';

const fs = require('fs');
const lib = require('./lib');

const SETTLE_MS = 500;    // after "ready", before the first window opens
const WINDOW_MS = 10000;
const SAMPLE_MS = 100;
const TICKS = 100;        // USER_HZ: /proc reports CPU times in these

// Context switches and CPU time of the main thread and of all threads.
function sample(pid) {
  const threadStat = (tid) => {
    const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of stat, 12 and 13 after the name.
    const cpu = Number(fields[11]) + Number(fields[12]);
    const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
    const get = (key) => Number(new RegExp(`^${key}:\\s*(\\d+)`, 'm').exec(status)[1]);
    return { cpu, voluntary: get('voluntary_ctxt_switches'), involuntary: get('nonvoluntary_ctxt_switches') };
  };
  const main = threadStat(pid);
  const all = { cpu: 0, voluntary: 0, involuntary: 0, threads: 0 };
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const t = threadStat(tid);
      all.cpu += t.cpu;
      all.voluntary += t.voluntary;
      all.involuntary += t.involuntary;
      all.threads += 1;
    } catch { /* the thread ended meanwhile */ }
  }
  return { main, all };
}

const switches = (t) => t.voluntary + t.involuntary;

// A window's figures from its samples: main-thread context switches, the
// number of 100 ms slots in which the main thread ran at all (wake-up
// episodes; one wake-up of an idle thread can show as a short burst of
// switches), and CPU times.
function window(samples) {
  const first = samples[0];
  const last = samples[samples.length - 1];
  let episodes = 0;
  for (let i = 1; i < samples.length; i++) {
    if (switches(samples[i].main) !== switches(samples[i - 1].main)) episodes += 1;
  }
  return {
    switches: switches(last.main) - switches(first.main),
    episodes,
    mainCpuMs: ((last.main.cpu - first.main.cpu) * 1000) / TICKS,
    cpuMs: ((last.all.cpu - first.all.cpu) * 1000) / TICKS,
    threads: last.all.threads,
  };
}

lib.main(async (buildDir) => {
  const exes = lib.hosts(buildDir);
  const seconds = WINDOW_MS / 1000;
  console.log(`idle: one listening server each, both hosts at once, two ${seconds} s windows; load ${lib.load()}`);
  const servers = {};
  const samples = { host: [], plain: [] };
  try {
    servers.host = await lib.startServer(exes.host, 'idle.js');
    servers.plain = await lib.startServer(exes.plain, 'idle.js');
    await lib.sleep(SETTLE_MS);
    const slots = (2 * WINDOW_MS) / SAMPLE_MS;
    const start = Date.now();
    for (let i = 0; i <= slots; i++) {
      samples.host.push(sample(servers.host.child.pid));
      samples.plain.push(sample(servers.plain.child.pid));
      // Keep to the 100 ms grid rather than drifting by the sampling time.
      await lib.sleep(Math.max(0, start + (i + 1) * SAMPLE_MS - Date.now()));
    }
  } finally {
    await Promise.all(Object.values(servers).map((s) => lib.stop(s.child)));
  }
  const half = samples.host.length >> 1;
  const windows = {};
  for (const which of ['host', 'plain']) {
    windows[which] = [window(samples[which].slice(0, half + 1)), window(samples[which].slice(half))];
  }
  const names = ['after start-up', 'settled'];
  for (const which of ['host', 'plain']) {
    windows[which].forEach((w, i) => {
      console.log(`idle ${which}, ${names[i]} window: main thread ${w.switches} switches in ${w.episodes} wake-ups ` +
                  `(${lib.fmt(w.episodes / seconds, 1)}/s), main-thread CPU ${w.mainCpuMs} ms; ` +
                  `process (${w.threads} threads) CPU ${w.cpuMs} ms`);
    });
  }
  const [h1, h2] = windows.host;
  const [p1, p2] = windows.plain;
  lib.row('idle 10s', 'wake-ups/s, after start-up', lib.fmt(h1.episodes / seconds, 1), lib.fmt(p1.episodes / seconds, 1),
          lib.fmt(lib.ratio(h1.episodes, p1.episodes)), '(V8 GC)', undefined);
  lib.row('idle 10s', 'wake-ups/s, settled', lib.fmt(h2.episodes / seconds, 1), lib.fmt(p2.episodes / seconds, 1),
          lib.fmt(lib.ratio(h2.episodes, p2.episodes)), '0 in 10 s', h2.switches === 0);
  lib.row('idle 10s', 'process CPU ms, settled (10 ms ticks)', h2.cpuMs, p2.cpuMs, lib.fmt(lib.ratio(h2.cpuMs, p2.cpuMs)), '-', undefined);
});

