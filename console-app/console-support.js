// What typed lines need beyond plain evaluation, for the console's native
// side: top-level await, settling what such a line gives, `_`, and the names
// a completion offers. main.js loads it and hands it over under
// process[Symbol.for('ostrelle.console')].
'use strict';

const util = require('util');
const vm = require('vm');

// --- Top-level await.

// Debian's node keeps the parser that node's own tools use at this path and
// cannot start without it; null when it is missing all the same.
let acorn;
function parser() {
  if (acorn === undefined) {
    try {
      acorn = require('/usr/share/nodejs/acorn/dist/acorn.js');
    } catch {
      acorn = null;
    }
  }
  return acorn;
}

const isFunction = (node) =>
  node.type === 'FunctionDeclaration' || node.type === 'FunctionExpression' || node.type === 'ArrowFunctionExpression';

// Whether `node` holds an await outside any function of its own.
function awaitsAtTopLevel(node) {
  if (!node || typeof node.type !== 'string' || isFunction(node)) return false;
  if (node.type === 'AwaitExpression' || (node.type === 'ForOfStatement' && node.await)) return true;
  for (const key of Object.keys(node)) {
    const child = node[key];
    if (Array.isArray(child)) {
      if (child.some(awaitsAtTopLevel)) return true;
    } else if (child && typeof child === 'object' && awaitsAtTopLevel(child)) {
      return true;
    }
  }
  return false;
}

// The names a binding pattern declares.
function boundNames(pattern, names) {
  switch (pattern.type) {
    case 'Identifier':
      names.push(pattern.name);
      break;
    case 'ObjectPattern':
      for (const property of pattern.properties) boundNames(property.type === 'RestElement' ? property : property.value, names);
      break;
    case 'ArrayPattern':
      for (const element of pattern.elements) if (element) boundNames(element, names);
      break;
    case 'RestElement':
      boundNames(pattern.argument, names);
      break;
    case 'AssignmentPattern':
      boundNames(pattern.left, names);
      break;
  }
  return names;
}

// `source` with its top-level awaits inside an async function, or null when it
// has none (or does not parse: then the engine's own error is the one shown).
// The declarations of the line stay declarations of the console (hoisted
// before the function, assigned inside it), so later lines see them; the value
// of a last expression statement is the result, boxed as { value } so that a
// promise it holds is not awaited a second time.
function rewriteTopLevelAwait(source) {
  const acornParser = parser();
  if (!acornParser) return null;
  let program;
  try {
    program = acornParser.parse(source, { ecmaVersion: 'latest', sourceType: 'script', allowAwaitOutsideFunction: true });
  } catch {
    return null;
  }
  if (!program.body.some(awaitsAtTopLevel)) return null;

  const text = (node) => source.slice(node.start, node.end);
  const hoisted = [];
  let body = '';
  let last = 0;
  program.body.forEach((statement, index) => {
    body += source.slice(last, statement.start);
    last = statement.end;
    if (statement.type === 'VariableDeclaration') {
      const names = [];
      for (const declarator of statement.declarations) boundNames(declarator.id, names);
      if (names.length) hoisted.push(`${statement.kind === 'var' ? 'var' : 'let'} ${names.join(', ')};`);
      body += statement.declarations
        .filter((declarator) => declarator.init || statement.kind !== 'var')
        .map((declarator) => `(${text(declarator.id)} = ${declarator.init ? text(declarator.init) : 'undefined'});`)
        .join(' ');
    } else if (statement.type === 'FunctionDeclaration') {
      hoisted.push(text(statement));
    } else if (statement.type === 'ClassDeclaration') {
      hoisted.push(`let ${statement.id.name};`);
      body += `${statement.id.name} = ${text(statement)};`;
    } else if (statement.type === 'ExpressionStatement' && index === program.body.length - 1) {
      body += `return { value: (${text(statement.expression)}) };`;
    } else {
      body += text(statement);
    }
  });
  body += source.slice(last);
  // Held at once: the promise may reject before the console attaches its
  // handlers, and must not count as unhandled meanwhile.
  return `${hoisted.join('\n')}\nprocess[Symbol.for('ostrelle.console')].hold((async () => {\n${body}\n})())`;
}

function hold(promise) {
  promise.catch(() => {});
  return promise;
}

// Calls report(id, true, value) once `promise` (what a rewritten line gave)
// fulfils, with the line's result (undefined when it has none), or
// report(id, false, text) with a description of the reason it rejected.
function settle(promise, id, report) {
  Promise.resolve(promise).then(
    (box) => report(id, true, box && typeof box === 'object' ? box.value : undefined),
    (reason) => report(id, false, describeRejection(reason)),
  );
}

function describeRejection(reason) {
  try {
    if (reason instanceof Error) return `Uncaught ${String(reason.stack || reason).split('\n')[0]}`;
    return `Uncaught ${util.inspect(reason)}`;
  } catch {
    return 'Uncaught (a value that cannot be shown)';
  }
}

// --- `_`, the last result shown.

let lastResult;
let resultsTaken = false;

// Sets `_` to `value`, unless a line assigned `_` itself: then `_` is the
// line's from then on. Answers true the one time that is noticed.
function setLastResult(value) {
  if (resultsTaken) return false;
  if (Object.prototype.hasOwnProperty.call(globalThis, '_') && !Object.is(globalThis._, lastResult)) {
    resultsTaken = true;
    return true;
  }
  globalThis._ = value;
  lastResult = value;
  return false;
}

// --- Completion.

const ID_START = String.raw`[\p{ID_Start}$_]`;
const ID_CONTINUE = String.raw`[\p{ID_Continue}$\u200c\u200d]`;
const IDENTIFIER = new RegExp(`^${ID_START}${ID_CONTINUE}*$`, 'u');
// A dotted path of identifiers, and the identifier being typed, at the end.
const PATH_AT_END = new RegExp(`((?:${ID_START}${ID_CONTINUE}*\\.)*)(${ID_START}${ID_CONTINUE}*)?$`, 'u');

let session;
// The console's let, const and class declarations: they are no properties of
// the global object. Asked of the engine through an inspector session.
function lexicalNames() {
  try {
    if (!session) {
      const { Session } = require('inspector');
      session = new Session();
      session.connect();
    }
    let names = [];
    session.post('Runtime.globalLexicalScopeNames', {}, (error, result) => {
      if (!error && result) names = result.names;
    });
    return names;
  } catch {
    return [];
  }
}

// node makes some of its globals accessors that give its own objects
// (process, Buffer, the lazily loaded ones). Those present before any typed
// line ran, while they are still in place, are read like data properties.
const runtimeGetters = new Set();
for (const name of Object.getOwnPropertyNames(globalThis)) {
  const descriptor = Object.getOwnPropertyDescriptor(globalThis, name);
  if (descriptor && descriptor.get) runtimeGetters.add(descriptor.get);
}

// The value of `name` on `object` or its prototypes when it is a data
// property; `found` false when it is missing, an accessor, or behind a Proxy.
// Nothing the person did not type runs: no getter (but the runtime's own
// global ones above), no trap.
function dataProperty(object, name) {
  let level = object;
  while (level !== null && level !== undefined) {
    if (util.types.isProxy(level)) return { found: false };
    const descriptor = Object.getOwnPropertyDescriptor(level, name);
    if (descriptor) {
      if ('value' in descriptor) return { found: true, value: descriptor.value };
      if (level === globalThis && runtimeGetters.has(descriptor.get)) {
        return { found: true, value: descriptor.get.call(globalThis) };
      }
      return { found: false };
    }
    level = Object.getPrototypeOf(level);
  }
  return { found: false };
}

// Own and inherited property names of `value` that are identifiers, up to
// the first Proxy in the chain.
function propertyNames(value, into) {
  let level = typeof value === 'object' || typeof value === 'function' ? value : Object(value);
  while (level !== null && level !== undefined && !util.types.isProxy(level)) {
    for (const name of Object.getOwnPropertyNames(level)) if (IDENTIFIER.test(name)) into.add(name);
    level = Object.getPrototypeOf(level);
  }
  return into;
}

// For the text before the insertion point: { prefix, names } with the names
// that continue the identifier being typed (sorted), or null when the text
// does not end in a bare identifier or a dotted path that can be looked up
// without running anything.
function complete(line) {
  const match = PATH_AT_END.exec(line);
  const before = line.slice(0, match.index);
  // After a call, an index or a number the object is not known without running.
  if (/[.\p{ID_Continue}$]$/u.test(before)) return null;
  const path = match[1] ? match[1].slice(0, -1).split('.') : [];
  const prefix = match[2] || '';
  let names;
  if (path.length === 0) {
    names = propertyNames(globalThis, new Set(lexicalNames()));
  } else {
    let value;
    const [first, ...rest] = path;
    if (lexicalNames().includes(first)) {
      try {
        value = vm.runInThisContext(first);
      } catch {
        return null;
      }
    } else {
      const property = dataProperty(globalThis, first);
      if (!property.found) return null;
      value = property.value;
    }
    for (const name of rest) {
      if (value === null || value === undefined) return null;
      const property = dataProperty(typeof value === 'object' || typeof value === 'function' ? value : Object(value), name);
      if (!property.found) return null;
      value = property.value;
    }
    if (value === null || value === undefined) return null;
    names = propertyNames(value, new Set());
  }
  // Object.prototype's legacy __accessors__ would otherwise head every list.
  const legacy = (name) => name.startsWith('__');
  const matching = [...names]
    .filter((name) => name.startsWith(prefix))
    .sort((a, b) => legacy(a) - legacy(b) || (a < b ? -1 : a > b ? 1 : 0));
  return { prefix, names: matching };
}

module.exports = { rewriteTopLevelAwait, hold, settle, setLastResult, complete };
