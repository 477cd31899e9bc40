// The arrow keys: walking the stored history (HistoryWalk), and announcing
// both arrows to the script as process.emit('keyPress', code). Escape and Tab
// do nothing.
#include <v8.h>

#include <QKeyEvent>

#include <memory>

#include "AppDelegate.h"
#include "ConsoleTextView.h"
#include "halvorn/NodeJSFunction.h"
#include "halvorn/NodeJSScript.h"

using namespace halvorn;

namespace {

// The key-event caches below are made at the first press that succeeds in
// making them, and kept. Their holders are never destroyed: releasing an
// engine handle after the runtime is gone at exit would crash.

void EmitUpKey(unsigned short keyCode) {
  static std::shared_ptr<NodeJSFunction>& func = *new std::shared_ptr<NodeJSFunction>;
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  if (!func) {
    func = NodeJSFunction::functionFromString(
        QStringLiteral("function emitKeyCode(keyCode){ process.emit('keyPress', keyCode) }"), nullptr);
  }
  if (!func) return;
  v8::Local<v8::Value> argument = v8::Integer::New(isolate, keyCode);
  func->callWithV8Arguments(&argument, 1, nullptr);
}

void EmitDownKey() {
  static std::shared_ptr<NodeJSScript>& emitScript = *new std::shared_ptr<NodeJSScript>;
  v8::HandleScope scope(v8::Isolate::GetCurrent());
  if (!emitScript) emitScript = NodeJSScript::compiledScriptFromSource(QStringLiteral("process.emit('keyPress', 125)"));
  if (emitScript) emitScript->run(nullptr);
}

}  // namespace

void AppDelegate::consoleTextViewArrowUpKeyEvent(QKeyEvent* event) {
  historyWalk_.older(storedInputHistory());
  EmitUpKey(ConsoleTextView::virtualKeyCode(event));
}

void AppDelegate::consoleTextViewArrowDownKeyEvent(QKeyEvent*) {
  historyWalk_.newer(storedInputHistory());
  EmitDownKey();
}

void AppDelegate::consoleTextViewEscKeyEvent(QKeyEvent*) {}

void AppDelegate::consoleTextViewTabKeyEvent(QKeyEvent*) {}
