// Ostrelle's main script. It runs once, in the first turn of the event loop
// after the window is up, before anything is typed. It runs before the first
// prompt is painted, so what only typed lines need is loaded when first used.
'use strict';

// main.js's own require: the global one is replaced below.
const ownRequire = require;

function describe(value) {
  try {
    return value instanceof Error && typeof value.stack === 'string' ? value.stack : ownRequire('util').inspect(value);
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

// The console's own helpers for typed lines (console-support.js), for its
// native side only; loaded when first asked for, by the first typed line or
// completion.
let consoleSupport;
Object.defineProperty(process, Symbol.for('ostrelle.console'), {
  get() {
    if (consoleSupport === undefined) consoleSupport = ownRequire('./console-support');
    return consoleSupport;
  },
});

// Typed lines resolve a relative require against the working directory, as
// node's REPL does; module names are looked up from there too, then in the
// bundle's lib folder.
globalThis.require = require('module').createRequire(require('path').join(process.cwd(), '<console>'));

console.log(`Ostrelle on node ${process.version}`);
