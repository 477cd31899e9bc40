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

#include "halvorn/Export.h"
#include "halvorn/NodeJSError.h"

namespace halvorn {

class HALVORN_EXPORT NodeJSScript {
 public:
  // Compiles through NodeJS::compile with these arguments unchanged: null on
  // failure, with the facade's record in `error` when given (and the facade's
  // rule for failures the engine cannot continue after). Always a NodeJSScript,
  // whatever class the caller had in mind.
  static std::shared_ptr<NodeJSScript> compiledScriptFromSource(const QString& source, const QString& origin,
                                                                v8::Local<v8::Context> context, NodeJSError* error);
  // No origin, no extra context.
  static std::shared_ptr<NodeJSScript> compiledScriptFromSource(const QString& source, NodeJSError* error);
  // No origin, no extra context; a compile failure is also logged, as
  // "<this signature> <record>".
  static std::shared_ptr<NodeJSScript> compiledScriptFromSource(const QString& source);

  // Holds `script` (an empty handle gives an object without a script), taken
  // to be bound to the current context.
  static std::shared_ptr<NodeJSScript> scriptWithScript(v8::Local<v8::Script> script);

  // An object without a script.
  NodeJSScript() = default;
  virtual ~NodeJSScript() = default;
  NodeJSScript(const NodeJSScript&) = delete;
  NodeJSScript& operator=(const NodeJSScript&) = delete;

  // Holds `script` from now on, in place of any script held before; it is
  // taken to be bound to the current context.
  void initWithScript(v8::Local<v8::Script> script);

  // Runs the whole script again, side effects included, in its own context,
  // inside a script entry (node's ticks and promise jobs run when the outermost
  // one returns). Returns its completion value (undefined, not empty, when the
  // last statement yields none). On failure: an empty handle and, through
  // `error`, the record of the exception. Never ends the process, and nothing
  // it throws reaches script frames below the caller. An object without a
  // script runs nothing and fails with "no script".
  v8::Local<v8::Value> run(NodeJSError* error = nullptr);

  // The held handle itself. It stays this object's: do not reset it, and do not
  // keep the address beyond the object's life.
  const v8::Global<v8::Script>* script() const { return &script_; }

  // The engine's identifier of the script as decimal text, or "<null>" when the
  // object holds none.
  QString description() const;

 private:
  void hold(v8::Local<v8::Script> script, v8::Local<v8::Context> context);

  v8::Global<v8::Script> script_;
  v8::Global<v8::Context> context_;
};

// A QVariant holding a std::shared_ptr<NodeJSScript> converts to script as the
// text of its description, like any value without a rule of its own.
HALVORN_EXPORT QDebug operator<<(QDebug stream, const std::shared_ptr<NodeJSScript>& script);

}  // namespace halvorn
