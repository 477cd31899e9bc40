// Runs once the runtime has bootstrapped, with node's process object, its
// builtin-module require and the start options ({ runScript, log,
// debuggerPaused, libraryPath }).
// Returns { runMain, evalAnchor, afterInterrupt, beforeExit, exit }: the function
// that loads the main module, which the start function calls in the first
// iteration of the event loop, the one that gives native compilation its
// import() (see importAnchor), the repair after an interrupted script, and the
// one the runtime calls before it ends, and node's own process.exit.
'use strict';

const Module = require('module');
const path = require('path');
const fs = require('fs');

// Node's own, kept before script can replace it: native code's exit is
// process.exit(), "exit" listeners and all.
const processExit = process.exit;
function exit(status) {
  Reflect.apply(processExit, process, [status]);
}

const mainPath = path.resolve(process.argv[1]);
// Entry 0 as the caller gave it (node puts its executable path there; that
// stays in process.execPath).
process.argv[0] = process.argv0;
process.argv[1] = mainPath;

// The bundle's lib comes before every node_modules folder but those of the
// requiring module's own package, so a package keeps its own dependencies and
// nothing outside it (a checkout around a build tree, say) shadows the bundle.
function searchLibraryFirst(libraryPath) {
  const nodeModulePaths = Module._nodeModulePaths;
  const marker = `${path.sep}node_modules${path.sep}`;
  Module._nodeModulePaths = function nodeModulePathsWithLibrary(from) {
    const paths = nodeModulePaths.call(this, from);
    const folder = path.resolve(from);
    const at = folder.lastIndexOf(marker);
    let own = 0;
    if (at !== -1) {
      const inside = folder.slice(at + marker.length).split(path.sep);
      const nameParts = inside[0].startsWith('@') ? 2 : 1;
      const packageRoot = folder.slice(0, at + marker.length) + inside.slice(0, nameParts).join(path.sep);
      while (own < paths.length && paths[own].startsWith(packageRoot + path.sep)) own++;
    }
    paths.splice(own, 0, libraryPath);
    return paths;
  };
}
if (options.libraryPath) searchLibraryFirst(options.libraryPath);

function makeRequire(mod) {
  const req = (id) => mod.require(id);
  req.resolve = (request, options) => Module._resolveFilename(request, mod, false, options);
  req.resolve.paths = (request) => Module._resolveLookupPaths(request, mod);
  req.main = mod;
  req.extensions = Module._extensions;
  req.cache = Module._cache;
  return req;
}

// The main module runs as a script of the main context, so its top-level
// declarations stay visible to code that native callers evaluate there later;
// require, module, exports, __filename and __dirname are globals of that
// context for the same reason. Other modules load as usual.
function runMain() {
  const mod = new Module(mainPath, null);
  mod.filename = mainPath;
  mod.paths = Module._nodeModulePaths(path.dirname(mainPath));
  mod.id = '.';
  Module._cache[mainPath] = mod;
  process.mainModule = mod;

  const globals = {
    require: makeRequire(mod),
    module: mod,
    exports: mod.exports,
    __filename: mainPath,
    __dirname: path.dirname(mainPath),
  };
  for (const [name, value] of Object.entries(globals)) {
    Object.defineProperty(globalThis, name, { value, writable: true, configurable: true });
  }

  const source = fs.readFileSync(mainPath, 'utf8');
  const breakpoint = debuggerRequest && debuggerRequest.breakBeforeMain && breakBeforeMain();
  try {
    options.runScript(source, mainPath, importAnchor(mainPath));
  } finally {
    if (breakpoint) breakpoint.remove();
  }
  mod.loaded = true;
}

// The inspector starts only when the application's developer asks for it:
// HALVORN_INSPECT=PORT, HOST:PORT or 0 (a free port), on 127.0.0.1 unless a
// host is given; HALVORN_INSPECT_BRK=1 also holds main.js until a debugger
// attached and resumed. Both leave the environment, so that programs the
// application starts do not inherit them.
function debuggerRequestFromEnvironment() {
  const setting = process.env.HALVORN_INSPECT;
  const breakBeforeMain = process.env.HALVORN_INSPECT_BRK === '1';
  delete process.env.HALVORN_INSPECT;
  delete process.env.HALVORN_INSPECT_BRK;
  if (setting === undefined || setting === '') {
    if (breakBeforeMain) options.log('HALVORN_INSPECT_BRK: no debugger without HALVORN_INSPECT');
    return null;
  }
  const match = /^(?:(?:\[([^\]]+)\]|([^:\[\]]+)):)?(\d{1,5})$/.exec(setting);
  const port = match ? Number(match[3]) : NaN;
  if (!match || port > 65535) {
    options.log(`HALVORN_INSPECT: "${setting}" is not PORT or HOST:PORT; no debugger`);
    return null;
  }
  return { host: match[1] || match[2] || '127.0.0.1', port, breakBeforeMain };
}

// What node's /json/list gives DevTools for a target's WebSocket URL.
function devToolsUrl(webSocketUrl) {
  return `devtools://devtools/bundled/js_app.html?experiments=true&v8only=true&ws=${webSocketUrl.slice('ws://'.length)}`;
}

// While a debugger holds the thread paused the host must know it is not busy
// script: an in-process session hears of every pause and resume. (With no
// debugger attached, node does not stay in a pause, so `debugger;` is then
// passed over as before.) Started whenever the inspector opens, by whom ever.
let pauseObserver = null;
function observeDebuggerPauses() {
  const inspector = require('inspector');
  if (pauseObserver || inspector.url() === undefined) return;
  pauseObserver = new inspector.Session();
  pauseObserver.connect();
  pauseObserver.on('Debugger.paused', () => options.debuggerPaused(true));
  pauseObserver.on('Debugger.resumed', () => options.debuggerPaused(false));
  pauseObserver.post('Debugger.enable');
}
// Node's own close, kept before script can replace it (see beforeExit).
let closeInspector;
{
  const inspector = require('inspector');
  const open = inspector.open;
  inspector.open = function openAndObservePauses(...args) {
    const result = Reflect.apply(open, this, args);
    observeDebuggerPauses();
    return result;
  };
  closeInspector = inspector.close;
}

function startDebugger({ host, port }) {
  const inspector = require('inspector');
  try {
    inspector.open(port, host, false);
  } catch (error) {
    options.log(`HALVORN_INSPECT: ${error.message}`);
    return;
  }
  const url = inspector.url();
  if (url === undefined) {
    options.log(`HALVORN_INSPECT: cannot listen on ${host}:${port}; no debugger`);
    return;
  }
  options.log(`Debugger listening on ${url} (DevTools: ${devToolsUrl(url)})`);
}

// Waits for a debugger, then pauses on main.js's first line: an in-process
// session's breakpoint there, removed once main.js has run. A pause reaches
// every session, so the attached debugger sees it and resumes it.
function breakBeforeMain() {
  const inspector = require('inspector');
  if (inspector.url() === undefined) return null;
  options.log('HALVORN_INSPECT_BRK: main.js waits for a debugger');
  inspector.waitForDebugger();
  const session = new inspector.Session();
  session.connect();
  let breakpointId;
  session.post('Debugger.enable');
  const url = require('url').pathToFileURL(mainPath).href;  // node names scripts by file URL
  session.post('Debugger.setBreakpointByUrl', { url, lineNumber: 0 }, (error, result) => {
    if (!error) breakpointId = result.breakpointId;
  });
  return {
    remove() {
      if (breakpointId !== undefined) session.post('Debugger.removeBreakpoint', { breakpointId });
      session.disconnect();
    },
  };
}

const debuggerRequest = debuggerRequestFromEnvironment();
if (debuggerRequest) startDebugger(debuggerRequest);

// A function that node's CommonJS loader compiled as a module at `filename`.
// Code compiled natively with the host-defined options of its script gets the
// loader's import(): specifiers resolve as from that file, ES modules and
// node's errors included.
function importAnchor(filename) {
  const anchorModule = new Module(filename, null);
  anchorModule.filename = filename;
  anchorModule.paths = Module._nodeModulePaths(path.dirname(filename));
  // Named apart for debuggers, which would otherwise list it as that file.
  anchorModule._compile('module.exports = function importAnchor() {};\n//# sourceURL=halvorn:import-anchor', filename);
  return anchorModule.exports;
}

// Code that native callers evaluate imports relative to the working
// directory of the moment it is compiled, as in node's REPL.
const evalAnchors = new Map();
function evalAnchor(directory) {
  const filename = path.join(directory, '[eval]');
  let anchor = evalAnchors.get(filename);
  if (!anchor) {
    anchor = importAnchor(filename);
    evalAnchors.set(filename, anchor);
  }
  return anchor;
}


// Runs once a script that the host interrupted (TerminateExecution) has
// unwound. Node finishes its bookkeeping of a callback in finally blocks and
// after the call, and an uncatchable termination skips both; this repairs what
// would otherwise break the loop:
//  - an interrupted timer is cleared (an interval would spin again);
//  - an interrupted immediate: node's private queue of the batch still starts
//    at it, marked done, which node cannot step over. It takes over the next
//    pending immediate of the batch (callback, arguments, reference), or a new
//    empty one, whose own object is retired, so the batch goes on and node's
//    counts stay right;
//  - the async context stack is emptied, as node does after an uncaught
//    exception.
const asyncHooks = require('internal/async_hooks');
const timers = require('internal/timers');
function takeOver(interrupted, next) {
  interrupted._onImmediate = next._onImmediate;
  interrupted._argv = next._argv;
  interrupted[timers.kRefed] = next[timers.kRefed];
  interrupted._destroyed = false;
  next._onImmediate = null;
  next[timers.kRefed] = null;
  next._destroyed = true;
}
function afterInterrupt() {
  const resource = asyncHooks.executionAsyncResource();
  if (resource instanceof timers.Timeout) {
    require('timers').clearTimeout(resource);
  } else if (resource instanceof timers.Immediate) {
    let next = resource._idleNext;
    while (next && next._destroyed) next = next._idleNext;
    if (next) {
      resource._idleNext = next._idleNext;
    } else {
      next = setImmediate(() => {});
      timers.immediateQueue.remove(next);
      resource._idleNext = null;
    }
    takeOver(resource, next);
  }
  asyncHooks.clearAsyncIdStack();
}

// Sockets of this side still open on `port` (/proc/net/tcp and tcp6): the
// inspector's debugger and HTTP connections. Established or closed by the
// peer but not yet by the inspector; a socket the inspector has closed no
// longer counts.
function openConnectionsOn(port) {
  let count = 0;
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(table, 'latin1');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const [, local, , state] = line.trim().split(/\s+/);
      if (local && Number.parseInt(local.slice(local.lastIndexOf(':') + 1), 16) === port &&
          (state === '01' || state === '08')) {
        count++;
      }
    }
  }
  return count;
}

// How long the end waits for debuggers that are closing their connections
// (see closeDebuggerConnections); within the process's exit bound.
const kDebuggerCloseWaitMs = 100;

// The inspector's I/O thread serves debuggers over their WebSockets. Left
// running, it goes on sending and receiving while exit() destroys node's
// static objects under it (its text conversion's dispatch table among them:
// "pure virtual method called"). Closing the inspector joins that thread,
// after a WebSocket close to each debugger still connected. Libnode closes a
// WebSocket safely when one side begins, not when both begin at once (its
// handler is freed with its own close frame still being written), which a
// debugger that sent the command ending the process and then closes does:
// such closes are waited for, briefly, first.
function closeDebuggerConnections() {
  const url = require('inspector').url();
  if (url === undefined) return;
  const port = Number(new URL(url).port);
  const deadline = Date.now() + kDebuggerCloseWaitMs;
  const pause = new Int32Array(new SharedArrayBuffer(4));
  while (openConnectionsOn(port) > 0 && Date.now() < deadline) Atomics.wait(pause, 0, 0, 5);
  closeInspector();
}

// Before the runtime goes: an in-process inspector session left connected
// would be torn down after the parts it uses, and the inspector's thread must
// stop before exit() (see closeDebuggerConnections).
function beforeExit() {
  if (pauseObserver) pauseObserver.disconnect();
  pauseObserver = null;
  closeDebuggerConnections();
}

return { runMain, evalAnchor, afterInterrupt, beforeExit, exit };
