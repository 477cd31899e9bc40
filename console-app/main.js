// Ostrelle's main script. It runs once, in the first turn of the event loop
// after the window is up, before anything is typed.
'use strict';

const util = require('util');

// Code typed into the console can throw later, in a timer or a callback. Without
// a listener node would end the process; with this one the error's stack shows
// in the output pane, in the standard-error style, and the console goes on.
process.on('uncaughtException', (error) => {
  let text;
  try {
    text = error instanceof Error && typeof error.stack === 'string' ? error.stack : util.inspect(error);
  } catch (inspectError) {
    text = '(an exception that cannot be shown)';
  }
  process.stderr.write(`Uncaught ${text}\n`);
});

console.log(`Ostrelle on node ${process.version}`);
