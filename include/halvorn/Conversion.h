// Values both ways between Qt and script.
//
// Every function here runs on the main thread, inside a script context, with a
// handle scope open in the caller (a conversion called outside any context
// fails an assertion; the combined loop keeps the main context entered for
// Qt's events). Where the thread has no runtime (another thread, or before
// the runtime started), v8Value(const QVariant&) and fromV8Value end the
// process with a message that says so; the typed forms do not check. Each conversion keeps its intermediate
// handles in a scope of its own and escapes only its result.
//
// Native → script takes a QVariant (or one of the typed forms below) and never
// fails for values that fit the engine; where one does not fit (a byte array
// of 2^31 bytes or more, a string longer than the engine's limit, nesting
// deeper than kMaxConversionDepth, a map whose keys are not strings) the
// conversion makes a script RangeError or TypeError and gives an empty handle.
//
// Script → native can run script (getters, Proxy traps, toString of a regular
// expression); a member whose read throws is left out and the rest converted.
//
// No exception made or met inside a conversion outlives it unhandled:
//  - called with script on the stack (from a native function that script
//    called), the conversion's first exception is thrown on to the script's
//    own try/catch when the conversion returns;
//  - called with no script on the stack (a Qt slot, a timer, the loop), it is
//    caught there and logged once ("v8Value: RangeError: …" or
//    "fromV8Value: Error: …"), and nothing of it is left pending for a later
//    call. A v8::TryCatch of the caller's sees nothing then.
#pragma once

#include <v8.h>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "halvorn/Export.h"

namespace halvorn {

class NodeJSFunction;

// Collections nested deeper than this are not converted, in either direction:
// the conversions recurse on the native stack.
inline constexpr int kMaxConversionDepth = 1000;

// The text rule for descriptions and messages: an engine string as a QString,
// ending at the first U+0000 the string holds (the text a C string would
// show). An empty handle, or a string without text, gives a null QString.
// Values are converted by fromV8Value below, which keeps every character.
HALVORN_EXPORT QString stringWithV8String(v8::Local<v8::String> string);

// ---------------------------------------------------------------------------
// Native → script.
//
// One rule per family of Qt types, in the manner of gin's Converter<T>.
// ToV8 gives an empty MaybeLocal only when it has thrown (see above). A type
// without a rule of its own goes through QVariant::fromValue and the rules of
// Converter<QVariant>.
template <typename T, typename Enable = void>
struct Converter {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, const T& value);
};

// Dispatches on the variant's metatype:
//   invalid                      → undefined (v8Value() of an invalid variant
//                                  gives an empty handle instead)
//   QString, QChar               → string
//   bool                         → boolean
//   int, short, char, signed char → integer
//   uint, ushort, uchar          → integer, never negative
//   every other number (qint64, quint64, long, float, double, …) → number,
//                                  the nearest double (2^53 + 1 becomes 2^53)
//   std::nullptr_t               → null
//   QDateTime                    → Date
//   void*                        → External
//   QVariantList, QStringList, QByteArrayList, and every other sequential
//   container Qt can iterate (QList<T>, QSet<T>, std::vector<T>, …) → Array
//   std::string                  → string of its UTF-8 text (every byte)
//   QVariantMap, QVariantHash, and associative containers Qt can iterate
//   whose keys are QString → plain object
//   associative containers with keys of any other type (QMap<int, QString>, …)
//                                → refused before anything is built: a
//                                  TypeError "cannot convert a map whose keys
//                                  are int: keys must be strings" and no value
//   QByteArray                   → node Buffer holding a copy of the bytes
//   QJsonValue, QJsonObject, QJsonArray, QJsonDocument → as their toVariant()
//   std::shared_ptr<NodeJSFunction>, and a std::shared_ptr to any subclass
//   made by NodeJSFunction's factories → its function (a null pointer gives
//                                  undefined)
//   anything else                → the string of Qt's description of it:
//                                  toString() where Qt can convert the type to
//                                  QString, else its debug-stream text (QDebug).
//                                  A type Qt cannot describe gives undefined
//                                  (and one log line per type naming it).
template <>
struct HALVORN_EXPORT Converter<QVariant> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, const QVariant& value);
};

// Every character, U+0000 included.
template <>
struct HALVORN_EXPORT Converter<QString> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, const QString& value);
};

// UTF-8 text, every byte kept (U+0000 included); invalid sequences become
// U+FFFD, as QString::fromUtf8 makes them.
template <>
struct HALVORN_EXPORT Converter<std::string> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, const std::string& value);
};

template <>
struct HALVORN_EXPORT Converter<bool> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, bool value);
};

// Integers of 32 bits and less. Signed ones stay signed; unsigned ones stay
// non-negative (4294967295 is 4294967295, not -1).
template <typename T>
struct Converter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 4>> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, T value) {
    if constexpr (std::is_signed_v<T>) {
      return v8::Integer::New(isolate, static_cast<int32_t>(value));
    } else {
      return v8::Integer::NewFromUnsigned(isolate, static_cast<uint32_t>(value));
    }
  }
};

// Wider integers and floating point: the nearest double. 64-bit integers above
// 2^53 lose their low bits, as they would in any script number.
template <typename T>
struct Converter<T, std::enable_if_t<std::is_floating_point_v<T> || (std::is_integral_v<T> && sizeof(T) > 4)>> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, T value) {
    return v8::Number::New(isolate, static_cast<double>(value));
  }
};

template <>
struct HALVORN_EXPORT Converter<std::nullptr_t> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, std::nullptr_t);
};

// A Date of the same instant, in milliseconds since 1970-01-01 00:00 UTC.
// An invalid QDateTime gives an Invalid Date (time value NaN).
template <>
struct HALVORN_EXPORT Converter<QDateTime> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, const QDateTime& value);
};

// An External holding the pointer. Script sees an object with a null
// prototype and can do nothing with it but hand it back; fromV8Value gives the
// pointer again. Nothing owns what it points to.
template <>
struct HALVORN_EXPORT Converter<void*> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, void* value);
};

// An Array of the converted elements, same length, same order; an invalid
// element becomes undefined. Nested lists and maps count towards
// kMaxConversionDepth.
template <>
struct HALVORN_EXPORT Converter<QVariantList> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, const QVariantList& value);
};

template <>
struct HALVORN_EXPORT Converter<QStringList> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, const QStringList& value);
};

// A set gives an Array of its members in the set's own iteration order,
// which Qt does not define.
template <typename T>
struct Converter<QSet<T>> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, const QSet<T>& value) {
    v8::EscapableHandleScope scope(isolate);
    std::vector<v8::Local<v8::Value>> elements;
    elements.reserve(static_cast<size_t>(value.size()));
    for (const T& member : value) {
      v8::Local<v8::Value> converted;
      if (!Converter<T>::ToV8(isolate, member).ToLocal(&converted)) return {};
      elements.push_back(converted);
    }
    return scope.Escape(v8::Array::New(isolate, elements.data(), elements.size()));
  }
};

// A plain object with one own, enumerable data property per entry. Keys are
// used as they are: "__proto__" is an ordinary own property and does not set
// the prototype, and setters that script put on Object.prototype never run.
// An invalid value becomes undefined.
template <>
struct HALVORN_EXPORT Converter<QVariantMap> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, const QVariantMap& value);
};

template <>
struct HALVORN_EXPORT Converter<QVariantHash> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, const QVariantHash& value);
};

// A node Buffer with its own copy of the bytes: changing either side later
// does not change the other. Made by node itself, never through the global
// `Buffer` (which a script may have replaced, and whose use as a constructor
// prints a deprecation warning). 2^31 bytes or more, or a context without a
// node environment, throw instead.
template <>
struct HALVORN_EXPORT Converter<QByteArray> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, const QByteArray& value);
};

// The wrapper's own function (the same object every time); a null pointer or a
// wrapper without a function gives undefined.
template <>
struct HALVORN_EXPORT Converter<std::shared_ptr<NodeJSFunction>> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, const std::shared_ptr<NodeJSFunction>& value);
};

// A pointer to a subclass converts as a pointer to NodeJSFunction.
template <typename T>
struct Converter<std::shared_ptr<T>,
                 std::enable_if_t<std::is_base_of_v<NodeJSFunction, T> && !std::is_same_v<NodeJSFunction, T>>> {
  static v8::MaybeLocal<v8::Value> ToV8(v8::Isolate* isolate, const std::shared_ptr<T>& value) {
    return Converter<std::shared_ptr<NodeJSFunction>>::ToV8(isolate, std::shared_ptr<NodeJSFunction>(value));
  }
};

template <typename T, typename Enable>
v8::MaybeLocal<v8::Value> Converter<T, Enable>::ToV8(v8::Isolate* isolate, const T& value) {
  return Converter<QVariant>::ToV8(isolate, QVariant::fromValue(value));
}

// The script value of `value` by its rule above, or an empty handle when the
// conversion threw.
template <typename T>
v8::Local<v8::Value> v8Value(const T& value) {
  return Converter<T>::ToV8(v8::Isolate::GetCurrent(), value).FromMaybe(v8::Local<v8::Value>());
}

// As above; an invalid QVariant (no value) gives an empty handle.
HALVORN_EXPORT v8::Local<v8::Value> v8Value(const QVariant& value);

// UTF-8 text, as a string.
inline v8::Local<v8::Value> v8Value(const char* text) { return v8Value(QString::fromUtf8(text)); }

// ---------------------------------------------------------------------------
// Script → native.

// How much one conversion may visit and produce (see fromV8Value below).
struct ConversionBudget {
  qint64 values = 100'000'000;
  qint64 bytes = qint64(2) << 30;
};

// What became of one conversion.
struct ConversionReport {
  // The conversion stopped before the end (its budget was spent, memory ran
  // out, or the execution was terminated): what it had not read yet is
  // missing from the result. Members left out by the rules (symbols, cycles,
  // nesting beyond kMaxConversionDepth, reads that threw) do not count.
  bool partial = false;
  // Why and where it stopped, as logged; empty when it did not.
  QString cut;
  // Values visited and the estimate of bytes produced.
  qint64 values = 0;
  qint64 bytes = 0;
};

// The first test that holds decides:
//   1  empty handle               → invalid QVariant
//   2  undefined, null            → QVariant::fromValue(nullptr)
//   3  boolean                    → bool
//   4  int32 number               → int
//   5  uint32 number              → uint (2147483648 … 4294967295)
//   6  other number               → double (2.5, NaN, ±Infinity, and -0, which
//                                   keeps its sign)
//   7  External                   → void*
//   8  string, RegExp             → QString of every character (a RegExp as
//                                   its text "/source/flags")
//   9  function                   → std::shared_ptr<NodeJSFunction> holding it
//   10 Array                      → QVariantList (below)
//   11 Buffer, any ArrayBufferView (typed arrays, DataView) or ArrayBuffer
//                                 → QByteArray with a copy of its bytes
//   12 Date                       → QDateTime in UTC (Invalid Date → invalid
//                                   QDateTime)
//   13 other object               → QVariantMap (below)
//   14 anything else              → BigInt: qlonglong or qulonglong where it
//                                   fits, else its decimal text; Symbol:
//                                   invalid QVariant
//
// Arrays: element i for i from 0 to length - 1, read as script would (holes
// and elements inherited from the prototype included; a hole reads undefined,
// so it becomes null). An element that converts to an invalid QVariant is
// left out, so later elements move down. An array longer than 1 048 576 that
// holds fewer own elements than half its length (`a = []; a.length =
// 4294967295`) converts only its own elements, in index order.
//
// Objects: the own and inherited enumerable properties with string names, as
// for-in visits them (index names as decimal text); a property that converts
// to an invalid QVariant is left out. A Boolean, Number or String object is an
// object like any other (new Boolean(true) gives an empty map). A Proxy is
// read through its traps (a Proxy of an array, which Array.isArray takes for
// one, as an array).
//
// Shared and cyclic structures: QVariant holds values, not references, so a
// collection referred to from several places appears in each. A member that
// closes a cycle (refers to a collection still being converted around it) is
// left out. Each of the first 4096 arrays and objects a conversion meets is
// converted once however often it is met again, and the places share that
// one result; so a small graph with exponentially many paths still converts
// in time proportional to its size. A collection met again after those is
// converted again; the budget below bounds the whole. Members nested deeper
// than kMaxConversionDepth collections are left out as well.
//
// Getters, traps and toString methods run in the order script would meet
// them; values only native code can convert (functions, byte arrays, dates,
// externals, BigInts) are converted as the walk hands them over, which runs
// no script.
//
// Budget: one conversion visits at most `budget.values` values and produces at
// most `budget.bytes` bytes (an estimate of the result's memory: 32 per value,
// 24 more per string, list or map, 64 more per map entry, two per character of
// text, keys included, one per byte of data). The defaults, 100 000 000 values
// and 2 GiB, are far beyond any value an application hands over in ordinary
// use (a million records of a few fields take about 7 000 000 values and
// 300 MB) and stop a value that could never be converted whole: getters that
// make fresh objects without end, a prototype with K keys shared by N objects
// (K × N entries from a few bytes of script), millions of keys. Past either
// limit the conversion stops where it is: everything read so far is kept,
// every collection still open is closed as it stands, and the rest is left
// out. Running out of memory inside the conversion stops it the same way (the
// value that could not be made is left out); it never ends the process.
// Either is logged once ("fromV8Value: stopped …", with where and why), and
// the result is marked partial in `report` (see ConversionReport): without
// a report, a caller cannot tell a partial result from a whole one.
HALVORN_EXPORT QVariant fromV8Value(v8::Local<v8::Value> value);
HALVORN_EXPORT QVariant fromV8Value(v8::Local<v8::Value> value, ConversionReport* report,
                                    const ConversionBudget& budget = {});

}  // namespace halvorn
