// NodeJSScript in a real host: compiled once, run any number of times.
#include <gtest/gtest.h>

#include "bridge/TestScript.h"
#include "halvorn/NodeJSScript.h"
#include "support/HostTest.h"

using namespace halvorn;

using halvorn::test::Eval;
using halvorn::test::Holds;

namespace {

// Needs an isolate entered on the running thread, and the handles made with it need an open
// HandleScope, which each test sets up first. The scripts under test are compiled once into a
// shared_ptr and then run, with globals in the context carrying their effects from one run to the
// next and back to the checks.
v8::Isolate* Isolate() { return v8::Isolate::GetCurrent(); }

// Inherits the constructors so that the factory templates can build it; it has no behavior of its
// own.
class ScriptSubclass : public NodeJSScript {
 public:
  using NodeJSScript::NodeJSScript;
};

TEST(Script, RunningTwiceEmitsTwiceAlsoAfterTurnsOfTheLoop) {
  v8::HandleScope scope(Isolate());
  Eval("globalThis.keys = []; process.on('keyPress', (code) => keys.push(code))");
  NodeJSError error;
  // Compiling must not run the code. The final count proves it: three runs leave exactly three
  // entries, and an emit during compilation would have added a fourth.
  auto script = NodeJSScript::compiledScriptFromSource("process.emit('keyPress', 125)", &error);
  ASSERT_TRUE(script) << error.description().toStdString();
  EXPECT_FALSE(script->run(&error).IsEmpty());
  EXPECT_FALSE(script->run(&error).IsEmpty());
  // Lets the event loop turn between runs, to show that the compiled script doesn't depend on the
  // loop turn it was made in.
  halvorn::test::SpinFor(30);
  EXPECT_FALSE(script->run(&error).IsEmpty());
  EXPECT_TRUE(error.isNull());
  EXPECT_TRUE(Holds(Eval("keys"), "JSON.stringify(v) === '[125,125,125]'"));
}

TEST(Script, ACompileFailureGivesNullWithTheFacadesRecordAndOneLogLine) {
  v8::HandleScope scope(Isolate());
  const QString source = QStringLiteral("var = 1");
  NodeJSError error;
  EXPECT_FALSE(NodeJSScript::compiledScriptFromSource(source, &error));
  EXPECT_TRUE(error.localizedDescription().startsWith("SyntaxError")) << error.description().toStdString();

  NodeJSError named;
  // The same broken source with an origin: the name given here is what the record reports as the
  // filename.
  EXPECT_FALSE(NodeJSScript::compiledScriptFromSource(source, "named.js", {}, &named));
  EXPECT_EQ(named.userInfo().value("filename"), QVariant(QStringLiteral("named.js")));

  EXPECT_FALSE(NodeJSScript::compiledScriptFromSource(source, nullptr));
  // The form without an error parameter has nowhere to put its record and logs it instead. The
  // record from the first attempt gives the text to expect, since the source and its missing
  // origin are the same.
  const std::string log = halvorn::test::CaptureStderr([&] { EXPECT_FALSE(NodeJSScript::compiledScriptFromSource(source)); });
  const std::string expected =
      "halvorn::NodeJSScript::compiledScriptFromSource(const QString&) " +
      error.description().toStdString() + "\n";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  // Equal first and last positions mean a single occurrence, so the failure isn't logged again at
  // a lower level.
  EXPECT_EQ(log.find("compiledScriptFromSource"), log.rfind("compiledScriptFromSource")) << log;

  // A source that compiles logs nothing.
  EXPECT_EQ(halvorn::test::CaptureStderr([&] { EXPECT_TRUE(NodeJSScript::compiledScriptFromSource("1")); }), "");
}

TEST(Script, AThrowingRunGivesItsRecordAndTheNextRunStartsAgain) {
  v8::HandleScope scope(Isolate());
  Eval("globalThis.starts = 0");
  // The counter goes up before the throw, so each run leaves a trace even though it fails.
  auto script = NodeJSScript::compiledScriptFromSource("starts++; throw new Error('run failed')", "run.js", {}, nullptr);
  ASSERT_TRUE(script);
  NodeJSError error;
  EXPECT_TRUE(script->run(&error).IsEmpty());
  EXPECT_TRUE(error.localizedDescription().startsWith("Error: run failed")) << error.description().toStdString();
  EXPECT_EQ(error.userInfo().value("filename"), QVariant(QStringLiteral("run.js")));
  // The whole source is on one line, and lines are counted from 1.
  EXPECT_EQ(error.userInfo().value("lineno"), QVariant(1));
  EXPECT_TRUE(script->run(nullptr).IsEmpty());
  // Both runs began at the first statement, so a failed run neither disables the script nor
  // resumes after the throw.
  EXPECT_TRUE(Holds(Eval("starts"), "v === 2"));
}

// A var statement has no completion value, and the engine reports that as undefined. The handle is
// filled, which keeps this apart from the empty handle of a failed run.
TEST(Script, NoCompletionValueIsUndefinedNotAFailure) {
  v8::HandleScope scope(Isolate());
  auto script = NodeJSScript::compiledScriptFromSource("var declaredOnly = 1;");
  ASSERT_TRUE(script);
  NodeJSError error;
  v8::Local<v8::Value> result = script->run(&error);
  ASSERT_FALSE(result.IsEmpty());
  EXPECT_TRUE(result->IsUndefined());
  EXPECT_TRUE(error.isNull());
}

TEST(Script, RunsInTheContextItWasCompiledIn) {
  v8::HandleScope scope(Isolate());
  v8::Local<v8::Context> other = v8::Context::New(Isolate());
  // The first statement counts runs on the global of the context that executes it; the second is
  // the completion value and shows that this is that same global.
  auto script = NodeJSScript::compiledScriptFromSource("globalThis.count = (globalThis.count || 0) + 1;"
                                                       "this === globalThis",
                                                       {}, other, nullptr);
  ASSERT_TRUE(script);
  EXPECT_TRUE(script->run()->IsTrue());
  EXPECT_TRUE(script->run()->IsTrue());
  // The main context must not have received the variable; typeof avoids the error for an
  // undeclared name.
  EXPECT_TRUE(Holds(Eval("typeof count"), "v === 'undefined'"));
  // Read through the other context's global object, because Eval looks in the main one. The value
  // 2 shows that both runs worked on the same global: 0 + 1, then 1 + 1.
  v8::Local<v8::Value> count =
      other->Global()->Get(other, v8::String::NewFromUtf8Literal(Isolate(), "count")).ToLocalChecked();
  EXPECT_TRUE(count->StrictEquals(v8::Integer::New(Isolate(), 2)));
}

TEST(Script, TicksQueuedByARunRunWhenItReturns) {
  v8::HandleScope scope(Isolate());
  auto script = NodeJSScript::compiledScriptFromSource(
      "globalThis.order = ['run']; process.nextTick(() => order.push('tick'))");
  ASSERT_TRUE(script);
  // The tick can't run until the script has left the stack, so 'run' comes first and 'tick'
  // follows as run returns.
  script->run();
  EXPECT_TRUE(Holds(Eval("order"), "JSON.stringify(v) === '[\"run\",\"tick\"]'"));
}

TEST(Script, DescriptionIsTheScriptIdentifierOrNull) {
  v8::HandleScope scope(Isolate());
  v8::Local<v8::Script> compiled = NodeJS::compile("1");
  ASSERT_FALSE(compiled.IsEmpty());
  auto script = NodeJSScript::scriptWithScript(compiled);
  // The identifier belongs to the unbound script, the part of a compiled script that isn't tied to
  // a context.
  EXPECT_EQ(script->description(), QString::number(compiled->GetUnboundScript()->GetId()));
  EXPECT_TRUE(script->script() == compiled);

  // An empty handle is accepted, and the object then describes itself as null.
  auto none = NodeJSScript::scriptWithScript({});
  EXPECT_EQ(none->description(), QStringLiteral("<null>"));
  EXPECT_TRUE(none->script().IsEmpty());
}

// Unlike a function wrapper without a function, whose call stops the process, running an empty
// script object is an ordinary failure with a record, and with a null error parameter just an
// empty handle.
TEST(Script, AnObjectWithoutAScriptRunsNothingAndSaysSo) {
  v8::HandleScope scope(Isolate());
  const auto none = NodeJSScript::scriptWithScript({});
  NodeJSError error;
  EXPECT_TRUE(none->run(&error).IsEmpty());
  EXPECT_EQ(error.localizedDescription(), QStringLiteral("no script"));
  EXPECT_TRUE(none->run(nullptr).IsEmpty());
}

TEST(Script, FactoriesMakeTheClassAskedFor) {
  v8::HandleScope scope(Isolate());
  std::shared_ptr<ScriptSubclass> compiled = NodeJSScript::compiledScriptFromSource<ScriptSubclass>("40 + 2");
  ASSERT_TRUE(compiled);
  EXPECT_TRUE(Holds(compiled->run(), "v === 42"));
  // Wraps the script that is already compiled instead of compiling again, so both objects refer to
  // the same one.
  std::shared_ptr<ScriptSubclass> held = NodeJSScript::scriptWithScript<ScriptSubclass>(compiled->script());
  EXPECT_TRUE(held->script() == compiled->script());
  // A failed compilation gives a null pointer for a subclass too, never an object without a
  // script.
  EXPECT_FALSE(NodeJSScript::compiledScriptFromSource<ScriptSubclass>("(", nullptr));
  // Without a type the factories make the base class, whichever class names them.
  std::shared_ptr<NodeJSScript> plain = ScriptSubclass::compiledScriptFromSource("1");
  ASSERT_TRUE(plain);
  // The cast gives null because the object really is a plain NodeJSScript; the static type of the
  // pointer alone wouldn't prove that.
  EXPECT_EQ(dynamic_cast<ScriptSubclass*>(plain.get()), nullptr);
}

}  // namespace
