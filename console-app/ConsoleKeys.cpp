#include "ConsoleKeys.h"

#include <v8.h>

#include <QCoreApplication>
#include <QKeyEvent>

#include "ConsoleTextView.h"
#include "HistoryStore.h"
#include "HistoryWalk.h"
#include "halvorn/NodeJSFunction.h"
#include "halvorn/NodeJSScript.h"
#include "halvorn/NodeJSWatchdog.h"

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

bool IsModifierAlone(int key) {
  switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
      return true;
    default:
      return false;
  }
}

}  // namespace

ConsoleKeys::ConsoleKeys(ConsoleTextView* view, HistoryStore* history, HistoryWalk* walk,
                         std::function<void()> heldChanged)
    : QObject(view), view_(view), history_(history), walk_(walk), heldChanged_(std::move(heldChanged)) {
  view_->installEventFilter(this);
}

void ConsoleKeys::holdWhile(std::function<bool()> holding, std::function<void()> stop) {
  holding_ = std::move(holding);
  stop_ = std::move(stop);
}

void ConsoleKeys::arrowUp(QKeyEvent* event) {
  walk_->older(history_->entries());
  EmitUpKey(ConsoleTextView::virtualKeyCode(event));
}

void ConsoleKeys::arrowDown(QKeyEvent*) {
  walk_->newer(history_->entries());
  EmitDownKey();
}

bool ConsoleKeys::eventFilter(QObject* watched, QEvent* event) {
  if (watched != view_) return QObject::eventFilter(watched, event);
  if (event->type() == QEvent::ShortcutOverride) {
    // Ctrl+E is also the text views' end of line: the Console menu's
    // shortcut (Edit Multi-line Entry) comes first.
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_E && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
      event->ignore();
      return true;
    }
    return false;
  }
  if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
  const bool busy = NodeJSWatchdog::isScriptBusy();
  if (!busy && !(holding_ && holding_())) return QObject::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->matches(QKeySequence::Copy)) {
    // With a selection, Copy as always; without one, Ctrl+C interrupts.
    if (view_->textCursor().hasSelection()) return false;
    if (busy) {
      NodeJSWatchdog::interruptScript();
    } else if (stop_) {
      stop_();
    }
    return true;
  }
  if (IsModifierAlone(key->key())) return true;
  held_.push_back(std::unique_ptr<QKeyEvent>(static_cast<QKeyEvent*>(key->clone())));
  if (heldChanged_) heldChanged_();
  return true;
}

void ConsoleKeys::replayHeld() {
  // A key replayed here may start a busy script of its own: keys held then
  // were typed later, and wait for their own turn.
  std::vector<std::unique_ptr<QKeyEvent>> keys = std::move(held_);
  held_.clear();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (NodeJSWatchdog::isScriptBusy() || (holding_ && holding_())) {
      for (size_t j = i; j < keys.size(); ++j) held_.push_back(std::move(keys[j]));
      return;
    }
    QCoreApplication::sendEvent(view_, keys[i].get());
  }
}
