// NodeJSScript: a script compiled once, kept beyond any handle scope and run
// any number of times.
//
// The object owns one v8::Global to its script and lets go of it when it is
// destroyed. A script is bound to the context it was compiled in (the main
// context, or the one given to the compiling factory); every run enters that
// context, so that the script's top-level `this` is that context's global
// too. (The object also remembers that context; the script alone keeps it
// alive already.)
//
// Everything here runs on the main thread, inside a script context, with a
// handle scope open in the caller.
#pragma once

#include <v8.h>

#include <QDebug>
#include <QString>

#include <memory>
#include <type_traits>

#include "halvorn/Assert.h"
#include "halvorn/Export.h"
#include "halvorn/NodeJSError.h"

namespace halvorn {

class HALVORN_EXPORT NodeJSScript {
 protected:
  // What only the factories can make: an object exists only as a factory made
  // it. A subclass takes the key in its constructor and hands it on (or writes
  // `using NodeJSScript::NodeJSScript;`).
  class ConstructionKey {
    ConstructionKey() {}
    friend class NodeJSScript;
  };

 public:
  // --- Factories. Each makes an object of type T (NodeJSScript or a class
  // derived from it, constructible from a ConstructionKey).

  // Compiles through NodeJS::compile with these arguments unchanged: null on
  // failure, with the facade's record in `error` when given (and the facade's
  // rule for failures the engine cannot continue after).
  template <typename T = NodeJSScript>
  static std::shared_ptr<T> compiledScriptFromSource(const QString& source, const QString& origin,
                                                     v8::Local<v8::Context> context, NodeJSError* error);
  // No origin, no extra context.
  template <typename T = NodeJSScript>
  static std::shared_ptr<T> compiledScriptFromSource(const QString& source, NodeJSError* error);
  // No origin, no extra context; a compile failure is also logged, as
  // "halvorn::NodeJSScript::compiledScriptFromSource(const QString&) <record>".
  template <typename T = NodeJSScript>
  static std::shared_ptr<T> compiledScriptFromSource(const QString& source);

  // Holds `script` (an empty handle gives an object without a script), taken
  // to be bound to the current context; called inside one (asserted).
  template <typename T = NodeJSScript>
  static std::shared_ptr<T> scriptWithScript(v8::Local<v8::Script> script);

  explicit NodeJSScript(ConstructionKey) {}
  virtual ~NodeJSScript() = default;
  NodeJSScript(const NodeJSScript&) = delete;
  NodeJSScript& operator=(const NodeJSScript&) = delete;

  // Runs the whole script again, side effects included, in its own context,
  // inside a script entry (node's ticks and promise jobs run when the outermost
  // one returns). Returns its completion value (undefined, not empty, when the
  // last statement yields none). On failure: an empty handle and, through
  // `error`, the record of the exception. Never ends the process, and nothing
  // it throws reaches script frames below the caller. An object without a
  // script runs nothing and fails with "no script".
  v8::Local<v8::Value> run(NodeJSError* error = nullptr) const;

  // The script, a new handle in the caller's scope; empty when the object
  // holds none.
  v8::Local<v8::Script> script() const;

  // The engine's identifier of the script as decimal text, or "<null>" when the
  // object holds none.
  QString description() const;

 private:
  enum class LogFailure : bool { No, Yes };

  // The compiling factories' work: the script, or an empty handle on failure.
  static v8::Local<v8::Script> Compile(const QString& source, const QString& origin, v8::Local<v8::Context> context,
                                       NodeJSError* error, LogFailure log);
  // Ends the process with a message naming `function` when called off the
  // main thread (the factories' inline parts open handle scopes first).
  static void RequireMainThread(const char* function);
  template <typename T>
  static std::shared_ptr<T> Make(v8::Local<v8::Script> script, v8::Local<v8::Context> context);
  // Binds to `context`, or to the main context when it is empty.
  void hold(v8::Local<v8::Script> script, v8::Local<v8::Context> context);

  v8::Global<v8::Script> script_;
  v8::Global<v8::Context> context_;
};

template <typename T>
std::shared_ptr<T> NodeJSScript::Make(v8::Local<v8::Script> script, v8::Local<v8::Context> context) {
  static_assert(std::is_base_of_v<NodeJSScript, T>, "a factory makes a NodeJSScript");
  auto object = std::make_shared<T>(ConstructionKey());
  static_cast<NodeJSScript&>(*object).hold(script, context);
  return object;
}

template <typename T>
std::shared_ptr<T> NodeJSScript::compiledScriptFromSource(const QString& source, const QString& origin,
                                                          v8::Local<v8::Context> context, NodeJSError* error) {
  RequireMainThread("NodeJSScript::compiledScriptFromSource");
  v8::HandleScope scope(v8::Isolate::GetCurrent());
  v8::Local<v8::Script> script = Compile(source, origin, context, error, LogFailure::No);
  if (script.IsEmpty()) return nullptr;
  return Make<T>(script, context);
}

template <typename T>
std::shared_ptr<T> NodeJSScript::compiledScriptFromSource(const QString& source, NodeJSError* error) {
  return compiledScriptFromSource<T>(source, QString(), v8::Local<v8::Context>(), error);
}

template <typename T>
std::shared_ptr<T> NodeJSScript::compiledScriptFromSource(const QString& source) {
  RequireMainThread("NodeJSScript::compiledScriptFromSource");
  v8::HandleScope scope(v8::Isolate::GetCurrent());
  v8::Local<v8::Script> script = Compile(source, QString(), v8::Local<v8::Context>(), nullptr, LogFailure::Yes);
  if (script.IsEmpty()) return nullptr;
  return Make<T>(script, v8::Local<v8::Context>());
}

template <typename T>
std::shared_ptr<T> NodeJSScript::scriptWithScript(v8::Local<v8::Script> script) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  HALVORN_ASSERT(!context.IsEmpty());
  return Make<T>(script, context);
}

// A QVariant holding a std::shared_ptr<NodeJSScript> converts to script as the
// text of its description, like any value without a rule of its own.
HALVORN_EXPORT QDebug operator<<(QDebug stream, const std::shared_ptr<NodeJSScript>& script);

}  // namespace halvorn
