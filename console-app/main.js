// Ostrelle's main script. It runs once, in the first turn of the event loop
// after the window is up, before anything is typed.
'use strict';

const util = require('util');

function describe(value) {
  try {
    return value instanceof Error && typeof value.stack === 'string' ? value.stack : util.inspect(value);
  } catch (inspectError) {
    return '(a value that cannot be shown)';
  }
}

// Code typed into the console can throw later, in a timer or a callback, or
// leave a rejected promise nobody handles. Without these listeners node would
// end the process; with them the stack shows in the output pane, in the
// standard-error style, and the console goes on.
process.on('uncaughtException', (error) => process.stderr.write(`Uncaught ${describe(error)}\n`));
process.on('unhandledRejection', (reason) => process.stderr.write(`Unhandled rejection ${describe(reason)}\n`));

console.log(`Ostrelle on node ${process.version}`);
