// The console's helpers in script (console-support.js, which main.js hands
// over as process[Symbol.for('ostrelle.console')]): top-level await in typed
// lines, settling their promises, `_`, and the names for completion.
//
// Every call needs the main context and a handle scope of the caller's; all
// on the main thread. When the helpers are missing (main.js replaced, or run
// before main.js), each call answers as if there were nothing to do.
#pragma once

#include <v8.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <unordered_map>

namespace halvorn {
class NodeJSFunction;
}

class ConsoleScript {
 public:
  // Looks the helpers up on each use until it finds them. The owner keeps
  // it for the rest of the process: its engine handles must not be released
  // after the runtime has gone.
  ConsoleScript() = default;
  ConsoleScript(const ConsoleScript&) = delete;
  ConsoleScript& operator=(const ConsoleScript&) = delete;

  // `source` with its top-level awaits inside an async function whose result
  // is { value } (declarations stay the console's), or a null string when it
  // has none or does not parse.
  QString rewriteTopLevelAwait(const QString& source);

  // Called with the outcome of a rewritten line once its promise settles: the
  // line's result (undefined when it has none), or a text for the rejection.
  using Settled = std::function<void(bool fulfilled, v8::Local<v8::Value> valueOrText)>;
  void whenSettled(v8::Local<v8::Value> promise, Settled settled);
  // Promises that settle from now on call nothing (the callbacks' owner goes).
  void forgetSettlements() { settlements_.clear(); }

  // Makes `value` what `_` holds, unless a line assigned `_` itself; answers
  // true the one time that is noticed.
  bool setLastResult(v8::Local<v8::Value> value);

  struct Completions {
    bool valid = false;  // false: nothing to complete here
    QString prefix;      // the part of the identifier already typed
    QStringList names;   // sorted, each beginning with prefix
  };
  // The names that can continue the bare identifier or dotted path at the end
  // of `lineBeforeCaret`, looked up without running a getter or any call.
  Completions complete(const QString& lineBeforeCaret);

 private:
  // The helper `name`, a function, or empty.
  v8::Local<v8::Function> helper(const char* name);
  v8::Local<v8::Value> call(const char* name, std::initializer_list<v8::Local<v8::Value>> arguments);

  v8::Global<v8::Object> helpers_;
  std::shared_ptr<halvorn::NodeJSFunction> report_;
  int nextSettlement_ = 0;
  std::unordered_map<int, Settled> settlements_;
};
