// Says hello with what only a running node can tell, then ends the
// application (a Halvorn application otherwise runs until asked to quit).
'use strict';
const crypto = require('crypto');
const digest = crypto.createHash('sha256').update(process.argv.slice(2).join(' ')).digest('hex');
console.log(`hello from node ${process.version}, sha256 of the arguments ${digest}`);
process.exit(0);
