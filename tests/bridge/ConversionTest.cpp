// The value bridge both ways, in a real host: one table per direction, a
// round-trip table, and the structures that must end in bounded time.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QPoint>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <limits>

#include "bridge/TestScript.h"
#include "halvorn/Conversion.h"
#include "halvorn/NodeJSFunction.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSScript.h"
#include "support/HostTest.h"

using namespace halvorn;

using halvorn::fromV8Value;
using halvorn::v8Value;
using halvorn::test::Eval;
using halvorn::test::Holds;

namespace {

// The tests run inside a host that has already entered an isolate on this thread, so it is asked
// for on each use and never kept.
v8::Isolate* Isolate() { return v8::Isolate::GetCurrent(); }

// A type that conversions have no rule for and that registers no conversion to a string. The
// tables expect it to become undefined in script, also as a member, where the key must still be
// there.
struct Opaque {
  int n = 0;
};

// It adds nothing but a type of its own: a std::shared_ptr<MyFunction> in a QVariant has another
// metatype than std::shared_ptr<NodeJSFunction>, so a conversion that compared only with the base
// pointer's metatype would miss it.
class MyFunction : public NodeJSFunction {
 public:
  using NodeJSFunction::NodeJSFunction;
};

// A valid QVariant that holds std::nullptr_t. It must not be mixed up with QVariant(), which is
// invalid: the first stands for null in script, the second for undefined inside a list and for an
// empty handle on its own.
QVariant Null() { return QVariant::fromValue(nullptr); }

QDateTime Utc(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); }

// Gives `levels` lists, one inside the other, with the innermost empty: Nested(3) is [[[]]]. The
// braces have to put the old list in as one element; if they merely copied it, the depth would
// stay at 1 and the depth-limit row would no longer reach the limit.
QVariantList Nested(int levels) {
  QVariantList list;
  for (int i = 0; i < levels - 1; ++i) list = QVariantList{list};
  return list;
}

// ---------------------------------------------------------------------------
// Native → script.

struct ToScriptRow {
  const char* name;
  // Taken as it stands, metatype included: the char 'A' must become the number 65, while a QChar
  // becomes a string.
  QVariant value;
  QString predicate;  // over `v`, the converted value
};

TEST(ConversionToScript, EveryRuleGivesItsScriptValue) {
  // Only the address matters, for the row that wraps a plain pointer.
  static int pointee = 0;
  // Two rows rest on rounding to a double. 2^53 + 1 is 9007199254740993, which lies halfway
  // between two doubles and goes to the even one, ...992; the largest quint64 rounds up to 2^64.
  // An invalid QVariant inside a list keeps its place as an own undefined, so later elements do
  // not move. The "__proto__" key must become own data and leave the prototype alone. The set is
  // sorted before comparing, as QSet promises no order.
  const ToScriptRow rows[] = {
      {"string", QStringLiteral("héllo"), "v === 'héllo'"},
      {"empty string", QString(""), "v === ''"},
      {"NUL kept", QString::fromUtf16(u"a\u0000b", 3), "v === 'a\\u0000b' && v.length === 3"},
      {"QChar", QChar(u'é'), "v === 'é'"},
      {"bool", true, "v === true"},
      {"int -1", -1, "v === -1"},
      {"short", QVariant::fromValue<short>(-5), "v === -5"},
      {"char", QVariant::fromValue<char>('A'), "v === 65"},
      {"uint max", QVariant::fromValue<uint>(4294967295u), "v === 4294967295"},
      {"uchar", QVariant::fromValue<uchar>(200), "v === 200"},
      {"double", 2.5, "v === 2.5"},
      {"2^53 + 1", QVariant::fromValue<qint64>((qint64(1) << 53) + 1), "v === 9007199254740992"},
      {"quint64", QVariant::fromValue<quint64>(18446744073709551615ull), "v === 18446744073709551616"},
      {"-0", -0.0, "Object.is(v, -0)"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "Number.isNaN(v)"},
      {"Infinity", std::numeric_limits<double>::infinity(), "v === Infinity"},
      {"float", QVariant::fromValue<float>(0.5f), "v === 0.5"},
      {"null", Null(), "v === null"},
      {"date 1500 ms", Utc(1500), "v instanceof Date && v.getTime() === 1500"},
      {"local date", QDateTime::fromMSecsSinceEpoch(1500, Qt::LocalTime), "v.getTime() === 1500"},
      {"invalid date", QDateTime(), "v instanceof Date && Number.isNaN(v.getTime())"},
      {"pointer", QVariant::fromValue<void*>(&pointee), "typeof v === 'object' && Object.getPrototypeOf(v) === null"},
      {"empty list", QVariantList{}, "Array.isArray(v) && v.length === 0"},
      {"nesting", QVariantList{QVariantMap{{"a", QVariantList{1, "x"}}}}, "JSON.stringify(v) === '[{\"a\":[1,\"x\"]}]'"},
      {"invalid element", QVariantList{1, QVariant(), 3}, "v.length === 3 && 1 in v && v[1] === undefined"},
      {"string list", QStringList{"a", "b"}, "JSON.stringify(v) === '[\"a\",\"b\"]'"},
      {"empty set", QVariant::fromValue(QSet<QString>{}), "Array.isArray(v) && v.length === 0"},
      {"set", QVariant::fromValue(QSet<int>{1, 2}), "Array.isArray(v) && JSON.stringify([...v].sort()) === '[1,2]'"},
      {"QList<int>", QVariant::fromValue(QList<int>{1, 2, 3}), "JSON.stringify(v) === '[1,2,3]'"},
      {"empty map", QVariantMap{}, "Object.getPrototypeOf(v) === Object.prototype && Object.keys(v).length === 0"},
      {"null member", QVariantMap{{"k", Null()}}, "'k' in v && v.k === null"},
      {"__proto__ key", QVariantMap{{"__proto__", 1}},
       "Object.getPrototypeOf(v) === Object.prototype && Object.getOwnPropertyDescriptor(v, '__proto__').value === 1"},
      {"hash", QVariantHash{{"a", 1}, {"b", "c"}}, "v.a === 1 && v.b === 'c' && Object.keys(v).length === 2"},
      {"QMap<QString,int>", QVariant::fromValue(QMap<QString, int>{{"x", 7}}), "v.x === 7"},
      {"empty bytes", QByteArray(), "Buffer.isBuffer(v) && v.length === 0"},
      {"bytes", QByteArray("\x01\x00\x03", 3), "Buffer.isBuffer(v) && v.equals(Buffer.from([1, 0, 3]))"},
      {"10000 bytes", QByteArray(10000, '\x7f'), "v.length === 10000 && v.every((b) => b === 0x7f)"},
      {"json object", QJsonObject{{"n", 1}}, "v.n === 1"},
      {"url", QUrl("https://example.com/x"), "v === 'https://example.com/x'"},
      {"point", QPoint(1, 2), "v === 'QPoint(1,2)'"},
      {"no description", QVariant::fromValue(Opaque{}), "v === undefined"},
      {"no description as a member", QVariantMap{{"o", QVariant::fromValue(Opaque{})}, {"n", 1}},
       "'o' in v && v.o === undefined && v.n === 1"},
      {"std::string", QVariant::fromValue(std::string("h\xc3\xa9llo")), "v === 'héllo'"},
      {"std::string with NUL", QVariant::fromValue(std::string("a\0b", 3)), "v === 'a\\u0000b'"},
      {"script object", QVariant::fromValue(NodeJSScript::compiledScriptFromSource("1")), "/^\\d+$/.test(v)"},
      {"no function", QVariant::fromValue(std::shared_ptr<NodeJSFunction>()), "v === undefined"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    // One scope per row, so that the handles of a row, such as the buffer of 10000 bytes, do not
    // pile up until the test ends.
    v8::HandleScope scope(Isolate());
    // Catches what a conversion may throw, so that the failure is reported with the name of its
    // row and no exception is left over for the next one.
    v8::TryCatch tryCatch(Isolate());
    v8::Local<v8::Value> converted = v8Value(rows[i].value);
    EXPECT_FALSE(tryCatch.HasCaught()) << "row " << i << " (" << rows[i].name << ")";
    EXPECT_TRUE(Holds(converted, rows[i].predicate)) << "row " << i << " (" << rows[i].name << ")";
  }
}

// At the top level an invalid variant has no script value at all, so callers have to test for an
// empty handle before they use the result. Inside a list the same variant becomes undefined
// instead, as the table above shows.
TEST(ConversionToScript, InvalidVariantGivesAnEmptyHandleAndFunctionsTheirOwnFunction) {
  v8::HandleScope scope(Isolate());
  EXPECT_TRUE(v8Value(QVariant()).IsEmpty());
  // The parentheses make the source an expression; without them it would be a declaration, whose
  // completion value is not the function.
  auto function = NodeJSFunction::functionWithFunction(Eval("(function f() {})").As<v8::Function>());
  v8::Local<v8::Value> inList = v8Value(QVariantList{QVariant::fromValue(function)});
  EXPECT_TRUE(Holds(inList, "typeof v[0] === 'function' && v[0].name === 'f'"));
  // Identity and not likeness is checked: a new function that merely forwarded to f could pass the
  // check of type and name above, but would break script that compares or removes callbacks.
  EXPECT_TRUE(inList.As<v8::Array>()->Get(Isolate()->GetCurrentContext(), 0).ToLocalChecked()->StrictEquals(
      function->v8Value()));
}

// The subclass pointer is tried in three ways: in a QVariant, as a C++ argument of its own type,
// and as a list element. Each has to give the very function that the wrapper holds.
TEST(ConversionToScript, APointerToASubclassGivesItsFunction) {
  v8::HandleScope scope(Isolate());
  const std::shared_ptr<MyFunction> function = NodeJSFunction::functionFromString<MyFunction>("function mine() {}", nullptr);
  ASSERT_TRUE(function);
  const v8::Local<v8::Value> own = function->v8Value();
  EXPECT_TRUE(v8Value(QVariant::fromValue(function))->StrictEquals(own));
  EXPECT_TRUE(v8Value(function)->StrictEquals(own));
  v8::Local<v8::Value> inList = v8Value(QVariantList{QVariant::fromValue(function)});
  EXPECT_TRUE(inList.As<v8::Array>()->Get(Isolate()->GetCurrentContext(), 0).ToLocalChecked()->StrictEquals(own));
  // A null pointer of the subclass type follows the rule for the base type: undefined, with no
  // attempt to read a function through it.
  EXPECT_TRUE(Holds(v8Value(QVariant::fromValue(std::shared_ptr<MyFunction>())), "v === undefined"));
}

// Here the argument's C++ type picks the conversion at compile time, so an overload that is
// missing or chosen wrongly shows up here and not in the table of QVariants.
TEST(ConversionToScript, TypedFormsFollowTheSameRules) {
  v8::HandleScope scope(Isolate());
  EXPECT_TRUE(Holds(v8Value(QString("x")), "v === 'x'"));
  // A string literal could also turn into a bool, as pointers do implicitly. The expected 'é'
  // shows that it is taken as text and read as UTF-8.
  EXPECT_TRUE(Holds(v8Value("é"), "v === 'é'"));
  EXPECT_TRUE(Holds(v8Value(4294967295u), "v === 4294967295"));
  EXPECT_TRUE(Holds(v8Value(-7), "v === -7"));
  // 2^40 does not fit in 32 bits, so a path that narrowed the integer to int would fail here.
  EXPECT_TRUE(Holds(v8Value(qint64(1) << 40), "v === 2 ** 40"));
  EXPECT_TRUE(Holds(v8Value(false), "v === false"));
  EXPECT_TRUE(Holds(v8Value(nullptr), "v === null"));
  EXPECT_TRUE(Holds(v8Value(QSet<QString>{"s"}), "v.length === 1 && v[0] === 's'"));
  EXPECT_TRUE(Holds(v8Value(QVariantMap{{"k", QStringList{"a"}}}), "v.k[0] === 'a'"));
  EXPECT_TRUE(Holds(v8Value(QByteArray("ab")), "v.toString() === 'ab'"));
  EXPECT_TRUE(Holds(v8Value(QPoint(3, 4)), "v === 'QPoint(3,4)'"));
  // The length comes from the std::string and not from the first NUL, so all three characters
  // arrive.
  EXPECT_TRUE(Holds(v8Value(std::string("x\0y", 3)), "v === 'x\\u0000y'"));
}

TEST(ConversionToScript, BuffersAreCopiesMadeByNodeWhateverTheGlobalBufferIs) {
  v8::HandleScope scope(Isolate());
  // The real Buffer is kept under another name while the global one is a number, so a conversion
  // that looked Buffer up in the global object would fail. The listener collects the names of
  // process warnings, for instance a deprecation warning for an outdated way of making a Buffer.
  Eval("globalThis.warnings = []; process.on('warning', (w) => warnings.push(w.name));"
       "globalThis.RealBuffer = Buffer; globalThis.Buffer = 42;");
  QByteArray bytes("abc");
  v8::Local<v8::Value> buffer = v8Value(bytes);
  // Written after the conversion: the Buffer must still read 'abc', the bytes as they were at the
  // time of the call.
  bytes[0] = 'z';
  // Put back before the check, because the predicate itself calls Buffer.isBuffer.
  Eval("globalThis.Buffer = RealBuffer");
  EXPECT_TRUE(Holds(buffer, "Buffer.isBuffer(v) && v.toString() === 'abc'"));
  // Node emits process warnings on a later tick, so an empty list means something only after the
  // event loop has turned.
  halvorn::test::SpinFor(50);
  EXPECT_TRUE(Holds(Eval("warnings"), "v.length === 0"));
}

// Lists of records are appended to in script: a setter that a script put on
// the prototypes of arrays or objects is never called by a conversion, and the
// list and its records hold every element as own data.
TEST(ConversionToScript, SettersAndMethodsOnPrototypesSeeNothingOfAListOfRecords) {
  // Forty maps with the same two keys, in one list: enough alike and enough in number to take a
  // path meant for lists of records, if there is one.
  QVariantList records;
  for (int i = 0; i < 40; ++i) records.append(QVariantMap{{"id", i}, {"name", QStringLiteral("r%1").arg(i)}});
  // Object.hasOwn(v, i) tells an own element from one that is merely found through the prototype,
  // and the keys are joined to fix their number and their order.
  const char* check =
      "v.length === 40 && v.every((r, i) => Object.getPrototypeOf(r) === Object.prototype &&"
      " Object.keys(r).join() === 'id,name' && r.id === i && r.name === 'r' + i && Object.hasOwn(v, i))";
  // `remove` must undo `install` completely. All rows share one context, so anything left on a
  // prototype would also be met by the rows and tests that follow.
  const struct {
    const char* install;
    const char* remove;
  } hostile[] = {
      {"Object.defineProperty(Array.prototype, '3', {set(x) { globalThis.called = true }, configurable: true})",
       "delete Array.prototype[3]"},
      {"Object.defineProperty(Object.prototype, '0', {set(x) { globalThis.called = true }, configurable: true})",
       "delete Object.prototype[0]"},
      {"Object.defineProperty(Object.prototype, 'id', {set(x) { globalThis.called = true }, configurable: true})",
       "delete Object.prototype.id"},
      {"globalThis.push = Array.prototype.push;"
       "Array.prototype.push = function (...values) { globalThis.called = true; return push.apply(this, values) }",
       "Array.prototype.push = push"},
      // Setting an index past a typed array's end does nothing, also through
      // a prototype chain.
      {"Object.setPrototypeOf(Array.prototype, new Uint8Array(0))",
       "Object.setPrototypeOf(Array.prototype, Object.prototype)"},
      {"", ""},
  };
  for (const auto& row : hostile) {
    v8::HandleScope scope(Isolate());
    // Reset for each row, or one call would make all later rows fail too.
    Eval("globalThis.called = false");
    if (*row.install) Eval(row.install);
    v8::Local<v8::Value> list = v8Value(records);
    // The order matters: the flag is read first, then the prototype is restored, and only then is
    // anything checked. The check uses array methods and index access itself, so it could run into
    // the installed code and blame the conversion for it.
    const bool called = Eval("called")->IsTrue();
    if (*row.remove) Eval(row.remove);
    EXPECT_FALSE(called) << row.install;
    EXPECT_TRUE(Holds(list, check)) << row.install;
  }
}


// ---------------------------------------------------------------------------
// Script → native.

struct ToNativeRow {
  const char* source;
  QVariant expected;  // compared by metatype and value unless `check` is given
  // For results that == cannot judge: NaN is unequal to itself, and -0 equals 0. It also serves
  // where the outcome is easier to describe than to write down.
  std::function<bool(const QVariant&)> check = nullptr;
};

bool IsDouble(const QVariant& v, const std::function<bool(double)>& check) {
  return v.metaType() == QMetaType::fromType<double>() && check(v.toDouble());
}

template <typename T>
T As(const QVariant& v) {
  // value<T>() gives a default-made T when the variant holds something that cannot become one, so
  // for a shared_ptr the result may be null. The caller below tests the metatype first, before it
  // follows the pointer.
  return v.value<T>();
}

// The rows run in order in one context, and one pair depends on it: the row that sets
// Array.prototype[1] is followed at once by the row that deletes it. If they were parted, the rows
// in between would read 'inherited' where their arrays have a hole.
TEST(ConversionToNative, EveryTypeTestGivesItsQtValue) {
  // A number takes the first type that holds it exactly: 5 is an int, 3000000000 is above
  // 2147483647 and so a uint, and 2^53 + 2 is a double. A BigInt goes from qlonglong to qulonglong
  // at 2^63, and to decimal text when neither fits. In a list, undefined and a hole keep their
  // place as null, while a symbol is left out: [1, Symbol(), 2] has two elements.
  const ToNativeRow rows[] = {
      {"undefined", Null()},
      {"null", Null()},
      {"true", true},
      {"5", 5},
      {"-1", -1},
      {"3000000000", QVariant::fromValue<uint>(3000000000u)},
      {"2.5", 2.5},
      {"2 ** 53 + 2", 9007199254740994.0},
      {"NaN", {}, [](const QVariant& v) { return IsDouble(v, [](double d) { return std::isnan(d); }); }},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"-0", {}, [](const QVariant& v) { return IsDouble(v, [](double d) { return d == 0 && std::signbit(d); }); }},
      {"'a\\u0000b'", QString::fromUtf16(u"a\u0000b", 3)},
      {"'héllo'", QStringLiteral("héllo")},
      {"/ab+c/gi", QStringLiteral("/ab+c/gi")},
      {"[]", QVariantList{}},
      {"[1, undefined, 3]", QVariantList{1, Null(), 3}},
      {"[1, , 3]", QVariantList{1, Null(), 3}},
      {"[1, Symbol(), 2]", QVariantList{1, 2}},
      {"(() => { Array.prototype[1] = 'inherited'; const a = [0, , 2]; return a })()",
       QVariantList{0, "inherited", 2}},
      {"delete Array.prototype[1]", true},
      {"new Date(1500)", Utc(1500)},
      {"new Date(NaN)", QDateTime()},
      {"Buffer.from([1, 2, 3])", QByteArray("\x01\x02\x03")},
      {"new Uint8Array([1, 2, 3, 4]).subarray(1, 3)", QByteArray("\x02\x03")},
      {"new ArrayBuffer(2)", QByteArray(2, '\0')},
      {"({n: 1, list: [1, 'x']})", QVariantMap{{"n", 1}, {"list", QVariantList{1, "x"}}}},
      {"({})", QVariantMap{}},
      {"Object.create({inherited: 1}, {own: {value: 2, enumerable: true}, hidden: {value: 3}})",
       QVariantMap{{"inherited", 1}, {"own", 2}}},
      {"({1: 'a', b: 'c'})", QVariantMap{{"1", "a"}, {"b", "c"}}},
      {"new Boolean(true)", QVariantMap{}},
      {"({[Symbol('key')]: 1, symbol: Symbol('value'), kept: 1})", QVariantMap{{"kept", 1}}},
      {"({u: undefined})", QVariantMap{{"u", Null()}}},
      // Keys met in the same places with other names, in another order, or empty.
      {"[{a: 1, b: 2}, {b: 3, a: 4}, {'': 5, a: 6}, {}, {a: 7}]",
       QVariantList{QVariantMap{{"a", 1}, {"b", 2}}, QVariantMap{{"b", 3}, {"a", 4}}, QVariantMap{{"", 5}, {"a", 6}},
                    QVariantMap{}, QVariantMap{{"a", 7}}}},
      {"(() => { const keys = Array.from({length: 40}, (_, i) => 'k' + i);"
       " const o = (order) => Object.fromEntries(order.map((k) => [k, k]));"
       " return [o(keys), o([...keys].reverse()), {x: o(keys.slice(0, 20))}] })()",
       {},
       [](const QVariant& v) {
         const QVariantList list = v.toList();
         // Tested before indexing, since reading list[2] of a shorter list is out of range.
         if (list.size() != 3) return false;
         // The same forty keys forwards and backwards, and twenty of them one level deeper. A
         // conversion that remembers keys by position from one object to the next must notice each
         // difference.
         for (const QVariant& map : {list[0], list[1], list[2].toMap().value("x")}) {
           // A named copy, because iterators into a temporary map would dangle.
           const QVariantMap m = map.toMap();
           for (auto entry = m.begin(); entry != m.end(); ++entry) {
             // In the script each value equals its own key, so a value stored under a neighbour's
             // key is found here.
             if (entry.value() != entry.key()) return false;
           }
         }
         // The loop above sees only the entries that arrived, so the counts are needed to notice
         // missing ones.
         return list[0].toMap().size() == 40 && list[1].toMap().size() == 40 &&
                list[2].toMap().value("x").toMap().size() == 20;
       }},
      {"Symbol('alone')", QVariant()},
      {"10n", QVariant::fromValue<qlonglong>(10)},
      {"2n ** 63n", QVariant::fromValue<qulonglong>(9223372036854775808ull)},
      {"-(2n ** 64n)", QStringLiteral("-18446744073709551616")},
      {"({f() {}})", {},
       [](const QVariant& v) {
         const QVariant f = v.toMap().value("f");
         // The tests joined by && go from general to particular: the function pointer is followed
         // only once its metatype is known to be right.
         return v.toMap().size() == 1 && f.metaType() == QMetaType::fromType<std::shared_ptr<NodeJSFunction>>() &&
                As<std::shared_ptr<NodeJSFunction>>(f)->description() == "f() {}";
       }},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    v8::HandleScope scope(Isolate());
    v8::TryCatch tryCatch(Isolate());
    const QVariant converted = fromV8Value(Eval(rows[i].source));
    EXPECT_FALSE(tryCatch.HasCaught()) << "row " << i << " (" << rows[i].source << ")";
    // With a `check` the `expected` field is ignored; the rows that use one leave it as {}.
    if (rows[i].check) {
      EXPECT_TRUE(rows[i].check(converted)) << "row " << i << " (" << rows[i].source << ")";
    } else {
      // Compared separately, because QVariant's == converts between numeric types: an int 5 equals
      // a double 5.0, so equality alone would not notice the wrong type.
      EXPECT_EQ(converted.metaType(), rows[i].expected.metaType())
          << "row " << i << " (" << rows[i].source << "): " << converted.metaType().name();
      EXPECT_EQ(converted, rows[i].expected) << "row " << i << " (" << rows[i].source << ")";
    }
  }
}

TEST(ConversionToNative, EmptyHandleGivesAnInvalidVariantAndExternalsTheirPointer) {
  v8::HandleScope scope(Isolate());
  // The counterpart of the rule in the other direction: an invalid variant gives an empty handle,
  // and an empty handle gives an invalid variant.
  EXPECT_FALSE(fromV8Value(v8::Local<v8::Value>()).isValid());
  int pointee = 0;
  // The address comes back as it went in. Nothing is said about the lifetime of the object, so the
  // owner of the pointer must keep it alive.
  const QVariant pointer = fromV8Value(v8::External::New(Isolate(), &pointee));
  EXPECT_EQ(pointer.metaType(), QMetaType::fromType<void*>());
  EXPECT_EQ(pointer.value<void*>(), &pointee);
}

TEST(ConversionToNative, AFunctionBecomesAWrapperOfThatFunction) {
  v8::HandleScope scope(Isolate());
  v8::Local<v8::Value> function = Eval("(function twice(a) { return 2 * a })");
  const auto wrapper = fromV8Value(function).value<std::shared_ptr<NodeJSFunction>>();
  ASSERT_TRUE(wrapper);
  // The wrapper must hold the function itself; a function rebuilt from its source text would lose
  // its closure and its identity.
  EXPECT_TRUE(wrapper->v8Value()->StrictEquals(function));
}

// A getter that calls native code that converts: the inner conversion is one
// of its own, and the outer one goes on where it was.
TEST(ConversionToNative, AConversionInsideAGetterIsOneOfItsOwn) {
  v8::HandleScope scope(Isolate());
  v8::Local<v8::Function> inner =
      v8::Function::New(Isolate()->GetCurrentContext(), [](const v8::FunctionCallbackInfo<v8::Value>& info) {
        // Converts its argument while the outer conversion is still waiting for the getter, and
        // returns the number of members: {a, b, c} gives 3.
        info.GetReturnValue().Set(static_cast<int>(fromV8Value(info[0]).toMap().size()));
      }).ToLocalChecked();
  // The getter sits between plain members. If the inner conversion overwrote state of the outer
  // one, 'before', already read, or 'list' and 'after', still to come, would be lost or changed.
  v8::Local<v8::Value> make = Eval(
      "(inner) => ({before: 'b', get x() { return inner({a: 1, b: [2], c: 'c'}) }, list: [1, 2], after: 'a'})");
  // Call() takes an array of Local<Value>, so the function handle is copied into a variable of
  // that type whose address can be passed.
  v8::Local<v8::Value> argument = inner;
  v8::Local<v8::Value> value =
      make.As<v8::Function>()->Call(Isolate()->GetCurrentContext(), v8::Undefined(Isolate()), 1, &argument)
          .ToLocalChecked();
  EXPECT_EQ(fromV8Value(value),
            (QVariantMap{{"before", "b"}, {"x", 3}, {"list", QVariantList{1, 2}}, {"after", "a"}}));
}

// Script may replace any built-in, or put setters on the prototypes every
// array and object inherits; the conversion must neither call what it put
// there nor go wrong because of it. Each row replaces one with a function that
// throws and records that it was called: in the main context, where
// conversions ran before, and in a fresh context, where the replacement comes
// before the first conversion there.
TEST(ConversionToNative, BuiltInsAScriptReplacedAreNeitherCalledNorNeeded) {
  // One value that touches many paths: records, a shared object, a long string ending in NUL, a
  // date, a regular expression, a class instance, a sparse array and a BigInt. The sparse one has
  // length 2^21 but only three elements, the last at index 2^20 + 5. Only built-ins of the
  // language are used, because a fresh context has no Buffer and no require.
  const QString source = QStringLiteral(
      "(() => { const shared = {s: 1}; class Point { constructor() { this.x = 1; this.y = 'y' } }"
      " const sparse = [1, 2]; sparse.length = 2 ** 21; sparse[2 ** 20 + 5] = 3;"
      " return {records: Array.from({length: 40}, (_, i) => ({id: i, name: 'r' + i, tags: ['a', 'b']})),"
      " shared: [shared, shared], long: 'x'.repeat(100) + '\\u0000', date: new Date(5), re: /a+/g,"
      " point: new Point(), sparse, big: 10n} })()");
  // Replaces one property and returns a function that puts the saved descriptor back, or deletes
  // the key if there was none, as for index 0, and says whether the replacement was called.
  // Restoring relies on Object.defineProperty, so no row may replace that.
  const char* install =
      "((target, key, how) => { const saved = Object.getOwnPropertyDescriptor(target, key); let called = false;"
      " const replacement = function () { called = true; throw new Error('the replaced ' + key + ' was called') };"
      " Object.defineProperty(target, key, how === 'get' ? {get: replacement, configurable: true}"
      " : how === 'set' ? {set: replacement, configurable: true}"
      " : {value: replacement, writable: true, configurable: true});"
      " return () => { if (saved) Object.defineProperty(target, key, saved); else delete target[key]; return called } })";
  const struct {
    const char* target;
    const char* key;
    const char* how;  // "value", or a "get"ter or "set"ter
  } rows[] = {
      {"Array.prototype", "push", "value"},   {"Array.prototype", "pop", "value"},
      {"Array.prototype", "includes", "value"}, {"Array.prototype", "fill", "value"},
      {"Array.prototype", "0", "set"},        {"Object.prototype", "0", "set"},
      {"Map.prototype", "get", "value"},      {"Map.prototype", "set", "value"},
      {"Map.prototype", "size", "get"},       {"String.prototype", "charCodeAt", "value"},
      {"Math", "min", "value"},               {"globalThis", "String", "value"},
      {"globalThis", "Map", "value"},         {"globalThis", "Array", "value"},
      {"globalThis", "Int32Array", "value"},  {"Object", "getPrototypeOf", "value"},
      {"Object", "hasOwn", "value"},          {"Array", "isArray", "value"},
  };
  // Compiles and runs in the context it is given, which the fresh contexts need. On failure it
  // reports the source and returns an empty handle.
  auto run = [](v8::Local<v8::Context> context, const QString& text) {
    v8::Local<v8::Script> script;
    v8::Local<v8::Value> result;
    const QByteArray utf8 = text.toUtf8();
    if (!v8::Script::Compile(context, v8::String::NewFromUtf8(Isolate(), utf8.constData()).ToLocalChecked())
             .ToLocal(&script) ||
        !script->Run(context).ToLocal(&result)) {
      ADD_FAILURE() << utf8.constData();
      return v8::Local<v8::Value>();
    }
    return result;
  };
  v8::HandleScope scope(Isolate());
  // The reference is converted before anything is replaced. The assertions after it compare its
  // parts with values written out by hand; otherwise a conversion that is wrong in the same way
  // both times would pass.
  const QVariantMap expected = fromV8Value(Eval(source)).toMap();
  ASSERT_EQ(expected.value("records").toList().size(), 40);
  ASSERT_EQ(expected.value("records").toList()[39], (QVariantMap{{"id", 39}, {"name", "r39"}, {"tags", QVariantList{"a", "b"}}}));
  // In an array this sparse the holes are dropped, not turned into null: more than two million
  // positions give three elements.
  ASSERT_EQ(expected.value("sparse"), (QVariantList{1, 2, 3}));
  ASSERT_EQ(expected.value("re"), "/a+/g");
  ASSERT_EQ(expected.value("point"), (QVariantMap{{"x", 1}, {"y", "y"}}));
  ASSERT_EQ(expected.value("big"), QVariant::fromValue(10LL));
  for (const auto& row : rows) {
    for (const bool fresh : {false, true}) {
      v8::HandleScope inner(Isolate());
      SCOPED_TRACE(testing::Message() << row.target << "." << row.key << " (" << row.how << ")"
                                      << (fresh ? " in a fresh context" : ""));
      v8::Local<v8::Context> context = fresh ? v8::Context::New(Isolate()) : Isolate()->GetCurrentContext();
      // Entered for the rest of this turn, because conversions work in the current context.
      v8::Context::Scope entered(context);
      // The value is made before the replacement, as its source calls Array.from and other
      // built-ins that a row may replace with a function that throws.
      v8::Local<v8::Value> value = run(context, source);
      v8::Local<v8::Value> restore =
          run(context, QStringLiteral("%1(%2, '%3', '%4')").arg(install, row.target, row.key, row.how));
      ASSERT_TRUE(restore->IsFunction());
      QVariant converted;
      // Captured because a replacement that was called would throw, and an exception met outside
      // of script ends up as a log line; none may appear.
      const std::string log = halvorn::test::CaptureStderr([&] { converted = fromV8Value(value); });
      // Restores the built-in and reads the flag in one call, ahead of the expectations. In the
      // main context the following rows need the real built-in back.
      const bool called =
          restore.As<v8::Function>()->Call(context, v8::Undefined(Isolate()), 0, nullptr).ToLocalChecked()->IsTrue();
      EXPECT_FALSE(called);
      EXPECT_EQ(converted, expected);
      EXPECT_EQ(log, "");
    }
  }
}

// The walk hands its tape over in pieces: a value long enough for many of
// them, with every kind of value on either side of their edges, comes whole.
// Strings around the length where they stop being copied character by
// character and are handed over whole, and more of the whole ones than one
// piece holds, too.
TEST(ConversionToNative, ALongValueComesWholeAcrossThePiecesOfItsTape) {
  v8::HandleScope scope(Isolate());
  const int count = 200000;
  // Eight kinds of element take turns by i % 8. The string of 100001 characters comes at 6, 70006
  // and 140006, which all leave 6 when divided by 8. Element 7 is a list of 10000 strings, and the
  // strings made by `edge` are 62 to 66 characters long, with a character outside Latin-1 and a
  // NUL in each.
  v8::Local<v8::Value> value = Eval(qPrintable(QStringLiteral(
      "(() => { const shared = {shared: true}, long = 'x'.repeat(100000) + '\\u0000';"
      " const edge = (i) => ('\u20ac' + i + '\\u0000').padEnd(62 + i % 5, 'y');"
      " return Array.from({length: %1}, (_, i) => [[i + 0.5, i + 0.25, -0, -i - 0.5], 'text ' + i, 'é' + i, new Date(i), shared,"
      " {k: i, nested: [i]}, i % 70000 === 6 ? long : 'alpha',"
      " i === 7 ? Array.from({length: 10000}, (_, j) => edge(j)) : edge(i)][i % 8]) })()").arg(count)));
  halvorn::ConversionReport report;
  const QVariantList list = fromV8Value(value, &report).toList();
  // A conversion stopped by its budget would also give a list, only a shorter one, so this is
  // ruled out first and the reason printed.
  ASSERT_FALSE(report.partial) << report.cut.toStdString();
  ASSERT_EQ(list.size(), count);
  const QString longText = QString(100000, u'x') + QChar(0);
  const QVariantMap shared{{"shared", true}};
  // Rebuilds the script's padEnd: leftJustified fills with 'y' up to the same length. For i = 3
  // that is 62 + 3 = 65 characters, of which '€', '3' and NUL are the first three.
  const auto edge = [](int i) { return (QStringLiteral("\u20ac%1").arg(i) + QChar(0)).leftJustified(62 + i % 5, u'y'); };
  QVariantList edges;
  for (int j = 0; j < 10000; ++j) edges.append(edge(j));
  int wrong = 0;
  // Each element is computed again from its index, so one that is lost, doubled or moved at the
  // edge of a piece shows up as a difference at a known place.
  for (int i = 0; i < count; ++i) {
    QVariant expected;
    switch (i % 8) {
      case 0: expected = QVariantList{i + 0.5, i + 0.25, -0.0, -i - 0.5}; break;
      case 1: expected = QStringLiteral("text %1").arg(i); break;
      case 2: expected = QStringLiteral("é%1").arg(i); break;
      case 3: expected = Utc(i); break;
      case 4: expected = shared; break;
      case 5: expected = QVariantMap{{"k", i}, {"nested", QVariantList{i}}}; break;
      case 6: expected = i % 70000 == 6 ? QVariant(longText) : QVariant("alpha"); break;
      default: expected = i == 7 ? QVariant(edges) : QVariant(edge(i));
    }
    // All differences are counted, but only the first five are printed: one lost element shifts
    // those behind it and would otherwise give many thousands of messages. The count goes up only
    // when the comparison has failed.
    if (list[i] != expected && wrong++ < 5) ADD_FAILURE() << "element " << i;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(ConversionToNative, ABufferChangedAfterConversionLeavesTheBytesAlone) {
  v8::HandleScope scope(Isolate());
  // The buffer stays reachable as a global, so that the next line can write into the very memory
  // that was converted. If the QByteArray still pointed there, its first byte would be 9.
  const QByteArray bytes = fromV8Value(Eval("globalThis.changing = Buffer.from([1, 2, 3]); changing")).toByteArray();
  Eval("changing[0] = 9");
  EXPECT_EQ(bytes, QByteArray("\x01\x02\x03"));
}


TEST(ConversionToNative, CyclesSharingDepthAndHugeLengthsEndQuickly) {
  struct Row {
    const char* name;
    const char* source;
    // A function and not a value, because some results cannot be compared as a whole in reasonable
    // time or depend on the process.
    std::function<bool(const QVariant&)> check;
  };
  // A reference back to an object that is still being read is left out, so [1, a] inside a gives
  // just [1]; an object met twice without a cycle is given both times. Holes follow the shape of
  // the array: in the very sparse ones they are dropped, so length 4294967295 gives two elements,
  // while the dense array of 1100001 keeps its one hole as null. There is no timer here: a walk
  // over all paths or all indices would simply not finish in useful time.
  const Row rows[] = {
      {"array containing itself", "(() => { const a = [1]; a.push(a); return a })()",
       [](const QVariant& v) { return v == QVariantList{1}; }},
      {"object containing itself", "(() => { const o = {x: 1}; o.self = o; return o })()",
       [](const QVariant& v) { return v == QVariantMap{{"x", 1}}; }},
      {"cycle through members", "(() => { const a = {}, b = {a}; a.b = b; a.n = 1; return a })()",
       [](const QVariant& v) { return v == QVariantMap{{"b", QVariantMap{}}, {"n", 1}}; }},
      {"shared, not cyclic", "(() => { const s = {v: 1}; return [s, s] })()",
       [](const QVariant& v) { return v == QVariantList{QVariantMap{{"v", 1}}, QVariantMap{{"v", 1}}}; }},
      {"2^64 paths through shared arrays", "(() => { let a = [1]; for (let i = 0; i < 64; i++) a = [a, a]; return a })()",
       // Walked along one path only: comparing whole values would walk all 2^64.
       [](const QVariant& v) {
         // Each step goes down one level and switches between the left and the right element. The
         // innermost list [1] has size 1 and ends the loop, so 64 steps are expected.
         int levels = 0;
         for (QVariant at = v; at.toList().size() == 2; at = at.toList()[levels % 2]) ++levels;
         return levels == 64;
       }},
      {"100000 levels deep", "(() => { let o = {}; for (let i = 0; i < 100000; i++) o = {next: o}; return o })()",
       [](const QVariant& v) {
         // Counts the maps along 'next'. Beyond the depth limit the member is missing, value()
         // gives an invalid variant and the loop ends, so the count has to be the limit exactly.
         int levels = 0;
         for (QVariant at = v; at.metaType() == QMetaType::fromType<QVariantMap>(); at = at.toMap().value("next")) {
           ++levels;
         }
         return levels == halvorn::kMaxConversionDepth;
       }},
      {"the global object", "globalThis",
       [](const QVariant& v) {
         // The member 'global' refers to the global object itself, so it is left out as a cycle,
         // while an ordinary function such as setTimeout is kept as a wrapper.
         const QVariantMap global = v.toMap();
         return global.value("setTimeout").metaType() == QMetaType::fromType<std::shared_ptr<NodeJSFunction>>() &&
                !global.contains("global");
       }},
      {"process", "process", [](const QVariant& v) { return v.toMap().value("pid").toInt() == QCoreApplication::applicationPid(); }},
      {"length 4294967295", "(() => { const a = []; a.length = 4294967295; a[7] = 'x'; a[4294967294] = 'y'; return a })()",
       [](const QVariant& v) { return v == QVariantList{"x", "y"}; }},
      {"sparse after a dense start",
       "(() => { const a = Array.from({length: 10}, (_, i) => i); a.length = 3e6;"
       " for (let i = 2e6; i < 2e6 + 5; i++) a[i] = -i; return a })()",
       [](const QVariant& v) {
         // Ten elements from the dense start and five from index 2000000 on, with the holes
         // between them dropped: 15 elements out of a length of three million.
         QVariantList expected;
         for (int i = 0; i < 10; ++i) expected.append(i);
         for (int i = 2000000; i < 2000005; ++i) expected.append(-i);
         return v == expected;
       }},
      {"dense beyond the direct length",
       "(() => { const a = new Array(1100000).fill(1); delete a[5]; a.push(2); return a })()",
       [](const QVariant& v) { return v.toList().size() == 1100001 && v.toList()[5] == Null() && v.toList().last() == 2; }},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    v8::HandleScope scope(Isolate());
    v8::Local<v8::Value> value = Eval(rows[i].source);
    // Reading the runtime's own objects may run getters.
    v8::TryCatch tryCatch(Isolate());
    EXPECT_TRUE(rows[i].check(fromV8Value(value))) << "row " << i << " (" << rows[i].name << ")";
  }
}

// ---------------------------------------------------------------------------
// Exceptions made or met inside a conversion.

struct ExceptionRow {
  const char* name;
  const char* source;  // of the value handed to `convert`, or null
  // Converts (the value of `source`) and says whether the result is right.
  std::function<bool(v8::Local<v8::Value>)> convert;
  const char* message;  // part of the exception's text
};

// Both exception tests go through the same rows, once from the event loop and once from inside a
// script's call, so a new row must make sense in both. The table is built at the first call and
// then kept.
const std::vector<ExceptionRow>& ExceptionRows() {
  // Not touched, so the 2 GiB stay virtual.
  static const QByteArray huge(qsizetype(1) << 31, Qt::Uninitialized);
  // For the direction to script: the handle passed in is ignored, and the result is right if it is
  // empty, that is, if no half-made value is handed out along with the exception.
  auto empty = [](QVariant value) { return [value](v8::Local<v8::Value>) { return v8Value(value).IsEmpty(); }; };
  // For the direction to native: the conversion goes on after an exception, and the result must
  // equal what could still be read.
  auto gives = [](QVariant expected) {
    return [expected](v8::Local<v8::Value> value) { return fromV8Value(value) == expected; };
  };
  // What is lost depends on where the throw happens. A getter costs its own member, so [1, 2, 3]
  // with a throwing element 1 gives [1, 3]; a throwing ownKeys trap costs the whole inner object;
  // a throwing get trap leaves that object as an empty map. When two getters throw, the first
  // exception is the one reported. Nested(1001) is one level past the limit, and 2^31 bytes is one
  // more than an int can count.
  static const std::vector<ExceptionRow> rows = {
      {"1001 levels", nullptr, empty(Nested(1001)), "nested deeper than 1000 levels"},
      {"2^31 bytes", nullptr, empty(huge), "cannot convert 2147483648 bytes to a Buffer"},
      {"2^31 bytes as a member", nullptr, empty(QVariantMap{{"data", huge}}), "cannot convert 2147483648 bytes"},
      {"int keys", nullptr, empty(QVariant::fromValue(QMap<int, QString>{{1, "a"}})),
       "cannot convert a map whose keys are int: keys must be strings"},
      {"double keys as a member", nullptr, empty(QVariantList{1, QVariant::fromValue(QHash<double, int>{{1.5, 2}})}),
       "keys are double"},
      {"throwing getter", "({a: 1, get b() { throw new Error('getter b') }, c: 3})", gives(QVariantMap{{"a", 1}, {"c", 3}}),
       "getter b"},
      {"throwing element getter",
       "(() => { const a = [1, 2, 3]; Object.defineProperty(a, 1, {get() { throw new Error('element 1') }});"
       " return a })()",
       gives(QVariantList{1, 3}), "element 1"},
      {"two throwing getters: the first counts",
       "({get a() { throw new Error('first') }, get b() { throw new Error('second') }, c: 3})",
       gives(QVariantMap{{"c", 3}}), "first"},
      {"get trap",
       "({inner: new Proxy({}, {get() { throw new Error('get trap') }, ownKeys() { return ['x'] },"
       " getOwnPropertyDescriptor() { return {value: 1, enumerable: true, configurable: true} }}), kept: 1})",
       gives(QVariantMap{{"inner", QVariantMap{}}, {"kept", 1}}), "get trap"},
      {"ownKeys trap", "({inner: new Proxy({}, {ownKeys() { throw new Error('ownKeys trap') }}), kept: 1})",
       gives(QVariantMap{{"kept", 1}}), "ownKeys trap"},
      {"getPrototypeOf trap",
       "new Proxy({}, {getPrototypeOf() { throw new Error('getPrototypeOf trap') }})", gives(QVariant()),
       "getPrototypeOf trap"},
      {"toString of a RegExp", "({re: Object.assign(/x/, {toString() { throw new Error('toString') }}), kept: 1})",
       gives(QVariantMap{{"kept", 1}}), "toString"},
  };
  return rows;
}

// A real queued Qt call: nothing of script is on the stack. What a conversion
// throws ends there, in one log line; the next, unrelated script call and
// conversion work as if nothing had happened.
TEST(ConversionExceptions, FromAQtSlotTheyAreLoggedOnceAndGoNoFurther) {
  const auto& rows = ExceptionRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    v8::HandleScope scope(Isolate());
    SCOPED_TRACE(testing::Message() << "row " << i << " (" << rows[i].name << ")");
    v8::Local<v8::Value> value = rows[i].source ? Eval(rows[i].source) : v8::Local<v8::Value>();
    // The value is used later, from a call made by the event loop, so it is held by a Global, and
    // the slot takes a new local handle from it in its own scope.
    v8::Global<v8::Value> held(Isolate(), value);
    bool ran = false;
    bool right = false;
    const std::string log = halvorn::test::CaptureStderr([&] {
      // Queued even though the receiver lives in this thread; a direct call would run here, inside
      // the test body, and not from the event loop.
      QMetaObject::invokeMethod(
          qApp,
          [&] {
            v8::HandleScope inner(Isolate());
            right = rows[i].convert(held.Get(Isolate()));
            ran = true;
          },
          Qt::QueuedConnection);
      // The loop is turned while stderr is still captured, since the log line is written inside
      // the queued call.
      EXPECT_TRUE(halvorn::test::SpinUntil([&] { return ran; }));
    });
    EXPECT_TRUE(right);
    EXPECT_NE(log.find(rows[i].message), std::string::npos) << log;
    // One newline means one line: the exception is not logged again on its way out, and the second
    // of two throwing getters adds nothing.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // A little more of the loop, so that an exception left pending would come out here, before the
    // checks that everything still works.
    halvorn::test::SpinFor(5);
    NodeJSError error;
    // A script call that has nothing to do with the failed conversion; an exception still pending
    // from before would make it fail.
    v8::Local<v8::Value> joined = NodeJS::eval("require('path').join('a', 'b')", "<after>", {}, &error);
    EXPECT_TRUE(Holds(joined, "v === 'a/b'")) << error.description().toStdString();
    EXPECT_TRUE(Holds(v8Value(QVariantList{1}), "v[0] === 1"));
  }
}

// Inside a native function that script called, the exception is the script's:
// its try/catch gets it, and nothing is logged.
TEST(ConversionExceptions, FromANativeFunctionCalledByScriptTheyReachTheScriptsCatch) {
  const auto& rows = ExceptionRows();
  // A callback made from a lambda for v8::Function::New may not capture anything, so the row and
  // the verdict go through static variables.
  static const ExceptionRow* current = nullptr;
  static bool right = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    v8::HandleScope scope(Isolate());
    SCOPED_TRACE(testing::Message() << "row " << i << " (" << rows[i].name << ")");
    current = &rows[i];
    // Reset for each row, so that a callback that never ran cannot pass with the verdict of the
    // row before.
    right = false;
    v8::Local<v8::Function> convert =
        v8::Function::New(Isolate()->GetCurrentContext(), [](const v8::FunctionCallbackInfo<v8::Value>& info) {
          // Nothing else happens in the callback: an exception that is pending when it returns is
          // thrown by V8 at the place in script that made the call.
          right = current->convert(info[0]);
        }).ToLocalChecked();
    // Rows without a source still need a real value to pass to the script function, where an empty
    // handle is not allowed; their converters ignore it.
    v8::Local<v8::Value> value = rows[i].source ? Eval(rows[i].source) : v8::Undefined(Isolate()).As<v8::Value>();
    // 'returned' instead of 'caught ...' would mean that the exception got lost between the native
    // function and the script.
    v8::Local<v8::Value> caller = Eval(
        "(convert, value) => { try { convert(value); return 'returned' } catch (e) { return 'caught ' + e.message } }");
    v8::Local<v8::Value> arguments[] = {convert, value};
    v8::Local<v8::Value> outcome;
    const std::string log = halvorn::test::CaptureStderr([&] {
      outcome = caller.As<v8::Function>()
                    ->Call(Isolate()->GetCurrentContext(), v8::Undefined(Isolate()), 2, arguments)
                    .ToLocalChecked();
    });
    EXPECT_TRUE(right);
    // The message is put into a single-quoted script string as it is, so the messages in the table
    // must not contain a single quote or a backslash.
    EXPECT_TRUE(Holds(outcome, QStringLiteral("v.startsWith('caught ') && v.includes('%1')").arg(rows[i].message)))
        << *v8::String::Utf8Value(Isolate(), outcome);
    EXPECT_EQ(log, "");
  }
}

// ---------------------------------------------------------------------------
// The budget of one conversion.

struct BudgetRow {
  const char* name;
  const char* source;
  halvorn::ConversionBudget budget;
  // Over the result and the report; the bound itself is checked for all rows.
  std::function<bool(const QVariant&, const halvorn::ConversionReport&)> check;
};

TEST(ConversionBudget, ValuesThatCouldNeverConvertWholeStopAtTheBudgetWithWhatWasReadSoFar) {
  // Sets one bound and leaves the other at its default, so it is clear which of the two should
  // stop a row.
  auto values = [](qint64 n) {
    halvorn::ConversionBudget budget;
    budget.values = n;
    return budget;
  };
  auto bytes = [](qint64 n) {
    halvorn::ConversionBudget budget;
    budget.bytes = n;
    return budget;
  };
  // The second row has 2000 objects that each show 2000 inherited keys, four million entries out
  // of a small source; the first object must come whole before the 8 MiB are used up. In the third
  // the object itself counts as one value, so 200000 leaves room for 199999 members, k0 to
  // k199998, and the report names .k199999 as the place of the cut.
  const BudgetRow rows[] = {
      {"getters making fresh objects without end",
       "(() => { const make = () => ({get a() { return make() }, get b() { return make() }}); return make() })()",
       values(100000),
       [](const QVariant& v, const halvorn::ConversionReport& report) {
         return v.toMap().contains("a") && report.cut.contains("100000 values");
       }},
      {"a prototype of 2000 keys shared by 2000 objects",
       "(() => { const proto = {}; for (let k = 0; k < 2000; k++) proto['key' + k] = k;"
       " return Array.from({length: 2000}, () => Object.create(proto)) })()",
       bytes(8 << 20),
       [](const QVariant& v, const halvorn::ConversionReport& report) {
         const QVariantList list = v.toList();
         return list.size() > 1 && list.size() < 2000 && list.first().toMap().size() == 2000 &&
                report.cut.contains("bytes");
       }},
      {"a million keys",
       "(() => { const o = {}; for (let i = 0; i < 1e6; i++) o['k' + i] = i; return o })()", values(200000),
       [](const QVariant& v, const halvorn::ConversionReport& report) {
         return v.toMap().size() == 199999 && v.toMap().value("k0") == 0 && report.cut.endsWith(".k199999");
       }},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    v8::HandleScope scope(Isolate());
    SCOPED_TRACE(testing::Message() << "row " << i << " (" << rows[i].name << ")");
    v8::Local<v8::Value> value = Eval(rows[i].source);
    halvorn::ConversionReport report;
    QVariant result;
    const std::string log = halvorn::test::CaptureStderr([&] { result = fromV8Value(value, &report, rows[i].budget); });
    EXPECT_TRUE(report.partial) << report.cut.toStdString();
    // The value that crosses the bound is still counted, hence the one extra; for bytes the
    // allowance is 4096. The check after these two then makes sure that a bound was really passed
    // and that the conversion did not stop early for another reason.
    EXPECT_LE(report.values, rows[i].budget.values + 1);
    EXPECT_LE(report.bytes, rows[i].budget.bytes + 4096);
    EXPECT_TRUE(report.values > rows[i].budget.values || report.bytes > rows[i].budget.bytes);
    EXPECT_TRUE(rows[i].check(result, report)) << report.cut.toStdString();
    // A cut is logged once, however many members are left out because of it.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("fromV8Value: stopped after"), std::string::npos) << log;
    EXPECT_NE(log.find(report.cut.toStdString()), std::string::npos) << log;
    // The process goes on as before.
    EXPECT_TRUE(Holds(Eval("require('path').join('a', 'b')"), "v === 'a/b'"));
  }
}

TEST(ConversionBudget, OrdinaryValuesAreNeverCut) {
  v8::HandleScope scope(Isolate());
  halvorn::ConversionReport report;
  const QVariant records = fromV8Value(
      Eval("Array.from({length: 100000}, (_, i) => ({id: i, name: 'record ' + i, tags: ['a', 'b', 'c']}))"), &report);
  EXPECT_FALSE(report.partial);
  EXPECT_TRUE(report.cut.isEmpty());
  EXPECT_EQ(records.toList().size(), 100000);
  // One for the list, and seven for each record: the record, id, name, the tags list and its three
  // strings. That makes 700001.
  EXPECT_EQ(report.values, 1 + 100000 * 7);
}

// The address space limited to what the process has plus 256 MiB, so that
// the copy of a 1 GiB buffer cannot be made.
TEST(ConversionBudget, RunningOutOfMemoryStopsTheConversionAndNotTheProcess) {
  v8::HandleScope scope(Isolate());
  // The gigabyte is allocated before the limit is set, so only the copy can fail. The members are
  // read in the order they were written, which puts 'big' between one that is kept and one that is
  // no longer reached.
  v8::Local<v8::Value> value = Eval("globalThis.big = Buffer.alloc(2 ** 30); ({before: 1, big, after: 2})");
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  QFile statm("/proc/self/statm");
  ASSERT_TRUE(statm.open(QIODevice::ReadOnly));
  // The first field of statm is the size of the address space in pages; times the page size it
  // gives bytes, the unit of RLIMIT_AS.
  const rlim_t size = statm.readAll().split(' ').first().toULongLong() * rlim_t(sysconf(_SC_PAGESIZE));
  rlimit limited = old;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards without special rights.
  limited.rlim_cur = size + (rlim_t(256) << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  halvorn::ConversionReport report;
  QVariant result;
  const std::string log = halvorn::test::CaptureStderr([&] { result = fromV8Value(value, &report); });
  // Raised again straight after the conversion and before the checks, because script, messages and
  // comparisons need memory too.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  // Drops the global reference, so that the gigabyte can be collected once the handles of this
  // test are gone.
  Eval("delete globalThis.big");
  // 'after' is missing although it is small: when memory runs out the whole conversion stops
  // there, and does not just skip the member that failed.
  EXPECT_EQ(result, (QVariantMap{{"before", 1}}));
  EXPECT_TRUE(report.partial);
  EXPECT_EQ(report.cut, "memory ran out, at .big");
  EXPECT_NE(log.find("fromV8Value: stopped after"), std::string::npos) << log;
  EXPECT_NE(log.find("memory ran out, at .big; the rest was left out"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// Native → script → native.

TEST(ConversionRoundTrip, ValuesBothRulesAllowComeBackEqual) {
  static int pointee = 0;
  // Only values whose type survives the trip are listed. A short, for example, would come back as
  // an int, and an undescribed type as null, so those belong to the one-way tables.
  const QVariant rows[] = {
      QStringLiteral("héllo"),
      QString::fromUtf16(u"nul\u0000inside", 10),
      QString(""),
      -1,
      QVariant::fromValue<uint>(4294967295u),
      2.5,
      -0.0,
      true,
      Null(),
      Utc(1500),
      Utc(-62135596800000),  // 0001-01-01
      QVariant::fromValue<void*>(&pointee),
      QByteArray("\x00\xff\x01", 3),
      QVariantList{},
      QVariantMap{},
      QVariantList{1, "two", QVariantList{3.5, Null()}, QVariantMap{{"k", false}}},
      QVariantMap{{"list", QVariantList{QByteArray("x"), Utc(0)}}, {"__proto__", "own"}, {"", 0}},
      // Long enough to be made a batch at a time, with strings that repeat
      // (copies of one another, and equal ones that are not) and that do not.
      [] {
        QVariantList list;
        const QString word = QStringLiteral("word");
        for (int i = 0; i < 70000; ++i) {
          // Every third element is a copy of `word` that shares its data. The maps hold the same
          // text built afresh from its characters, equal but stored elsewhere, so a conversion
          // that recognises strings by address and one that compares their text must both end up
          // right.
          list.append(i % 3 == 0 ? QVariant(word)
                      : i % 3 == 1 ? QVariant(QStringLiteral("item %1").arg(i))
                                   : QVariant(QVariantMap{{"n", i}, {"w", QString(word.constData(), 4)}}));
        }
        return QVariant(list);
      }(),
      // Runs of records (maps with the same keys, made by a function of
      // their own), broken by other elements, nested, with keys that need
      // escaping or that cannot go into such a function, and more key sets
      // than are kept.
      [] {
        // Eight keys that are awkward in script source or in objects: empty, an index, quotes and
        // a backslash, characters outside Latin-1, a line break, two names with a meaning of their
        // own, and a NUL.
        const QStringList odd{"", "0", "a\"b\\c'", QStringLiteral("\u00e9\u20ac\U0001F600"), "line\nbreak",
                              "constructor", "__proto__", QString(QChar(0)) + "x"};
        QVariantList list;
        for (int run = 0; run < 70; ++run) {
          // Runs of 16, 17 and 18 records in turn, each run with a key of its own, 'k0' to 'k69',
          // which makes at least 70 different key sets.
          for (int i = 0; i < 16 + run % 3; ++i) {
            QVariantMap record{{QStringLiteral("k%1").arg(run), i}, {"name", QStringLiteral("n%1").arg(i)}};
            // Runs 0, 5, 10 and so on to 65 get an odd key, and run / 5 picks which one. That is
            // 14 runs for 8 keys, so each key is used at least once. The value -0.0 also has to
            // stay a double.
            if (run % 5 == 0) record.insert(odd[run / 5 % odd.size()], -0.0);
            if (run == 4) {
              QVariantList inner;
              for (int j = 0; j < 20; ++j) inner.append(QVariantMap{{"j", j}, {"s", QString()}});
              record.insert("inner", inner);
            }
            list.append(record);
          }
          // Ends the run: after an odd one with a plain number, after an even one with a map whose
          // single key does not fit the records before it.
          list.append(run % 2 ? QVariant(run) : QVariant(QVariantMap{{"other", run}}));
        }
        return QVariant(list);
      }(),
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    v8::HandleScope scope(Isolate());
    const QVariant back = fromV8Value(v8Value(rows[i]));
    // Checked beside the equality, since numbers of different types can compare equal.
    EXPECT_EQ(back.metaType(), rows[i].metaType()) << "row " << i << ": " << back.metaType().name();
    EXPECT_EQ(back, rows[i]) << "row " << i;
    if (rows[i].metaType() == QMetaType::fromType<double>()) {
      // -0.0 == 0.0 holds, so a lost sign would go unnoticed without looking at the sign bit. This
      // covers rows that are doubles themselves, not doubles inside lists.
      EXPECT_EQ(std::signbit(back.toDouble()), std::signbit(rows[i].toDouble())) << "row " << i;
    }
  }
}

TEST(ConversionRoundTrip, AFunctionComesBackAsAWrapperOfTheSameFunction) {
  v8::HandleScope scope(Isolate());
  auto original = NodeJSFunction::functionWithFunction(Eval("(function () {})").As<v8::Function>());
  const auto back = fromV8Value(v8Value(QVariant::fromValue(original))).value<std::shared_ptr<NodeJSFunction>>();
  ASSERT_TRUE(back);
  // The two wrappers may be different objects; what counts is that both hold one and the same
  // script function.
  EXPECT_TRUE(back->v8Value()->StrictEquals(original->v8Value()));
}

}  // namespace

// --- The calling rule: conversions and the factories that make script values
// run inside a context; outside any, they stop with the condition named.

namespace {
// Leaves every context the test runs in, as a caller outside the loop would be.
void LeaveEveryContext() {
  while (!Isolate()->GetCurrentContext().IsEmpty()) Isolate()->GetEnteredOrMicrotaskContext()->Exit();
}
}  // namespace

TEST(CallingRuleDeathTest, OutsideAnyContextConversionsAndFactoriesStop) {
  // In this style the child process starts the test binary afresh and runs up to the death
  // statement, instead of going on from a bare fork. The host has other threads, which a fork
  // would not carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::function<void()> misuse;
    // A regular expression for the child's stderr. It contains the condition, the function and the
    // file of the check that must stop the process, so moving or renaming one of those means
    // changing the row as well.
    const char* report;
  } rows[] = {
      {"v8Value", [] { LeaveEveryContext(); halvorn::v8Value(QVariantList{1}); },
       R"(Assertion failed: \(!isolate->GetCurrentContext\(\)\.IsEmpty\(\)\), function Convert, file src/bridge/ConversionToV8\.cpp)"},
      {"a typed rule", [] { LeaveEveryContext(); Converter<QString>::ToV8(Isolate(), QStringLiteral("a")); },
       R"(Assertion failed: \(!isolate->GetCurrentContext\(\)\.IsEmpty\(\)\), function Guarded, file src/bridge/ConversionToV8\.cpp)"},
      {"fromV8Value",
       [] {
         // Made before the contexts are left, so that the call under test is the first thing to
         // run without one.
         v8::Local<v8::Value> value = v8::Integer::New(Isolate(), 1);
         LeaveEveryContext();
         fromV8Value(value);
       },
       R"(Assertion failed: \(!context\.IsEmpty\(\)\), function fromV8Value, file src/bridge/ConversionFromV8\.cpp)"},
      {"a native function",
       [] {
         LeaveEveryContext();
         NodeJSFunction::functionWithCFunction([](const v8::FunctionCallbackInfo<v8::Value>&) {});
       },
       R"(Assertion failed: \(!context\.IsEmpty\(\)\), function NewFunction, file src/objects/NodeJSFunction\.cpp)"},
      {"a script held",
       [] {
         LeaveEveryContext();
         NodeJSScript::scriptWithScript({});
       },
       R"(Assertion failed: \(!context\.IsEmpty\(\)\), function scriptWithScript, file include/halvorn/NodeJSScript\.h)"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    v8::HandleScope scope(Isolate());
    // The misuse runs in the child process only. The contexts it leaves are never entered again
    // there, while this process keeps its own and can go on with the next row.
    EXPECT_DEATH(rows[i].misuse(), rows[i].report) << "row " << i << " (" << rows[i].name << ")";
  }
}
