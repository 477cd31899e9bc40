// Gathers one value for fromV8Value in one call into the engine: a walk in
// script, where reading a property costs what it costs any script, writing
// what it finds to a tape the native side decodes without calling back.
//
// The tape: `ops` (an Int32Array) holds one code per value, with its operand
// where it has one; doubles go to `doubles` in order; the text of strings and
// new keys goes, in order, into the strings of `text`, none of which a string
// straddles; values the native side converts itself (functions, byte arrays,
// dates, externals, BigInts) go to `natives`. `classify` is native: 0 for an
// object converted as a map, -1 for a regular expression, -2 for any other
// object the native side converts itself, or else 1 + its byte length.
(function (classify) {
  'use strict';
  const NULL = 0, FALSE = 1, TRUE = 2, INT = 3, UINT = 4, DOUBLE = 5, STRING = 6, NATIVE = 7;
  const LIST = 8, MAP = 9, END = 10, KEY = 11, NEWKEY = 12, KEYTEXT = 13, REF = 14, TEXT = 15, NEWTEXT = 16;
  const KEPT = 1 << 8;
  // What the native side counts the result's memory by.
  const VALUE_BYTES = 32, HEADER_BYTES = 24, ENTRY_BYTES = 64;
  const TEXT_CHUNK = 1 << 20;
  const DIRECT_LENGTH = 1 << 20;
  // The first collections met are remembered, so that one shared among them
  // is converted once however often it is met; beyond, a collection met again
  // is converted again (the budget still bounds the whole). Remembering every
  // collection would cost more than converting it.
  const MEMO_LIMIT = 4096;
  // Keys, and short strings, that repeat are sent once and then by number, so
  // that the native side shares one copy of each.
  const KEY_LIMIT = 1 << 16;
  const SHORT_TEXT = 32;
  const ObjectPrototype = Object.prototype;
  const getPrototypeOf = Object.getPrototypeOf;
  const objectKeys = Object.keys;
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
    let ops, n, doubles, nd, parts, partChars, text, natives, keyIds, memo, open, path, opened;
    let values, bytes, cut, first, thrown, maxValues, maxBytes, maxDepth, plain;

    function stop(why, depth) {
      if (cut !== '') return;
      let where = '';
      for (let i = 0; i < depth; i++) where += typeof path[i] === 'number' ? '[' + path[i] + ']' : '.' + path[i];
      cut = where === '' ? why : why + ', at ' + where;
    }
    function caught(e) {
      if (thrown++ === 0) first = e;
    }
    function room(k) {
      if (n + k <= ops.length) return;
      const grown = new Int32Array(ops.length * 2);
      grown.set(ops);
      ops = grown;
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
    function double(d) {
      if (nd === doubles.length) {
        const grown = new Float64Array(doubles.length * 2);
        grown.set(doubles);
        doubles = grown;
      }
      doubles[nd++] = d;
      op(DOUBLE);
    }
    function flush() {
      if (parts.length === 0) return;
      text.push(parts.length === 1 ? parts[0] : parts.join(''));
      parts = [];
      partChars = 0;
    }
    function chars(s) {
      if (partChars + s.length > TEXT_CHUNK) flush();
      parts.push(s);
      partChars += s.length;
    }
    function spend(more, depth) {
      bytes += more;
      if (++values > maxValues) {
        stop('the budget of ' + maxValues + ' values was spent', depth);
      } else if (bytes > maxBytes) {
        stop('the budget of ' + maxBytes + ' bytes was spent', depth);
      }
      return cut === '';
    }
    function string(s, depth) {
      if (!spend(VALUE_BYTES + HEADER_BYTES + 2 * s.length, depth)) return;
      if (s.length <= SHORT_TEXT) {
        const id = keyIds.get(s);
        if (id !== undefined) return op2(TEXT, id);
        if (keyIds.size < KEY_LIMIT) {
          keyIds.set(s, keyIds.size);
          op2(NEWTEXT, s.length);
          return chars(s);
        }
      }
      op2(STRING, s.length);
      chars(s);
    }
    function key(k) {
      bytes += ENTRY_BYTES + 2 * k.length;
      const id = keyIds.get(k);
      if (id !== undefined) return op2(KEY, id);
      if (keyIds.size < KEY_LIMIT) {
        keyIds.set(k, keyIds.size);
        op2(NEWKEY, k.length);
      } else {
        op2(KEYTEXT, k.length);
      }
      chars(k);
    }
    // Closes what an exception thrown from deep inside left open.
    function close(level, openLength) {
      while (opened > level) {
        op(END);
        opened--;
      }
      open.length = openLength;
    }
    function member(v, depth) {
      const level = opened;
      const openLength = open.length;
      try {
        value(v, depth);
      } catch (e) {
        // The stack ran out, or memory: what was made is kept.
        caught(e);
        close(level, openLength);
      }
    }
    function list(a, depth) {
      const length = a.length >>> 0;
      if (length > DIRECT_LENGTH) {
        const keys = Object.keys(a);
        if (keys.length < length / 2) {
          for (let i = 0; i < keys.length && cut === ''; i++) {
            const index = Number(keys[i]);
            if (!(index >>> 0 === index && index < length && String(index) === keys[i])) continue;
            path[depth] = index;
            let v;
            try {
              v = a[index];
            } catch (e) {
              caught(e);
              continue;
            }
            member(v, depth + 1);
          }
          return;
        }
      }
      for (let i = 0; i < length && cut === ''; i++) {
        path[depth] = i;
        let v;
        try {
          v = a[i];
        } catch (e) {
          caught(e);
          continue;
        }
        member(v, depth + 1);
      }
    }
    function map(o, keys, depth) {
      for (let i = 0; i < keys.length && cut === ''; i++) {
        const k = keys[i];
        path[depth] = k;
        let v;
        try {
          v = o[k];
        } catch (e) {
          caught(e);
          continue;
        }
        key(k);
        member(v, depth + 1);
      }
    }
    function collection(o, depth) {
      if (depth >= maxDepth) return;
      let isArray;
      let keys;
      try {
        isArray = Array.isArray(o);
        // A plain object is a map; only others need a native look.
        if (!isArray && getPrototypeOf(o) !== ObjectPrototype) {
          const kind = classify(o);
          if (kind === -1) return string(String(o), depth);
          if (kind !== 0) {
            if (!spend(VALUE_BYTES + (kind > 0 ? HEADER_BYTES + kind - 1 : 0), depth)) return;
            op2(NATIVE, natives.length);
            natives.push(o);
            return;
          }
        }
        const seen = memo.get(o);
        if (seen !== undefined) {
          // Still open: it closes a cycle, and is left out.
          if (open.includes(o)) return;
          if (!spend(VALUE_BYTES, depth)) return;
          ops[seen] |= KEPT;
          return op2(REF, seen);
        }
        if (!isArray) {
          if (plain && getPrototypeOf(o) === ObjectPrototype) {
            // What for-in would visit, when the prototype adds nothing.
            keys = objectKeys(o);
          } else {
            keys = [];
            for (const k in o) keys.push(k);
          }
        }
      } catch (e) {
        return caught(e);
      }
      if (!spend(VALUE_BYTES + HEADER_BYTES, depth)) return;
      if (memo.size < MEMO_LIMIT) memo.set(o, n);
      op(isArray ? LIST : MAP);
      opened++;
      open.push(o);
      if (isArray) {
        list(o, depth);
      } else {
        map(o, keys, depth);
      }
      open.pop();
      op(END);
      opened--;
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
          if (!spend(VALUE_BYTES, depth)) return;
          op2(NATIVE, natives.length);
          natives.push(v);
          return;
        default:
          // A symbol: nothing to convert it to.
          spend(0, depth);
      }
    }

    return function gather(root, valueLimit, byteLimit, depthLimit) {
      ops = new Int32Array(4096);
      n = 0;
      doubles = new Float64Array(256);
      nd = 0;
      parts = [];
      partChars = 0;
      text = [];
      natives = [];
      keyIds = new Map();
      memo = new Map();
      open = [];
      path = [];
      opened = 0;
      values = 0;
      bytes = 0;
      cut = '';
      first = undefined;
      thrown = 0;
      maxValues = valueLimit;
      maxBytes = byteLimit;
      maxDepth = depthLimit;
      plain = isPlain();
      member(root, 0);
      close(0, 0);
      flush();
      const tape = [ops, n, doubles, text, natives, values, bytes, cut, thrown, first];
      // Nothing of this conversion is held once it returns.
      ops = doubles = parts = text = natives = keyIds = memo = open = path = first = undefined;
      return tape;
    };
  }

  const walker = makeWalker();
  let busy = false;
  return function gather(root, valueLimit, byteLimit, depthLimit) {
    if (busy) return makeWalker()(root, valueLimit, byteLimit, depthLimit);
    busy = true;
    try {
      return walker(root, valueLimit, byteLimit, depthLimit);
    } finally {
      busy = false;
    }
  };
})
