// The baseline of the flood benchmark: the lines the probe writes, written
// the same way by halvorn-run-plain to a pipe that the driver drains.
// Usage: flood.js MIB lines|once|turns. Writes "start\n" first; "turns" writes
// every other line to standard error.
'use strict';
const bytes = Number(process.argv[2]) * 1024 * 1024;
const line = 'x'.repeat(99);
process.stdout.write('start\n');
if (process.argv[3] === 'once') {
  process.stdout.write((line + '\n').repeat(Math.ceil(bytes / 100)));
} else if (process.argv[3] === 'turns') {
  for (let n = 0; n < bytes; n += 200) {
    console.log(line);
    console.error(line);
  }
} else {
  for (let n = 0; n < bytes; n += 100) console.log(line);
}
process.on('exit', () => process.stderr.write(`peak ${process.resourceUsage().maxRSS}\n`));
