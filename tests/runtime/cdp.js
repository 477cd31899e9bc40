// A small DevTools-protocol client over a real WebSocket (RFC 6455, text
// frames, client frames masked), for the debugger tests. Runs on any node.
//
//   const session = await require('./cdp').connect('ws://127.0.0.1:PORT/ID');
//   await session.send('Runtime.evaluate', { expression: '1+1' });
//   const paused = await session.event('Debugger.paused');
'use strict';

const crypto = require('crypto');
const net = require('net');

class Session {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();  // id -> { resolve, reject, method }
    this.events = [];          // notifications nobody waited for yet
    this.waiters = [];         // { method, resolve }
    this.message = [];         // fragments of the message being received
    this.scripts = new Map();  // scriptId -> url, from Debugger.scriptParsed
    this.closed = new Promise((resolve) => socket.on('close', resolve));
    this.closeFrameReceived = false;  // the host ended the WebSocket itself
  }

  send(method, params = {}) {
    const id = this.nextId++;
    this.writeFrame(0x1, Buffer.from(JSON.stringify({ id, method, params })));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject, method }));
  }

  // The next notification `method` (one that arrived earlier counts), within `ms`.
  event(method, ms = 10000) {
    const at = this.events.findIndex((e) => e.method === method);
    if (at !== -1) return Promise.resolve(this.events.splice(at, 1)[0].params);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${method} within ${ms} ms`)), ms);
      this.waiters.push({ method, resolve: (params) => { clearTimeout(timer); resolve(params); } });
    });
  }

  close() {
    this.writeFrame(0x8, Buffer.alloc(0));
    this.socket.end();
    return this.closed;
  }

  writeFrame(opcode, payload) {
    const mask = crypto.randomBytes(4);
    let head;
    if (payload.length < 126) {
      head = Buffer.from([0x80 | opcode, 0x80 | payload.length]);
    } else if (payload.length < 65536) {
      head = Buffer.alloc(4);
      head.writeUInt16BE(payload.length, 2);
      head[1] = 0x80 | 126;
    } else {
      head = Buffer.alloc(10);
      head.writeBigUInt64BE(BigInt(payload.length), 2);
      head[1] = 0x80 | 127;
    }
    head[0] = 0x80 | opcode;
    const masked = Buffer.from(payload);
    for (let i = 0; i < masked.length; i++) masked[i] ^= mask[i % 4];
    this.socket.write(Buffer.concat([head, mask, masked]));
  }

  // Takes the complete frames at the start of `buffer`; returns the rest.
  readFrames(buffer) {
    for (;;) {
      if (buffer.length < 2) return buffer;
      const fin = (buffer[0] & 0x80) !== 0;
      const opcode = buffer[0] & 0x0f;
      let length = buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (buffer.length < 4) return buffer;
        length = buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (buffer.length < 10) return buffer;
        length = Number(buffer.readBigUInt64BE(2));
        offset = 10;
      }
      if (buffer.length < offset + length) return buffer;
      const payload = buffer.subarray(offset, offset + length);
      buffer = buffer.subarray(offset + length);
      if (opcode === 0x8) {
        this.closeFrameReceived = true;
        this.socket.end();
      } else if (opcode === 0x1 || opcode === 0x0) {
        this.message.push(payload);
        if (fin) {
          const text = Buffer.concat(this.message).toString('utf8');
          this.message = [];
          this.dispatch(JSON.parse(text));
        }
      }
    }
  }

  // The URL of the script a location is in.
  scriptUrl(location) {
    return this.scripts.get(location.scriptId);
  }

  dispatch(message) {
    if (message.method === 'Debugger.scriptParsed') {
      this.scripts.set(message.params.scriptId, message.params.url);
      return;
    }
    if (message.id !== undefined) {
      const call = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (!call) return;
      if (message.error) {
        call.reject(new Error(`${call.method}: ${message.error.message}`));
      } else {
        call.resolve(message.result);
      }
      return;
    }
    const at = this.waiters.findIndex((w) => w.method === message.method);
    if (at !== -1) {
      this.waiters.splice(at, 1)[0].resolve(message.params);
    } else {
      this.events.push(message);
    }
  }
}

function connect(url) {
  const { hostname, port, pathname } = new URL(url);
  const host = hostname.replace(/^\[|\]$/g, '');
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(port), host);
    const key = crypto.randomBytes(16).toString('base64');
    const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    const session = new Session(socket);
    let buffer = Buffer.alloc(0);
    let open = false;
    socket.on('error', reject);
    socket.on('connect', () => {
      socket.write(`GET ${pathname} HTTP/1.1\r\nHost: ${hostname}:${port}\r\nUpgrade: websocket\r\n` +
                   `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!open) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end === -1) return;
        const head = buffer.subarray(0, end).toString('latin1');
        if (!/^HTTP\/1\.1 101/.test(head) || !head.includes(`Sec-WebSocket-Accept: ${accept}`)) {
          reject(new Error(`no WebSocket: ${head}`));
          socket.destroy();
          return;
        }
        open = true;
        buffer = buffer.subarray(end + 4);
        resolve(session);
      }
      buffer = session.readFrames(buffer);
    });
  });
}

// GET on the inspector's HTTP side (/json/list, /json/version).
function getJson(host, port, path) {
  return new Promise((resolve, reject) => {
    require('http').get({ host, port, path }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve(JSON.parse(body)));
    }).on('error', reject);
  });
}

// Runs `scenario(url)` and ends the process: status 0 when it resolved,
// 1 with the failure on standard output otherwise, 2 when it hangs.
function run(scenario, ms = 30000) {
  setTimeout(() => { console.log('client: scenario timed out'); process.exit(2); }, ms).unref();
  scenario(process.argv[2]).then(
    () => process.exit(0),
    (error) => { console.log(`client failed: ${error.stack}`); process.exit(1); });
}

module.exports = { connect, getJson, run };
