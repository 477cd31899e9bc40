// The facade's evaluation, inside a real host: main context, process,
// compile and eval with their error records, and the entry scope's draining.
#include <gtest/gtest.h>

#include "EvalSupport.h"
#include "support/HostTest.h"

using namespace halvorn;

using halvorn::test::EvalToString;
using halvorn::test::SetGlobalFunction;

namespace {

// Drives compile, eval, process and runLoopUntil against a live runtime and judges them by the
// handle returned, the error record and what scripts leave on globalThis. Names are put there so
// that one evaluation can leave results which a later one reads back through EvalToString. That
// order matters in the entry scope tests: ticks and promise jobs run as the outermost evaluation
// returns, after its result is computed, so their effects show only in the next evaluation.
// NativeEval and other native callbacks let scripts call back into the facade, to test nesting,
// termination and waiting from inside the runtime.
v8::Isolate* Isolate() { return v8::Isolate::GetCurrent(); }
// Gives a local handle, so the caller needs an open HandleScope.
v8::Local<v8::Context> Main() { return NodeJS::mainContext(); }

// A marker for checking that success writes nothing: tests copy it into a local, pass that as the
// error parameter and expect the text to be still there.
const NodeJSError kUntouched = NodeJSError::nodeErrorWithLocalizedDescription(QStringLiteral("untouched"));

TEST(Eval, OnePlusOneIsTwoAndLeavesTheErrorAlone) {
  v8::HandleScope scope(Isolate());
  NodeJSError error = kUntouched;
  v8::Local<v8::Value> result = NodeJS::eval(QStringLiteral("1+1"), QStringLiteral("<input>"), {}, &error);
  ASSERT_FALSE(result.IsEmpty());
  EXPECT_TRUE(result->IsNumber());
  EXPECT_EQ(result->Int32Value(Main()).FromJust(), 2);
  EXPECT_EQ(error.localizedDescription(), QStringLiteral("untouched"));
}

TEST(Eval, SyntaxErrorIsReportedFromTheCompileStepAndNothingRuns) {
  v8::HandleScope scope(Isolate());
  NodeJSError error;
  // The assignment stands before the unclosed parenthesis, so it would leave its mark if any part
  // of the source ran. The typeof check below finds "undefined", since parsing fails before
  // execution starts.
  const QString source = QStringLiteral("globalThis.ranBeforeSyntaxError = true; (");
  EXPECT_TRUE(NodeJS::eval(source, QStringLiteral("<input>"), {}, &error).IsEmpty());
  EXPECT_TRUE(error.localizedDescription().startsWith(QStringLiteral("SyntaxError: ")))
      << error.localizedDescription().toStdString();
  EXPECT_EQ(error.userInfo().value("filename"), QVariant(QStringLiteral("<input>")));
  EXPECT_EQ(error.userInfo().value("lineno"), QVariant(1));
  EXPECT_EQ(error.userInfo().value("sourceline"), QVariant(source));
  EXPECT_EQ(EvalToString(QStringLiteral("typeof ranBeforeSyntaxError")), QStringLiteral("undefined"));

  // compile() alone gives the same record.
  NodeJSError compileError;
  EXPECT_TRUE(NodeJS::compile(source, QStringLiteral("<input>"), {}, &compileError).IsEmpty());
  EXPECT_EQ(compileError.userInfo(), error.userInfo());
}

TEST(Eval, FailuresWithoutAnErrorParameterLeaveOnlyTheEmptyResult) {
  v8::HandleScope scope(Isolate());
  // node must never see these as uncaught: they are the caller's failures.
  ASSERT_EQ(EvalToString(QStringLiteral("globalThis.uncaughtSeen = 'none';"
                                        "process.on('uncaughtException', (e) => { uncaughtSeen = String(e) }); 'ok'")),
            QStringLiteral("ok"));
  // One thrown Error, one source that fails to compile and one thrown string, so both the compile
  // step and the run step fail without a place to report to.
  const char* failing[] = {"throw new Error('not reported')", "(", "throw 'x'"};
  for (const char* source : failing) {
    EXPECT_TRUE(NodeJS::eval(QString::fromUtf8(source), QStringLiteral("<input>")).IsEmpty()) << source;
  }
  EXPECT_TRUE(NodeJS::compile(QStringLiteral("(")).IsEmpty());
  NodeJSError error;
  // Here the failure is reported to the caller, and even so it must not reach the
  // uncaughtException listener as well.
  EXPECT_TRUE(NodeJS::eval(QStringLiteral("throw new Error('reported')"), {}, {}, &error).IsEmpty());
  // Lets the loop turn for a while, so that a report delivered late would still reach the listener
  // before uncaughtSeen is read.
  halvorn::test::SpinFor(50);
  EXPECT_EQ(EvalToString(QStringLiteral("uncaughtSeen")), QStringLiteral("none"));
}

TEST(Eval, NullSourceIsAnErrorAndEmptySourceIsNot) {
  v8::HandleScope scope(Isolate());
  NodeJSError error;
  // QString() is null, while the QStringLiteral("") used further down is empty but not null; the
  // facade treats the two differently.
  EXPECT_TRUE(NodeJS::compile(QString(), QStringLiteral("<input>"), {}, &error).IsEmpty());
  // The origin was given, but the record holds no filename: nothing was compiled that could have a
  // position.
  EXPECT_EQ(error.userInfo(), (QVariantMap{{NodeJSLocalizedDescriptionKey, QStringLiteral("no source text")}}));
  NodeJSError evalError;
  EXPECT_TRUE(NodeJS::eval(QString(), {}, {}, &evalError).IsEmpty());
  EXPECT_EQ(evalError.localizedDescription(), QStringLiteral("no source text"));
  // The same failure without an error parameter: the empty handle is then the only sign of it.
  EXPECT_TRUE(NodeJS::eval(QString()).IsEmpty());

  NodeJSError untouched = kUntouched;
  v8::Local<v8::Value> result = NodeJS::eval(QStringLiteral(""), QStringLiteral("<input>"), {}, &untouched);
  ASSERT_FALSE(result.IsEmpty());
  // An empty script is valid and has no completion value, hence undefined in a handle that is not
  // empty.
  EXPECT_TRUE(result->IsUndefined());
  EXPECT_EQ(untouched.localizedDescription(), QStringLiteral("untouched"));
}

TEST(Eval, SourceEndsAtItsFirstNul) {
  // Compiled whole, the NUL would be a syntax error.
  const QString source = QStringLiteral("6*7") + QChar(0) + QStringLiteral("+1000");
  // The text before the NUL gives 6*7 = 42. Had the NUL merely been dropped, "6*7+1000" would have
  // given 1042.
  EXPECT_EQ(EvalToString(source), QStringLiteral("42"));
}

TEST(Eval, AGivenContextGetsTheGlobalsAndTheMainContextDoesNot) {
  v8::HandleScope scope(Isolate());
  // A bare V8 context without node's bootstrap, so typeof process is "undefined" in it. That makes
  // the result tell which context a script ran in.
  v8::Local<v8::Context> extra = v8::Context::New(Isolate());
  NodeJSError error;
  // This only compiles; extraGlobal comes into being when the script is run below.
  v8::Local<v8::Script> script = NodeJS::compile(QStringLiteral("var extraGlobal = typeof process; extraGlobal"),
                                                 QStringLiteral("<extra>"), extra, &error);
  ASSERT_FALSE(script.IsEmpty()) << error.localizedDescription().toStdString();
  // Bound to the extra context, wherever it is run from.
  v8::Local<v8::Value> result = script->Run(Main()).ToLocalChecked();
  // In the main context typeof process would give "object", so "undefined" shows that passing
  // Main() to Run did not move the script.
  EXPECT_EQ(halvorn::stringWithV8String(result.As<v8::String>()), QStringLiteral("undefined"));
  // A top-level var becomes a property of the global object of the context the script is bound to,
  // and the next check finds no trace of it in the main one.
  EXPECT_TRUE(extra->Global()->Has(extra, v8::String::NewFromUtf8Literal(Isolate(), "extraGlobal")).FromJust());
  EXPECT_EQ(EvalToString(QStringLiteral("typeof extraGlobal")), QStringLiteral("undefined"));

  // eval() runs there too, and its failures are described from there.
  EXPECT_EQ(halvorn::stringWithV8String(
                NodeJS::eval(QStringLiteral("extraGlobal + '!'"), {}, extra, &error).As<v8::String>()),
            QStringLiteral("undefined!"));
  EXPECT_TRUE(NodeJS::eval(QStringLiteral("throw new Error('in extra')"), QStringLiteral("<extra>"), extra, &error)
                  .IsEmpty());
  // node formats stack traces only for its own contexts; elsewhere the stack
  // is the error's text.
  EXPECT_TRUE(error.localizedDescription().startsWith(QStringLiteral("Error: in extra")))
      << error.localizedDescription().toStdString();
  EXPECT_EQ(error.userInfo().value("filename"), QVariant(QStringLiteral("<extra>")));
  // A context node does not know has no import(): it fails there, and only there.
  NodeJSError importError;
  v8::Local<v8::Value> imported =
      NodeJS::eval(QStringLiteral("import('node:path')"), QStringLiteral("<extra>"), extra, &importError);
  // import() normally answers with a promise, even for a module that fails to load. Here the
  // evaluation itself fails, so the handle is empty and the reason is in the record.
  EXPECT_TRUE(imported.IsEmpty());
  EXPECT_TRUE(importError.localizedDescription().contains(QStringLiteral("not associated with Node.js environment")))
      << importError.localizedDescription().toStdString();
  // Contexts are left as they were found.
  EXPECT_TRUE(Isolate()->GetCurrentContext() == Main());
}

TEST(Process, IsTheBootstrapsGlobalProcess) {
  v8::HandleScope scope(Isolate());
  v8::Local<v8::Object> process = NodeJS::process();
  ASSERT_FALSE(process.IsEmpty());
  EXPECT_TRUE(process->StrictEquals(NodeJS::eval(QStringLiteral("globalThis.process"))));
  // Repeated calls give the same object, not a new wrapper around it.
  EXPECT_TRUE(process->StrictEquals(NodeJS::process()));
  // The bootstrap gave the process object its loop function.
  EXPECT_TRUE(process->Get(Main(), v8::String::NewFromUtf8Literal(Isolate(), "loop")).ToLocalChecked()->IsFunction());

  // A script that replaces the global leaves no process object to give.
  EvalToString(QStringLiteral("globalThis.savedProcess = process; globalThis.process = 42"));
  // With 42 in the global's place the result is empty, so process() follows the global's present
  // value and callers must check the handle.
  EXPECT_TRUE(NodeJS::process().IsEmpty());
  // Put back because later scripts use the name process, for process.nextTick among others.
  EvalToString(QStringLiteral("globalThis.process = savedProcess"));
  EXPECT_TRUE(process->StrictEquals(NodeJS::process()));
}

TEST(Eval, MainScriptTopLevelNamesAreVisible) {
  EXPECT_EQ(EvalToString(QStringLiteral("mainGreeting('eval') + ' ' + mainAnswer")), QStringLiteral("hello eval 42"));
}

TEST(EntryScope, TicksAndPromiseJobsRunWhenTheEvaluationReturns) {
  // The join is computed before either callback has run, hence the empty string. The next
  // evaluation finds "tick,job": node's tick queue goes before promise jobs, although the job was
  // queued first here.
  EXPECT_EQ(EvalToString(QStringLiteral("globalThis.seen = [];"
                                        "Promise.resolve().then(() => seen.push('job'));"
                                        "process.nextTick(() => seen.push('tick'));"
                                        "seen.join()")),
            QStringLiteral(""));
  // No pump in between: they ran as the first evaluation returned.
  EXPECT_EQ(EvalToString(QStringLiteral("seen.join()")), QStringLiteral("tick,job"));

  // Also after a failed evaluation.
  v8::HandleScope scope(Isolate());
  NodeJSError error;
  // The promise job is queued before the throw, and a failed evaluation still has to drain it on
  // the way out.
  NodeJS::eval(QStringLiteral("seen = []; Promise.resolve().then(() => seen.push('after throw')); throw 1"), {}, {},
               &error);
  EXPECT_EQ(error.localizedDescription(), QStringLiteral("1"));
  EXPECT_EQ(EvalToString(QStringLiteral("seen.join()")), QStringLiteral("after throw"));
}

// Script → native → eval: the inner evaluation reports to its own caller and
// drains nothing; what it queued runs when the outermost evaluation returns.
void NativeEval(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  // As<> casts without converting, so scripts must pass a string as the first argument.
  const QString source = halvorn::stringWithV8String(info[0].As<v8::String>());
  NodeJSError error;
  v8::Local<v8::Value> result = NodeJS::eval(source, QStringLiteral("<nested>"), {}, &error);
  // A failure is turned into an ordinary string, so the calling script goes on instead of seeing
  // an exception.
  if (result.IsEmpty()) {
    const QByteArray text = ("failed: " + error.localizedDescription()).toUtf8();
    result = v8::String::NewFromUtf8(isolate, text.constData()).ToLocalChecked();
  }
  info.GetReturnValue().Set(result);
}

TEST(EntryScope, NestedEvaluationDrainsOnlyAtTheOutermostLevel) {
  SetGlobalFunction("nativeEval", NativeEval);
  // Arguments are evaluated before push stores them, so an inner evaluation that drained its
  // queues would put its tick and job ahead of 'inner result'. The split keeps the first line of
  // the failure's stack and drops the frames.
  EXPECT_EQ(EvalToString(QStringLiteral(
                "globalThis.order = [];"
                "order.push(nativeEval(\"Promise.resolve().then(() => order.push('inner job'));"
                "                         process.nextTick(() => order.push('inner tick')); 'inner result'\"));"
                "order.push(nativeEval(\"throw new Error('inner failure')\").split('\\n')[0]);"
                "order.push('outer continues');"
                "order.join('|')")),
            QStringLiteral("inner result|failed: Error: inner failure|outer continues"));
  // The first three entries were checked above; slice(3) leaves what ran once the outer evaluation
  // had returned.
  EXPECT_EQ(EvalToString(QStringLiteral("order.slice(3).join('|')")), QStringLiteral("inner tick|inner job"));
  EXPECT_TRUE(Isolate()->GetCurrentContext() == Main());
}

TEST(EntryScope, NeverDrainsWhileAScriptIsRunning) {
  SetGlobalFunction("nativeEval", NativeEval);
  v8::HandleScope scope(Isolate());
  // Run straight through the engine, outside any entry scope: the nested
  // evaluation is still inside a running script and must not run its job.
  v8::Local<v8::Value> result =
      v8::Script::Compile(Main(), v8::String::NewFromUtf8Literal(
                                      Isolate(),
                                      "globalThis.steps = [];"
                                      "steps.push(nativeEval(\"Promise.resolve().then(() => steps.push('job')); 'r'\"));"
                                      "steps.push('after'); steps.join()"))
          .ToLocalChecked()
          ->Run(Main())
          .ToLocalChecked();
  EXPECT_EQ(halvorn::stringWithV8String(result.As<v8::String>()), QStringLiteral("r,after"));
  // This evaluation opens the first entry scope since the job was queued. It reads steps before
  // draining and so still sees "r,after"; the job runs as it returns, and the next read includes
  // it.
  EXPECT_EQ(EvalToString(QStringLiteral("steps.join()")), QStringLiteral("r,after"));
  EXPECT_EQ(EvalToString(QStringLiteral("steps.join()")), QStringLiteral("r,after,job"));
}

TEST(EntryScope, TerminationWithoutAnErrorParameterLeavesTheRuntimeUsable) {
  v8::HandleScope scope(Isolate());
  // No script is running yet, so the request stays pending and stops the evaluation that follows.
  Isolate()->TerminateExecution();
  EXPECT_TRUE(NodeJS::eval(QStringLiteral("globalThis.afterTerminate = 1; 1+1"), QStringLiteral("<input>")).IsEmpty());
  // Shows two things at once: the terminated source never got to its assignment, and the runtime
  // accepts scripts again without anyone calling CancelTerminateExecution.
  EXPECT_EQ(EvalToString(QStringLiteral("typeof afterTerminate")), QStringLiteral("undefined"));
  EXPECT_EQ(EvalToString(QStringLiteral("process.nextTick(() => {}); 1+1")), QStringLiteral("2"));

  // Terminated while the entry scope drains: the evaluation itself succeeded.
  SetGlobalFunction("terminateNow", [](const v8::FunctionCallbackInfo<v8::Value>& info) {
    info.GetIsolate()->TerminateExecution();
  });
  // The value 7 is settled before the tick runs, so the termination cannot take it away. Inside
  // the tick, the call of an empty function gives the engine a point at which to notice the
  // request, before the assignment to afterInTick.
  EXPECT_EQ(EvalToString(QStringLiteral("process.nextTick(() => { terminateNow(); (() => {})(); globalThis.afterInTick = 1 }); 7")),
            QStringLiteral("7"));
  EXPECT_EQ(EvalToString(QStringLiteral("typeof afterInTick")), QStringLiteral("undefined"));
  // A tick queued after the terminated drain must still run, so later.join() gives "1" in the next
  // evaluation.
  EXPECT_EQ(EvalToString(QStringLiteral("globalThis.later = []; process.nextTick(() => later.push(1)); 1+1")),
            QStringLiteral("2"));
  EXPECT_EQ(EvalToString(QStringLiteral("later.join()")), QStringLiteral("1"));
}

// --- Waiting in the combined loop from native code.

TEST(RunLoop, ServesTheRuntimeUntilDoneAndNothingFromItsOwnCallbacks) {
  v8::HandleScope scope(Isolate());
  EvalToString(QStringLiteral("globalThis.fired = false; setTimeout(() => { fired = true }, 20)"));
  // The condition is itself an evaluation, repeated while the loop is served. The limit of 10000
  // is far above the timer's 20, so it is reached only if the timer is never served.
  EXPECT_TRUE(NodeJS::runLoopUntil([] { return EvalToString(QStringLiteral("String(fired)")) == "true"; }, 10000));
  // A condition that never holds ends with the limit, and the result is false.
  EXPECT_FALSE(NodeJS::runLoopUntil([] { return false; }, 10));

  // From a timer's callback (inside the runtime's own loop) it returns at once:
  // the timer queued before the wait runs after it.
  SetGlobalFunction("waitInCallback", [](const v8::FunctionCallbackInfo<v8::Value>& info) {
    // The condition cannot come true, so false is the only possible answer; the long limit would
    // make a real wait plain to see.
    info.GetReturnValue().Set(NodeJS::runLoopUntil([] { return false; }, 10000));
  });
  // Capturing must start before the loop runs the timer, because the message is written during its
  // callback.
  testing::internal::CaptureStderr();
  EvalToString(QStringLiteral("globalThis.order = []; setTimeout(() => {"
                              "  setTimeout(() => order.push('queued before'), 0);"
                              "  order.push('waited ' + waitInCallback());"
                              "}, 0)"));
  EXPECT_TRUE(NodeJS::runLoopUntil([] { return EvalToString(QStringLiteral("order.length")) == "2"; }, 10000));
  const std::string log = testing::internal::GetCapturedStderr();
  // Had the wait served the loop, the inner timer would have pushed 'queued before' first, since
  // waitInCallback() is evaluated before its own entry is pushed.
  EXPECT_EQ(EvalToString(QStringLiteral("order.join()")), QStringLiteral("waited false,queued before"));
  EXPECT_NE(log.find("NodeJS::runLoopUntil: called from the runtime's own callbacks"), std::string::npos) << log;
}

}  // namespace
