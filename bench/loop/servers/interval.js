// setInterval(10 ms) lateness, measured inside the script: for each firing,
// the time since the previous one minus the 10 ms asked for. Node re-arms an
// interval from the moment it ran, so this is each firing's own lateness.
// Usage: interval.js COUNT. Prints one JSON line and exits.
'use strict';

const count = Number(process.argv[2] || 500);
const warmup = 10;
const periodMs = 10;
const lateness = [];
let last = 0n;
let fired = 0;

const timer = setInterval(() => {
  const now = process.hrtime.bigint();
  if (fired > warmup) lateness.push(Number(now - last) / 1e6 - periodMs);
  last = now;
  fired += 1;
  if (lateness.length >= count) {
    clearInterval(timer);
    process.stdout.write(`${JSON.stringify({ lateness })}\n`);
    process.exit(0);
  }
}, periodMs);
