// Gathers one value for fromV8Value with one call into the engine: a walk in
// script, where reading a property costs what it costs any script, writing
// what it finds to a tape that the native side decodes without calling back.
//
// The tape goes to `sink` (native) a piece at a time, whenever its buffers
// fill and once at the end, so that its memory stays small and in the cache
// however large the value: `ops` (an Int32Array) holds one code per value,
// with its operand where it has one; doubles go to `doubles` in order; the
// text of short strings and new keys is copied, character by character, into
// `chars` (a Uint16Array), longer ones go to `longs` as they are; values the
// native side converts itself (functions, byte arrays, dates, externals,
// BigInts) go to `natives`. Every piece holds the text, doubles and natives
// of its own codes.
//
// The walk makes no garbage per value: while a large value is alive each
// young-generation collection costs in proportion to the whole heap, however
// little it frees, and joining the text into one string per piece made one
// such collection every few thousand records. `sink` answers false once the native side
// cannot go on (memory ran out), and the walk stops.
//
// A script may have replaced any built-in of its context, or put setters on
// the prototypes its arrays inherit; the walk must neither call what it put
// there nor depend on it. So it takes every built-in it calls from
// `primordials`, node's copies of them made before any script of the context
// ran; the arrays it writes to have no prototype, and it writes to them only
// by index; the typed arrays are written within their length only. What the
// value itself holds (getters, proxies, a regular expression's toString) is
// the only script it runs.
//
// `classify` is native: 0 for an object converted as a map, -1 for a regular
// expression, -2 for any other object the native side converts itself, or
// else 1 + its byte length. `ownIndexes` is native: the own element indexes
// of an array, as numbers, when it has fewer than half of its length, else
// undefined.
(function (primordials, classify, ownIndexes, sink) {
  'use strict';
  const {
    Array: NewArray, ArrayIsArray, Float64Array, Int32Array, MathMin, ObjectGetPrototypeOf, ObjectHasOwn,
    ObjectPrototype, ObjectSetPrototypeOf, SafeMap, String: StringOf, StringPrototypeCharCodeAt, Uint16Array,
  } = primordials;
  // Where one is missing (another node), the native side converts instead.
  if (typeof NewArray !== 'function' || typeof ArrayIsArray !== 'function' || typeof Float64Array !== 'function' ||
      typeof Int32Array !== 'function' || typeof MathMin !== 'function' || typeof ObjectGetPrototypeOf !== 'function' ||
      typeof ObjectHasOwn !== 'function' || typeof ObjectPrototype !== 'object' ||
      typeof ObjectSetPrototypeOf !== 'function' || typeof SafeMap !== 'function' || typeof StringOf !== 'function' ||
      typeof StringPrototypeCharCodeAt !== 'function' || typeof Uint16Array !== 'function') {
    return undefined;
  }
  const NULL = 0, FALSE = 1, TRUE = 2, INT = 3, UINT = 4, DOUBLE = 5, STRING = 6, NATIVE = 7;
  const LIST = 8, MAP = 9, END = 10, KEY = 11, NEWKEY = 12, KEYTEXT = 13, REF = 14;
  // On LIST or MAP: the collection is remembered under the next number, for REF.
  const KEPT = 1 << 8;
  // What the native side counts the result's memory by.
  const VALUE_BYTES = 32, HEADER_BYTES = 24, ENTRY_BYTES = 64;
  // One piece of the tape: 256 KiB of codes, 32 KiB of doubles, 128 KiB of
  // characters, 4096 long strings.
  const OPS_LENGTH = 1 << 16;
  const DOUBLES_LENGTH = 1 << 12;
  const CHARS_LENGTH = 1 << 16;
  const LONGS_LENGTH = 1 << 12;
  // Up to this length a string's characters are copied; a longer one costs
  // less handed over whole (the native side reads it with one call).
  const SHORT_LENGTH = 64;
  const DIRECT_LENGTH = 1 << 20;
  // The first collections met are remembered, so that one shared among them
  // is converted once however often it is met; beyond, a collection met again
  // is converted again (the budget still bounds the whole). Remembering every
  // collection would cost more than converting it.
  const MEMO_LIMIT = 4096;
  // Keys that repeat are sent once and then by number, so that the native
  // side shares one copy of each.
  const KEY_LIMIT = 1 << 16;
  // The key last met at each place (depth and position, folded), with its
  // number: the records of a list meet the same keys in the same places, and
  // comparing with the last costs less than looking the key up.
  const SLOTS = 256;
  // An array that inherits nothing, of `length` nulls. Without holes, so that
  // the engine's optimised code reads it without a look at prototypes.
  function newList(length) {
    const list = ObjectSetPrototypeOf(new NewArray(0), null);
    for (let i = 0; i < length; i++) list[i] = null;
    return list;
  }
  // Sets `list[0, length)` to null where it is not yet, from the start: only
  // the first places of a list are written to, and they are filled in turn.
  function clear(list, length) {
    for (let i = 0; i < length && list[i] !== null; i++) list[i] = null;
  }
  // Whether Object.prototype has no enumerable property, so that a plain
  // object's for-in keys are its own.
  function isPlain() {
    for (const k in ObjectPrototype) return false;
    return true;
  }

  // One walker's functions are made once, so that the engine's optimised code
  // for them stays valid from one conversion to the next; its state is set
  // afresh for each. A conversion started from inside another (a getter that
  // calls native code that converts) gets a walker of its own.
  function makeWalker() {
    const ops = new Int32Array(OPS_LENGTH);
    const doubles = new Float64Array(DOUBLES_LENGTH);
    const slotKeys = newList(SLOTS);
    const slotIds = new Int32Array(SLOTS);
    const chars = new Uint16Array(CHARS_LENGTH);
    // The long strings of the piece: `longs[0, nl)`, the rest empty strings;
    // its native values: `natives[0, nn)`. Both are kept from piece to piece.
    const longs = newList(0);
    const natives = newList(0);
    let nl = 0, nn = 0;
    // The collections open around the value being read: `open[0, opened)`;
    // and its place in them, `path[0, depth)`; both as long as the depth
    // allows. The keys of the objects that are not plain being read, from
    // the outermost: `keyStack[0, keyTop)`; `keyHigh` places were used.
    const open = newList(0);
    const path = newList(0);
    const keyStack = newList(0);
    let keyTop = 0, keyHigh = 0;
    let n, nd, nc, keyIds, memo, kept, opened;
    // The bytes counted so far, in a slot of its own: past 2^31 a number held
    // in a variable would be a fresh heap object at every change.
    const counted = new Float64Array(1);
    let values, cut, first, thrown, maxValues, maxBytes, maxDepth, plain;

    function stop(why, depth) {
      if (cut !== '') return;
      let where = '';
      for (let i = 0; i < depth; i++) where += typeof path[i] === 'number' ? '[' + path[i] + ']' : '.' + path[i];
      cut = where === '' ? why : why + ', at ' + where;
    }
    function caught(e) {
      if (thrown++ === 0) first = e;
    }
    // Hands the piece written so far to the native side.
    function flush() {
      const more = sink(ops, n, doubles, nd, chars, nc, longs, nl, natives, nn);
      n = 0;
      nd = 0;
      nc = 0;
      for (let i = 0; i < nl; i++) longs[i] = '';
      nl = 0;
      for (let i = 0; i < nn; i++) natives[i] = undefined;
      nn = 0;
      // The native side said why.
      if (!more && cut === '') cut = 'memory ran out';
    }
    function room(k) {
      if (n + k > OPS_LENGTH) flush();
    }
    function op(code) {
      room(1);
      ops[n++] = code;
    }
    function op2(code, operand) {
      room(2);
      ops[n++] = code;
      ops[n++] = operand;
    }
    // A code with text of `s.length` characters, in the same piece.
    function textOp(code, s) {
      const length = s.length;
      if (length > SHORT_LENGTH) {
        if (nl === LONGS_LENGTH) flush();
        room(2);
        longs[nl++] = s;
      } else {
        if (nc + length > CHARS_LENGTH) flush();
        room(2);
        let at = nc;
        for (let i = 0; i < length; i++) chars[at++] = StringPrototypeCharCodeAt(s, i);
        nc = at;
      }
      ops[n++] = code;
      ops[n++] = length;
    }
    function double(d) {
      if (nd === DOUBLES_LENGTH || n === OPS_LENGTH) flush();
      doubles[nd++] = d;
      ops[n++] = DOUBLE;
    }
    function native(v) {
      room(2);
      ops[n++] = NATIVE;
      ops[n++] = nn;
      natives[nn++] = v;
    }
    function spend(more, depth) {
      const bytes = (counted[0] += more);
      if (++values > maxValues) {
        stop('the budget of ' + maxValues + ' values was spent', depth);
      } else if (bytes > maxBytes) {
        stop('the budget of ' + maxBytes + ' bytes was spent', depth);
      }
      return cut === '';
    }
    function string(s, depth) {
      if (spend(VALUE_BYTES + HEADER_BYTES + 2 * s.length, depth)) textOp(STRING, s);
    }
    function key(k, slot) {
      counted[0] += ENTRY_BYTES + 2 * k.length;
      if (slotKeys[slot] === k) return op2(KEY, slotIds[slot]);
      let id = keyIds.get(k);
      if (id === undefined) {
        if (keyIds.size >= KEY_LIMIT) return textOp(KEYTEXT, k);
        id = keyIds.size;
        keyIds.set(k, id);
        textOp(NEWKEY, k);
      } else {
        op2(KEY, id);
      }
      slotKeys[slot] = k;
      slotIds[slot] = id;
    }
    // Closes what an exception thrown from deep inside left open.
    function close(level) {
      while (opened > level) {
        open[--opened] = null;
        op(END);
      }
    }
    function member(v, depth) {
      const level = opened;
      try {
        value(v, depth);
      } catch (e) {
        // The stack ran out, or memory: what was made is kept.
        caught(e);
        close(level);
      }
    }
    function element(a, i, depth) {
      path[depth] = i;
      let v;
      try {
        v = a[i];
      } catch (e) {
        return caught(e);
      }
      member(v, depth + 1);
    }
    function list(a, length, depth) {
      // Only a hint for the native side's reserve: a length is only a claim,
      // and past a million elements the list grows as it goes.
      openCollection(a, LIST, MathMin(length, maxValues - values + 1, DIRECT_LENGTH));
      if (length > DIRECT_LENGTH) {
        longList(a, length, depth);
      } else {
        for (let i = 0; i < length && cut === ''; i++) element(a, i, depth);
      }
      closeCollection();
    }
    // A long array is read index by index up to its first hole; there, one
    // that holds fewer own elements than half its length goes on with those
    // only (the elements before the hole were its own), so that a huge length
    // over few elements costs what the elements cost.
    function longList(a, length, depth) {
      let i = 0;
      for (; i < length && cut === ''; i++) {
        path[depth] = i;
        let v;
        try {
          v = a[i];
        } catch (e) {
          caught(e);
          continue;
        }
        if (v === undefined && !ObjectHasOwn(a, i)) break;
        member(v, depth + 1);
      }
      if (i >= length || cut !== '') return;
      const indexes = ownIndexes(a);
      if (indexes === undefined) {
        for (; i < length && cut === ''; i++) element(a, i, depth);
        return;
      }
      for (let j = 0; j < indexes.length && cut === ''; j++) {
        if (indexes[j] >= i) element(a, indexes[j], depth);
      }
    }
    function entry(o, k, slot, depth) {
      path[depth] = k;
      let v;
      try {
        v = o[k];
      } catch (e) {
        return caught(e);
      }
      key(k, slot);
      member(v, depth + 1);
    }
    // A plain object: its for-in keys, read as they come. Nothing is written
    // until the first key is known, so that an object whose keys cannot be
    // listed (a Proxy whose trap throws) is left out, as any other whose
    // reading fails.
    function plainMap(o, depth) {
      const base = (depth & 15) << 4;
      const level = opened;
      let i = 0;
      try {
        for (const k in o) {
          // Written once its code is, and only then.
          if (opened === level) openCollection(o, MAP, 0);
          entry(o, k, base | (i & 15), depth);
          i++;
          if (cut !== '') break;
        }
      } catch (e) {
        caught(e);
        if (opened === level) return;
        close(level + 1);
      }
      if (opened === level) openCollection(o, MAP, 0);
      closeCollection();
    }
    // An object whose keys are `keyStack[from, to)`.
    function map(o, from, to, depth) {
      const base = (depth & 15) << 4;
      openCollection(o, MAP, 0);
      for (let i = from; i < to && cut === ''; i++) entry(o, keyStack[i], base | ((i - from) & 15), depth);
      closeCollection();
      keyTop = from;
    }
    // The native side numbers the collections it keeps in the order their
    // codes come; the number goes up only once the code is written, so that
    // an exception in between cannot set the two apart.
    function openCollection(o, code, operand) {
      if (kept < MEMO_LIMIT) {
        op2(code | KEPT, operand);
        memo.set(o, kept++);
      } else {
        op2(code, operand);
      }
      open[opened++] = o;
    }
    function closeCollection() {
      open[--opened] = null;
      op(END);
    }
    function collection(o, depth) {
      if (depth >= maxDepth) return;
      let isArray, length, listed = false;
      const from = keyTop;
      try {
        isArray = ArrayIsArray(o);
        const isPlainObject = !isArray && ObjectGetPrototypeOf(o) === ObjectPrototype;
        // A plain object is a map; only others need a native look.
        if (!isArray && !isPlainObject) {
          const kind = classify(o);
          if (kind === -1) return string(StringOf(o), depth);
          if (kind !== 0) {
            if (spend(VALUE_BYTES + (kind > 0 ? HEADER_BYTES + kind - 1 : 0), depth)) native(o);
            return;
          }
        }
        const seen = memo.get(o);
        if (seen !== undefined) {
          // Still open: it closes a cycle, and is left out.
          for (let i = 0; i < opened; i++) if (open[i] === o) return;
          if (spend(VALUE_BYTES, depth)) op2(REF, seen);
          return;
        }
        if (isArray) {
          length = o.length >>> 0;
        } else if (!(plain && isPlainObject)) {
          listed = true;
          for (const k in o) keyStack[keyTop++] = k;
          if (keyTop > keyHigh) keyHigh = keyTop;
        }
      } catch (e) {
        keyTop = from;
        return caught(e);
      }
      if (!spend(VALUE_BYTES + HEADER_BYTES, depth)) {
        keyTop = from;
      } else if (isArray) {
        list(o, length, depth);
      } else if (!listed) {
        plainMap(o, depth);
      } else {
        map(o, from, keyTop, depth);
      }
    }
    function value(v, depth) {
      if (cut !== '') return;
      switch (typeof v) {
        case 'string':
          return string(v, depth);
        case 'number':
          if (!spend(VALUE_BYTES, depth)) return;
          if (v === 0 && 1 / v < 0) return double(v);
          if ((v | 0) === v) return op2(INT, v);
          if (v >>> 0 === v) return op2(UINT, v | 0);
          return double(v);
        case 'boolean':
          if (spend(VALUE_BYTES, depth)) op(v ? TRUE : FALSE);
          return;
        case 'undefined':
          if (spend(VALUE_BYTES, depth)) op(NULL);
          return;
        case 'object':
          if (v === null) {
            if (spend(VALUE_BYTES, depth)) op(NULL);
            return;
          }
          return collection(v, depth);
        case 'function':
        case 'bigint':
          if (spend(VALUE_BYTES, depth)) native(v);
          return;
        default:
          // A symbol: nothing to convert it to.
          spend(0, depth);
      }
    }

    return function gather(root, valueLimit, byteLimit, depthLimit) {
      n = 0;
      nd = 0;
      nc = 0;
      nl = 0;
      nn = 0;
      keyIds = new SafeMap();
      if (path.length <= depthLimit) {
        for (let i = path.length; i <= depthLimit; i++) path[i] = open[i] = null;
      }
      keyTop = keyHigh = 0;
      for (let i = 0; i < SLOTS; i++) slotKeys[i] = null;
      memo = new SafeMap();
      kept = 0;
      opened = 0;
      values = 0;
      counted[0] = 0;
      cut = '';
      first = undefined;
      thrown = 0;
      maxValues = valueLimit;
      maxBytes = byteLimit;
      maxDepth = depthLimit;
      plain = isPlain();
      member(root, 0);
      close(0);
      flush();
      const summary = [values, counted[0], cut, thrown, first];
      // Nothing of this conversion is held once it returns.
      longs.length = 0;
      natives.length = 0;
      clear(path, path.length);
      clear(keyStack, keyHigh);
      keyIds = memo = first = undefined;
      return summary;
    };
  }

  // `nested`: the native side's word that another walk is in progress around
  // this one. Not kept here: a walk that was terminated never gets to say
  // that it is done.
  const walker = makeWalker();
  return function gather(root, valueLimit, byteLimit, depthLimit, nested) {
    return (nested ? makeWalker() : walker)(root, valueLimit, byteLimit, depthLimit);
  };
})
