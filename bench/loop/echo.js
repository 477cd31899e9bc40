// TCP echo round trip on 127.0.0.1, halvorn-run against halvorn-run-plain.
// The client sends one 64-byte message, waits for all of it to come back,
// pauses a little so that the server goes back to sleep in its wait, and
// repeats, alternating between the two hosts. Figures are medians and 99th
// percentiles over all round trips of a host.
// Usage: node echo.js [BUILD_DIR]
'use strict';

const net = require('net');
const lib = require('./lib');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const MESSAGES = 400;  // measured round trips per host and round
const WARMUP = 50;     // round trips before those, not measured
const PAUSE_MS = 2;    // between a reply and the next message
const ROUND_LIMIT_MS = 30000;

// One client connection per host; the client alternates between them, one
// message at a time, so both hosts see the same machine at the same moment.
function connect(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.setNoDelay(true);
    socket.once('connect', () => { socket.removeListener('error', reject); resolve(socket); });
    socket.once('error', reject);
  });
}

function roundTrip(socket, message) {
  return new Promise((resolve, reject) => {
    let received = 0;
    const onData = (data) => {
      received += data.length;
      if (received < message.length) return;
      const micros = Number(process.hrtime.bigint() - start) / 1e3;
      socket.removeListener('data', onData);
      socket.removeListener('error', reject);
      resolve(micros);
    };
    socket.on('data', onData);
    socket.once('error', reject);
    const start = process.hrtime.bigint();
    socket.write(message);
  });
}

async function alternate(ports) {
  const message = Buffer.alloc(64, 'x');
  const sockets = { host: await connect(ports.host), plain: await connect(ports.plain) };
  const samples = { host: [], plain: [] };
  const deadline = Date.now() + ROUND_LIMIT_MS;
  try {
    for (let i = 0; i < WARMUP + MESSAGES; i++) {
      if (Date.now() > deadline) throw new Error('echo round did not finish in time');
      // Alternate which host goes first within a pair as well.
      const order = i % 2 ? ['host', 'plain'] : ['plain', 'host'];
      for (const which of order) {
        const micros = await roundTrip(sockets[which], message);
        if (i >= WARMUP) samples[which].push(micros);
        await lib.sleep(PAUSE_MS);
      }
    }
  } finally {
    sockets.host.destroy();
    sockets.plain.destroy();
  }
  return samples;
}

lib.main(async (buildDir) => {
  const exes = lib.hosts(buildDir);
  const all = { host: [], plain: [] };
  // Both servers share one CPU and the client has another, so that both pay
  // the same cost of waking a sleeping CPU; which CPUs the scheduler happened
  // to pick would otherwise outweigh the difference between the hosts.
  const [serverCpu, clientCpu] = await lib.quietCpus(2);
  lib.pinSelf(clientCpu);
  console.log(`echo: ${ROUNDS} rounds x ${MESSAGES} round trips per host, alternating, ${PAUSE_MS} ms pause; ` +
              `servers on CPU ${serverCpu}, client on CPU ${clientCpu}; load ${lib.load()}`);
  for (let round = 1; round <= ROUNDS; round++) {
    const servers = {};
    try {
      servers.host = await lib.startServer(exes.host, 'echo.js', [], { cpu: serverCpu });
      servers.plain = await lib.startServer(exes.plain, 'echo.js', [], { cpu: serverCpu });
      const samples = await alternate({ host: servers.host.port, plain: servers.plain.port });
      all.host.push(...samples.host);
      all.plain.push(...samples.plain);
      console.log(`  round ${round}: host median ${lib.fmt(lib.median(samples.host), 1)} us, ` +
                  `plain median ${lib.fmt(lib.median(samples.plain), 1)} us`);
    } finally {
      await Promise.all(Object.values(servers).map((s) => lib.stop(s.child)));
    }
  }
  const h = { median: lib.median(all.host), p99: lib.percentile(all.host, 99) };
  const p = { median: lib.median(all.plain), p99: lib.percentile(all.plain, 99) };
  const rMedian = lib.ratio(h.median, p.median);
  const rP99 = lib.ratio(h.p99, p.p99);
  console.log(`echo round trip median: host ${lib.fmt(h.median, 1)} us, plain ${lib.fmt(p.median, 1)} us, ratio ${lib.fmt(rMedian)}`);
  console.log(`echo round trip p99:    host ${lib.fmt(h.p99, 1)} us, plain ${lib.fmt(p.p99, 1)} us, ratio ${lib.fmt(rP99)}`);
  lib.row('tcp echo', 'round trip median (us)', lib.fmt(h.median, 1), lib.fmt(p.median, 1), lib.fmt(rMedian), '<= 1.05x', rMedian <= 1.05);
  lib.row('tcp echo', 'round trip p99 (us)', lib.fmt(h.p99, 1), lib.fmt(p.p99, 1), lib.fmt(rP99), '<= 1.05x', rP99 <= 1.05);
});
