// Holds one referenced handle that never fires, a listening server nobody
// connects to, and schedules nothing else: the process should simply sleep.
'use strict';
const net = require('net');

const server = net.createServer();
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`ready ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
