// NodeJSFunction in its three kinds, in a real host.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>

#include "bridge/TestScript.h"
#include "halvorn/Conversion.h"
#include "halvorn/NodeJSFunction.h"
#include "support/HostTest.h"

using namespace halvorn;

using halvorn::fromV8Value;
using halvorn::test::Eval;
using halvorn::test::Holds;

namespace {

// The helpers read the isolate and context from the running thread at each call and keep nothing,
// so they need an entered isolate. Fetching the current context creates a local handle, which is
// why the tests open a HandleScope before they use these helpers. Wrappers themselves are held by
// shared_ptr, apart from those scopes, while script reaches them through globals set with
// SetGlobal and results come back through Eval and Holds.
v8::Isolate* Isolate() { return v8::Isolate::GetCurrent(); }
v8::Local<v8::Context> Context() { return Isolate()->GetCurrentContext(); }

v8::Local<v8::Value> Number(double n) { return v8::Number::New(Isolate(), n); }

// Installs `value` as a global of the main context.
void SetGlobal(const char* name, v8::Local<v8::Value> value) {
  // Both checked steps abort the process on failure, so a name that can't be converted or a global
  // that can't be set never turns into a puzzling result later in a test.
  Context()
      ->Global()
      ->Set(Context(), v8::String::NewFromUtf8(Isolate(), name).ToLocalChecked(), value)
      .Check();
}

// Adds nothing but the inherited constructors, which let the factory templates build it in place
// of the base class.
class FunctionSubclass : public NodeJSFunction {
 public:
  using NodeJSFunction::NodeJSFunction;
};

// --- Script-function wrappers made from source.

struct SourceRow {
  // Printed together with the row index, so a failure inside the loop can be traced to its row.
  const char* name;
  QString source;
  const char* callResult;   // the function called with 21, as a predicate over v; null: no function expected
  const char* description;  // the error record's description starts with this (when no function)
};

// callResult selects the branch for a row: set, the source must give a function and a clean error;
// null, it must give no function and a record whose text starts with description. With the
// argument 21 the first three rows give 21 + 1 = 22, 2 * 21 = 42 and 21 + 2 = 23.
TEST(FunctionFromString, TrimsWrapsEvaluatesAndJudgesTheValue) {
  // A declaration run as a statement has no completion value, and a function without a name isn't
  // even a valid statement, so such sources only yield a function as parenthesized expressions.
  // The two-declaration row depends on this as well: it is valid as plain script and becomes a
  // SyntaxError only inside parentheses.
  const SourceRow rows[] = {
      {"expression unchanged", "(a) => a + 1", "v === 22", nullptr},
      {"declaration put in parentheses", "function twice(a) { return 2 * a }", "v === 42", nullptr},
      {"blanks and line breaks before function", " \n\t function (a) { return a + 2 }\n ", "v === 23", nullptr},
      {"trailing line comment", "function (a) { return a } // the parenthesis still closes", "v === 21", nullptr},
      {"only blanks", " \n\t ", nullptr, "empty source"},
      {"null source", QString(), nullptr, "empty source"},
      {"a number, after its side effects", "globalThis.sideEffect = 'done'; 42", nullptr,
       "CompileError: not a function"},
      {"two declarations", "function a() {} function b() {}", nullptr, "SyntaxError"},
      {"longer identifier starting with function", "functionally = 5", nullptr, "CompileError: not a function"},
      {"throws while evaluated", "throw new TypeError('no')", nullptr, "TypeError: no"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    // One scope per row releases that row's handles before the next row starts.
    v8::HandleScope scope(Isolate());
    // A new record for each row, or the isNull check could see the failure of an earlier one.
    NodeJSError error;
    auto function = NodeJSFunction::functionFromString(rows[i].source, &error);
    if (rows[i].callResult) {
      // Has to be an ASSERT, because the call below dereferences the pointer.
      ASSERT_TRUE(function) << "row " << i << " (" << rows[i].name << "): " << error.description().toStdString();
      EXPECT_TRUE(error.isNull()) << "row " << i;
      v8::Local<v8::Value> argument = Number(21);
      EXPECT_TRUE(Holds(function->callWithV8Arguments(&argument, 1, nullptr), rows[i].callResult))
          << "row " << i << " (" << rows[i].name << ")";
    } else {
      EXPECT_FALSE(function) << "row " << i << " (" << rows[i].name << ")";
      EXPECT_EQ(error.domain(), QStringLiteral("node.js")) << "row " << i;
      // Only the beginning is compared, which leaves the rest of the engine's message free to
      // differ.
      EXPECT_TRUE(error.localizedDescription().startsWith(rows[i].description))
          << "row " << i << " (" << rows[i].name << "): " << error.localizedDescription().toStdString();
      // Without an error parameter the same failure just gives null.
      EXPECT_FALSE(NodeJSFunction::functionFromString(rows[i].source, nullptr)) << "row " << i;
    }
  }
  v8::HandleScope scope(Isolate());
  // Both sources were rejected for their value, yet their assignments stay: the code has to run
  // before its result can be judged. A new scope is needed because the ones in the loop have
  // closed.
  EXPECT_TRUE(Holds(Eval("[globalThis.sideEffect, globalThis.functionally]"), "v[0] === 'done' && v[1] === 5"));
}

TEST(FunctionFromString, OriginNamesTheFileAndAGivenContextGetsTheCode) {
  v8::HandleScope scope(Isolate());
  NodeJSError error;
  // The source breaks off inside the parameter list, so it fails in the parser and the filename
  // can only come from the origin passed in.
  EXPECT_FALSE(NodeJSFunction::functionFromString("function (", "keys.js", &error));
  EXPECT_EQ(error.userInfo().value("filename"), QVariant(QStringLiteral("keys.js")));

  // A second context in the same isolate has its own global object, so a write that lands in the
  // wrong context shows up.
  v8::Local<v8::Context> other = v8::Context::New(Isolate());
  // The statement before the arrow function leaves a mark on the global of whichever context runs
  // the code, and the arrow function, being the last expression, is the value that gets wrapped.
  auto function = NodeJSFunction::functionFromString("globalThis.here = 1; () => globalThis", {}, other, &error);
  ASSERT_TRUE(function);
  v8::Local<v8::Value> global = function->callAndSetError(&error);
  // A function resolves globalThis in the context it was created in, not in the one that is
  // current when it is called.
  EXPECT_TRUE(global->StrictEquals(other->Global()));
  // Reading the name through typeof gives 'undefined' for an undeclared variable, where a plain
  // read would throw.
  EXPECT_TRUE(Holds(Eval("typeof here"), "v === 'undefined'"));
}

// The declared pointer types are part of the test: a factory that returned a pointer to the base
// class would not compile here. The calls afterwards show that the subclass objects work, each
// returning a number of its own.
TEST(FunctionFromString, SubclassesGetTheirOwnClass) {
  v8::HandleScope scope(Isolate());
  std::shared_ptr<FunctionSubclass> fromSource = NodeJSFunction::functionFromString<FunctionSubclass>("() => 1", nullptr);
  std::shared_ptr<FunctionSubclass> fromFunction =
      FunctionSubclass::functionWithFunction<FunctionSubclass>(Eval("(() => 2)").As<v8::Function>());
  std::shared_ptr<FunctionSubclass> fromBlock = NodeJSFunction::functionWithBlock<FunctionSubclass>(
      [](const v8::FunctionCallbackInfo<v8::Value>& info) { return v8::Integer::New(info.GetIsolate(), 3); });
  // This kind of callback sets its result through info, while the block above returns it. The
  // lambda captures nothing and can therefore stand in for a plain function.
  std::shared_ptr<FunctionSubclass> fromCFunction = NodeJSFunction::functionWithCFunction<FunctionSubclass>(
      [](const v8::FunctionCallbackInfo<v8::Value>& info) { info.GetReturnValue().Set(4); });
  ASSERT_TRUE(fromSource && fromFunction && fromBlock && fromCFunction);
  EXPECT_TRUE(Holds(fromSource->call(), "v === 1"));
  EXPECT_TRUE(Holds(fromFunction->call(), "v === 2"));
  EXPECT_TRUE(Holds(fromBlock->call(), "v === 3"));
  EXPECT_TRUE(Holds(fromCFunction->call(), "v === 4"));
}

TEST(FunctionFromString, EmitKeyCodeEmitsTheKeyOnProcess) {
  v8::HandleScope scope(Isolate());
  // The listener has to be in place before the first call, because emit runs listeners at once and
  // keeps nothing for later ones.
  Eval("globalThis.keys = []; process.on('keyPress', (code) => keys.push(code))");
  NodeJSError error;
  auto emitKeyCode =
      NodeJSFunction::functionFromString("function emitKeyCode(keyCode){ process.emit('keyPress', keyCode) }", &error);
  ASSERT_TRUE(emitKeyCode) << error.description().toStdString();
  v8::Local<v8::Value> code = v8::Integer::New(Isolate(), 126);
  // The script function returns undefined, which still arrives as a filled handle. Only a failed
  // call gives an empty one, so IsEmpty tells the two apart.
  EXPECT_FALSE(emitKeyCode->callWithV8Arguments(&code, 1, &error).IsEmpty());
  EXPECT_FALSE(emitKeyCode->callWithV8Arguments(&code, 1, &error).IsEmpty());
  EXPECT_TRUE(Holds(Eval("keys"), "JSON.stringify(v) === '[126,126]'"));
}

// --- Calls and their receivers.

TEST(FunctionCall, WithoutAReceiverThisIsTheFunctionItself) {
  v8::HandleScope scope(Isolate());
  // Strict mode matters: a sloppy function would replace a missing this with the global object and
  // so hide what was really passed.
  auto function = NodeJSFunction::functionFromString("(function () { 'use strict'; return this })", nullptr);
  ASSERT_TRUE(function);
  v8::Local<v8::Value> self = function->v8Value();
  NodeJSError error;
  // An empty handle given as the receiver counts as no receiver, so the last two forms must agree
  // with the three that don't take one.
  const v8::Local<v8::Value> results[] = {
      function->call(),
      function->callAndSetError(&error),
      function->callWithV8Arguments(nullptr, 0, &error),
      function->callWithV8Arguments(nullptr, 0, v8::Local<v8::Value>(), &error),
      function->callWithThisObject(v8::Local<v8::Value>(), &error),
  };
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_TRUE(results[i]->StrictEquals(self)) << "form " << i;
  v8::Local<v8::Value> receiver = Eval("({name: 'receiver'})");
  // With an object as the receiver the function no longer stands in for this.
  EXPECT_TRUE(function->callWithThisObject(receiver, &error)->StrictEquals(receiver));
}

// Undefined and null are real values and are refused like the number and the string; only an empty
// handle means that no receiver was given.
TEST(FunctionCall, ANonObjectReceiverFailsWithoutRunningTheFunction) {
  v8::HandleScope scope(Isolate());
  Eval("globalThis.runs = 0");
  auto function = NodeJSFunction::functionFromString("(function () { runs++ })", nullptr);
  ASSERT_TRUE(function);
  const v8::Local<v8::Value> receivers[] = {
      Number(1), v8::String::NewFromUtf8Literal(Isolate(), "s"), v8::Undefined(Isolate()), v8::Null(Isolate())};
  for (size_t i = 0; i < std::size(receivers); ++i) {
    // Declared inside the loop so that each receiver is judged by its own record.
    NodeJSError error;
    EXPECT_TRUE(function->callWithThisObject(receivers[i], &error).IsEmpty()) << "receiver " << i;
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("thisObject is not an object")) << "receiver " << i;
    EXPECT_TRUE(error.userInfo().size() == 1) << "receiver " << i;
    EXPECT_TRUE(function->callWithThisObject(receivers[i], nullptr).IsEmpty()) << "receiver " << i;
  }
  // Eight calls were tried, four receivers with and without a record, and the counter has not
  // moved, so the receiver is checked before the function is entered.
  EXPECT_TRUE(Holds(Eval("runs"), "v === 0"));
}

TEST(FunctionCall, AThrowingFunctionGivesItsRecordAndCallLogsOneLine) {
  v8::HandleScope scope(Isolate());
  auto function = NodeJSFunction::functionFromString("function () { throw new RangeError('thrown') }", "thrower.js",
                                                     nullptr);
  ASSERT_TRUE(function);
  NodeJSError error;
  // This first failure supplies the record whose text is looked for in the log below.
  EXPECT_TRUE(function->callAndSetError(&error).IsEmpty());
  EXPECT_TRUE(error.localizedDescription().startsWith("RangeError: thrown")) << error.description().toStdString();
  EXPECT_EQ(error.userInfo().value("filename"), QVariant(QStringLiteral("thrower.js")));

  // One log entry (the record's stack trace spans lines of its own).
  const std::string log = halvorn::test::CaptureStderr([&] { EXPECT_TRUE(function->call().IsEmpty()); });
  // call has no error parameter and writes its failure to stderr instead. The function throws the
  // same error both times, so the description from the earlier call serves as the expected text.
  const std::string expected =
      "error in halvorn::NodeJSFunction::call(): " + error.description().toStdString() + "\n";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  // The first and the last match are at the same position only if the text occurs once; the check
  // before it has already ruled out that both are npos.
  EXPECT_EQ(log.find("error in"), log.rfind("error in")) << log;
}

// Control goes from script into the block and from there into a script function that throws. The
// failure must end up in the record and leave nothing pending, or the outer catch would return a
// text starting with 'leaked' instead of the block's string.
TEST(FunctionCall, AnExceptionNeverReachesTheScriptThatCalledTheNativeCaller) {
  v8::HandleScope scope(Isolate());
  auto thrower = NodeJSFunction::functionFromString("() => { throw new Error('inner') }", nullptr);
  ASSERT_TRUE(thrower);
  // The block holds thrower by reference, so thrower has to outlive every call of nativeCaller.
  auto native = NodeJSFunction::functionWithBlock([&](const v8::FunctionCallbackInfo<v8::Value>&) {
    NodeJSError error;
    const bool failed = thrower->callAndSetError(&error).IsEmpty();
    return v8::String::NewFromUtf8(Isolate(), failed ? error.localizedDescription().toUtf8().constData() : "ran")
        .ToLocalChecked()
        .As<v8::Value>();
  });
  SetGlobal("nativeCaller", native->v8Value());
  EXPECT_TRUE(Holds(Eval("(() => { try { return nativeCaller() } catch (e) { return 'leaked ' + e } })()"),
                    "v.startsWith('Error: inner')"));
}

TEST(FunctionCall, EmptyArgumentHandlesArriveAsUndefined) {
  v8::HandleScope scope(Isolate());
  auto function = NodeJSFunction::functionFromString("(a, b) => [typeof a, b]", nullptr);
  ASSERT_TRUE(function);
  // A default-made Local is empty and holds no value at all, not even undefined. The wrapper fills
  // the gap, and the second argument keeps its place.
  v8::Local<v8::Value> arguments[] = {v8::Local<v8::Value>(), Number(2)};
  EXPECT_TRUE(Holds(function->callWithV8Arguments(arguments, 2, nullptr), "v[0] === 'undefined' && v[1] === 2"));
}

TEST(FunctionCall, TicksQueuedByTheCallRunWhenItReturns) {
  v8::HandleScope scope(Isolate());
  auto function = NodeJSFunction::functionFromString(
      "() => { globalThis.order = ['call']; process.nextTick(() => order.push('tick'));"
      " Promise.resolve().then(() => order.push('job')) }",
      nullptr);
  ASSERT_TRUE(function);
  // The script queues a tick and a promise job, and neither can run while the function is still on
  // the stack. Node empties the tick queue before the promise jobs, hence the order call, tick,
  // job.
  function->call();
  EXPECT_TRUE(Holds(Eval("order"), "JSON.stringify(v) === '[\"call\",\"tick\",\"job\"]'"));
}

// --- Block wrappers.

TEST(FunctionBlock, TheBlockGetsTheCallAndItsResultIsTheCallsResult) {
  v8::HandleScope scope(Isolate());
  int calls = 0;
  // The counter is captured by reference, so the test sees the calls that script makes.
  auto block = NodeJSFunction::functionWithBlock([&](const v8::FunctionCallbackInfo<v8::Value>& info) {
    ++calls;
    // Evaluates script while the outer script call is still on the stack, so the block also shows
    // that a native function may re-enter the engine.
    v8::Local<v8::Value> seen = Eval("globalThis.passed");
    EXPECT_EQ(info.Length(), 3);
    // Strict equality proves that the receiver is the very object script passed, not a copy.
    EXPECT_TRUE(info.This()->StrictEquals(seen));
    EXPECT_TRUE(info[1]->StrictEquals(seen));
    return v8::Local<v8::Value>(info[0]);
  });
  SetGlobal("block", block->v8Value());
  EXPECT_TRUE(Holds(Eval("globalThis.passed = {}; block.call(passed, 'first', passed, 3)"), "v === 'first'"));
  // Here the block returns a filled handle that holds undefined, which must come through as an
  // ordinary result.
  EXPECT_TRUE(Holds(Eval("block.call(passed, undefined, passed, 3)"), "v === undefined"));
  EXPECT_EQ(calls, 2);
}

TEST(FunctionBlock, EmptyResultsAndCppExceptionsReachScriptSafely) {
  v8::HandleScope scope(Isolate());
  // An empty handle with no exception pending counts as a call without a result, so script gets
  // undefined.
  auto empty = NodeJSFunction::functionWithBlock([](const v8::FunctionCallbackInfo<v8::Value>&) {
    return v8::Local<v8::Value>();
  });
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void. The C++ exception must be caught before it reaches the engine's frames, and script sees
  // an Error made from what().
  auto throwing = NodeJSFunction::functionWithBlock(
      [](const v8::FunctionCallbackInfo<v8::Value>&) -> v8::Local<v8::Value> { throw std::runtime_error("boom"); });
  // ThrowException only marks the exception as pending, so the block still has to return, and it
  // does so with an empty handle. Script then catches the original string, not an Error wrapped
  // around it.
  auto scriptError = NodeJSFunction::functionWithBlock([](const v8::FunctionCallbackInfo<v8::Value>& info) {
    info.GetIsolate()->ThrowException(v8::String::NewFromUtf8Literal(info.GetIsolate(), "from native"));
    return v8::Local<v8::Value>();
  });
  SetGlobal("empty", empty->v8Value());
  SetGlobal("throwing", throwing->v8Value());
  SetGlobal("scriptError", scriptError->v8Value());
  EXPECT_TRUE(Holds(Eval("empty()"), "v === undefined"));
  EXPECT_TRUE(Holds(Eval("(() => { try { throwing() } catch (e) { return e } })()"),
                    "v instanceof Error && v.message === 'native exception: boom'"));
  EXPECT_TRUE(Holds(Eval("(() => { try { scriptError() } catch (e) { return e } })()"), "v === 'from native'"));
}

TEST(FunctionBlock, ACallAfterTheWrapperIsGoneThrowsInsteadOfTouchingIt) {
  v8::HandleScope scope(Isolate());
  int calls = 0;
  auto block = NodeJSFunction::functionWithBlock([&](const v8::FunctionCallbackInfo<v8::Value>&) {
    ++calls;
    return v8::Local<v8::Value>();
  });
  // The global keeps the script function alive after the C++ wrapper has gone, which is what makes
  // a late call possible.
  SetGlobal("orphan", block->v8Value());
  // Drops the only owner, so the wrapper is destroyed here.
  block.reset();
  // Asks for a full garbage collection, so the late call is tried after the collector has had its
  // chance to clear what belonged to the wrapper.
  Isolate()->LowMemoryNotification();
  EXPECT_TRUE(Holds(Eval("(() => { try { orphan(); return 'called' } catch (e) { return e } })()"),
                    "v instanceof Error && v.message === "
                    "'native function called after its NodeJSFunction wrapper was destroyed'"));
  // The error came from the guard in front of the block; the block itself did not run.
  EXPECT_EQ(calls, 0);
}

TEST(FunctionBlock, ABlockMayLetGoOfItsOwnWrapperWhileItRuns) {
  v8::HandleScope scope(Isolate());
  std::shared_ptr<NodeJSFunction> self;
  std::string captured = "still here";
  // self is captured by reference so that the block can reset the test's own pointer; captured is
  // a copy stored in the closure and would die with it.
  self = NodeJSFunction::functionWithBlock([&self, captured](const v8::FunctionCallbackInfo<v8::Value>& info) {
    // This releases the last owner in the middle of the call. If the closure were destroyed along
    // with the wrapper, the read of captured below would touch freed memory.
    self.reset();
    // The closure and its captures are still alive until it returns.
    return v8::String::NewFromUtf8(info.GetIsolate(), captured.c_str()).ToLocalChecked().As<v8::Value>();
  });
  SetGlobal("selfReleasing", self->v8Value());
  EXPECT_TRUE(Holds(Eval("selfReleasing()"), "v === 'still here'"));
  EXPECT_FALSE(self);
  // Once the running call has returned, the function behaves like that of any destroyed wrapper.
  EXPECT_TRUE(Holds(Eval("(() => { try { selfReleasing() } catch (e) { return e.message } })()"),
                    "v.includes('wrapper was destroyed')"));
}

// --- Plain-function wrappers.

void ReturnData(const v8::FunctionCallbackInfo<v8::Value>& info) {
  // A BigInt carries all 64 bits of an address, while a Number is exact only up to 2^53.
  info.GetReturnValue().Set(v8::BigInt::NewFromUnsigned(
      info.GetIsolate(), reinterpret_cast<uintptr_t>(info.Data().As<v8::External>()->Value())));
}

// The pointers are compared as addresses and pointee is never read. Without a data argument the
// callback finds the address of its own wrapper, so each row expects a different pointer.
TEST(FunctionPlain, DataIsTheGivenPointerOrElseTheWrapper) {
  v8::HandleScope scope(Isolate());
  int pointee = 0;
  auto withData = NodeJSFunction::functionWithCFunction(ReturnData, &pointee);
  auto withoutData = NodeJSFunction::functionWithCFunction(ReturnData);
  const struct {
    std::shared_ptr<NodeJSFunction> wrapper;
    const void* expected;
  } rows[] = {{withData, &pointee}, {withoutData, withoutData.get()}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    const QVariant data = fromV8Value(rows[i].wrapper->call());
    EXPECT_EQ(data.toULongLong(), reinterpret_cast<uintptr_t>(rows[i].expected)) << "row " << i;
  }
}

// Filled in by ReaddirDone through the data pointer. It must stay alive until the callback has
// run, which the test ensures by waiting before it leaves the scope.
struct ReaddirResult {
  // Tells a callback that hasn't happened yet from one that reported no error.
  bool called = false;
  QVariant error;
  QVariantList entries;
};

void ReaddirDone(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* result = static_cast<ReaddirResult*>(info.Data().As<v8::External>()->Value());
  result->called = true;
  result->error = fromV8Value(info[0]);
  // An index past the arguments passed reads as undefined, so a failed readdir that hands over
  // only its error is no special case here.
  result->entries = fromV8Value(info[1]).toList();
}

TEST(FunctionPlain, ReaddirCallsBackAfterTheWrapperWasReleased) {
  v8::HandleScope scope(Isolate());
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  for (const char* name : {"a.txt", "b.txt"}) {
    // Opening for writing creates the file, and the destructor closes it at the end of each pass.
    QFile file(directory.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  NodeJSError error;
  // The source is an expression whose value is Node's own function, so a function written
  // elsewhere is wrapped in the same way as one defined in the source.
  auto readdir = NodeJSFunction::functionFromString("require('fs').readdir", &error);
  ASSERT_TRUE(readdir) << error.description().toStdString();

  ReaddirResult result;
  auto callback = NodeJSFunction::functionWithCFunction(ReaddirDone, &result);
  v8::Local<v8::Value> arguments[] = {halvorn::v8Value(directory.path()), callback->v8Value()};
  // readdir returns before the directory has been read; a filled handle only says that the request
  // was started.
  EXPECT_FALSE(readdir->callWithV8Arguments(arguments, 2, &error).IsEmpty()) << error.description().toStdString();
  // A plain callback gets everything it needs from the pointer passed as data, so unlike a block
  // it still works when its wrapper has gone. The pending request keeps the script function itself
  // alive.
  callback.reset();
  Isolate()->LowMemoryNotification();

  // The callback can arrive only while the event loop turns, so the test drives the loop until the
  // flag is set.
  ASSERT_TRUE(halvorn::test::SpinUntil([&] { return result.called; }));
  // Node reports success as null, which converts to a variant holding nullptr and not to an
  // invalid variant.
  EXPECT_EQ(result.error, QVariant::fromValue(nullptr));
  QStringList names;
  for (const QVariant& entry : result.entries) names << entry.toString();
  // readdir promises no order, so the names are sorted before they are compared.
  names.sort();
  EXPECT_EQ(names, (QStringList{"a.txt", "b.txt"}));
}

// --- Value, handle and description.

TEST(FunctionValue, V8ValueIsTheSameFunctionEveryTimeAndDescriptionItsText) {
  v8::HandleScope scope(Isolate());
  auto function = NodeJSFunction::functionFromString("function (a) { return a }", nullptr);
  ASSERT_TRUE(function);
  // Two separate calls of v8Value supply the two globals, so the comparison in script would reveal
  // a function made anew each time.
  SetGlobal("first", function->v8Value());
  SetGlobal("second", function->v8Value());
  EXPECT_TRUE(Holds(Eval("first === second"), "v === true"));
  EXPECT_TRUE(function->function() == function->v8Value());
  // The parentheses put around the source to evaluate it are not part of the function's own text.
  EXPECT_EQ(function->description(), QStringLiteral("function (a) { return a }"));
  // The engine's own text, not whatever the function's toString says.
  Eval("first.toString = () => { throw new Error('not this') }");
  EXPECT_EQ(function->description(), QStringLiteral("function (a) { return a }"));

  // A wrapper around an empty handle is allowed and can be asked for its value and description;
  // calling it is what stops the process, as the last test in this file shows.
  const auto none = NodeJSFunction::functionWithFunction({});
  EXPECT_EQ(none->description(), QStringLiteral("<null>"));
  EXPECT_TRUE(none->v8Value().IsEmpty());
  EXPECT_TRUE(none->function().IsEmpty());
  auto block = NodeJSFunction::functionWithBlock(
      [](const v8::FunctionCallbackInfo<v8::Value>&) { return v8::Local<v8::Value>(); });
  EXPECT_EQ(block->description(), QStringLiteral("function () { [native code] }"));
}

}  // namespace

// --- Asserted invariants: misuse stops the process with the condition named.

TEST(FunctionInvariantsDeathTest, MisuseStopsWithTheConditionFunctionAndFile) {
  // In this style the child process starts the test program afresh rather than continuing from a
  // fork, which matters in a process that has other threads running, as a V8 host does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The report as the assertion prints it: the condition as written, the
  // function it is in, the file.
  const struct {
    const char* name;
    // Kept as a closure so that the misuse happens only inside the child process and not while the
    // table is built.
    std::function<void()> misuse;
    // A regular expression, hence the escaped parentheses; the line number is left open so that
    // edits to the asserting file don't break the match. The second row names callWithV8Arguments
    // though it calls callAndSetError, because that call ends up there.
    const char* report;
  } rows[] = {
      {"a block wrapper without a block", [] { NodeJSFunction::functionWithBlock(nullptr); },
       R"(Assertion failed: \(block != nullptr\), function functionWithBlock, file include/halvorn/NodeJSFunction\.h, line [0-9]+\.)"},
      {"call without a function", [] { NodeJSFunction::functionWithFunction({})->callAndSetError(nullptr); },
       R"(Assertion failed: \(!function\(\)\.IsEmpty\(\)\), function callWithV8Arguments, file src/objects/NodeJSFunction\.cpp, line [0-9]+\.)"},
      {"arguments missing", [] { NodeJSFunction::functionWithCFunction(ReturnData)->callWithV8Arguments(nullptr, 2, nullptr); },
       R"(Assertion failed: \(count == 0 \|\| \(count > 0 && arguments != nullptr\)\), function callWithV8Arguments, file src/objects/NodeJSFunction\.cpp, line [0-9]+\.)"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    v8::HandleScope scope(Isolate());
    // Only the child dies, so the loop goes on to the next row in the parent.
    EXPECT_DEATH(rows[i].misuse(), rows[i].report) << "row " << i << " (" << rows[i].name << ")";
  }
}
