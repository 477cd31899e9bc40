// The storm benchmark's subject, run in Ostrelle's console by storm-probe:
// setIntervals measuring their own lateness inside the script, one for each
// period in `periods` (milliseconds; default one of 10 ms). Each firing's
// lateness is its distance from the previous firing of its interval minus
// the period (node re-arms an interval from the moment it ran), from
// performance.now(). Lines "<monotonic ns of the firing> <lateness ms>
// <period ms>" are appended to `out` every 50 firings, so that writing costs
// the intervals little.
//
// It also defines stormFlood(mib[, done[, lines]]) for the console, typed by
// the driver: mib MiB written by console.log per 100-byte line, in
// setImmediate bursts of `lines` lines (500 unless given), as a script
// printing a lot would; done() after the last line.
'use strict';

const fs = require('fs');

module.exports = function start(out, periods = [10]) {
  fs.writeFileSync(out, '');
  let lines = [];
  for (const period of periods) {
    let previous = performance.now();
    setInterval(() => {
      const now = performance.now();
      lines.push(`${process.hrtime.bigint()} ${(now - previous - period).toFixed(3)} ${period}`);
      previous = now;
      if (lines.length >= 50) {
        fs.appendFileSync(out, `${lines.join('\n')}\n`);
        lines = [];
      }
    }, period);
  }

  globalThis.stormFlood = (mib, done, lines = 500) => {
    const line = 'x'.repeat(99);
    let left = mib * 1024 * 1024;
    (function burst() {
      for (let k = 0; k < lines && left > 0; k++, left -= 100) console.log(line);
      if (left > 0) setImmediate(burst);
      else if (done) done();
    })();
  };
};
