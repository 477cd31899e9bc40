// The flood phase's baseline, run by halvorn-run-plain (node's own loop, no
// window) with standard output a pipe the driver drains: the same interval
// (interval.js, samples to argv[2]) and the same stormFlood (argv[3] MiB,
// 100 unless given, in bursts of argv[4] lines, 500 unless given), then the
// flood's first and last moment ("flood <ns> <ns>") on standard error, and
// the end once the last samples are written.
'use strict';

const start = require('./interval.js');

start(process.argv[2]);
setTimeout(() => {
  const begin = process.hrtime.bigint();
  globalThis.stormFlood(Number(process.argv[3] || 100), () => {
    process.stderr.write(`flood ${begin} ${process.hrtime.bigint()}\n`);
    // The interval writes its samples every 50 firings.
    setTimeout(() => process.exit(0), 700);
  }, Number(process.argv[4] || 500));
}, 300);
