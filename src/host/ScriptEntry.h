// Entry from native code into script.
#pragma once

#include <v8.h>

#include <memory>

namespace node {
class CallbackScope;
}

namespace halvorn::host {

// Open around every call from native code into script (evaluation, a compiled
// script's run, a function object's call). At the outermost level it opens a
// node::CallbackScope, so that ticks and promise jobs the script queued run
// when it closes, as they do after node's own callbacks; nested inside script
// (script → native → script) it does nothing, and only the outermost closes
// drain. Keep your own v8::TryCatch inside it: the callback scope treats an
// exception that reaches it as uncaught.
class ScriptEntryScope {
 public:
  explicit ScriptEntryScope(v8::Isolate* isolate);
  ~ScriptEntryScope();
  ScriptEntryScope(const ScriptEntryScope&) = delete;
  ScriptEntryScope& operator=(const ScriptEntryScope&) = delete;

 private:
  std::unique_ptr<node::CallbackScope> scope_;
};

}  // namespace halvorn::host
