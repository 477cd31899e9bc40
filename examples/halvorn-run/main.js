// Runs the script named by the first argument as node's main module, with
// process.argv as node would give it: [executable, script, ...arguments].
'use strict';

const Module = require('module');
const path = require('path');

if (process.argv.length < 3) {
  process.stderr.write(`usage: ${path.basename(process.argv0)} SCRIPT [ARGS...]\n`);
  process.exit(2);
}
process.argv.splice(1, 1);
process.argv[1] = path.resolve(process.argv[1]);
Module.runMain(process.argv[1]);
