// The arrow keys: walking the stored history, and announcing both arrows to
// the script as process.emit('keyPress', code). Escape and Tab do nothing.
//
// Browsing: historyCursor_ is 0 while the line the user types is shown, k
// while the k-th newest entry is (1 = newest). The line shown when a walk
// began is kept in uncommitedHistoryEntry_ for as long as the walk lasts,
// also when that line was empty.
#include <v8.h>

#include <QKeyEvent>

#include <memory>

#include "AppDelegate.h"
#include "ConsoleTextView.h"
#include "InputText.h"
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

QTextDocumentFragment AppDelegate::replaceInputLineFromHistory(const QStringList& history) {
  const qsizetype index = history.size() - static_cast<qsizetype>(historyCursor_);
  if (index < 0 || index >= history.size()) return {};
  // Entries written by other means may hold line breaks; the input line is
  // the console's last line, so they are shown on one.
  return replaceInputLineWithString(input_text::OnOneLine(history.at(index)));
}

void AppDelegate::consoleTextViewArrowUpKeyEvent(QKeyEvent* event) {
  const QStringList history = storedInputHistory();
  const auto count = static_cast<quint64>(history.size());
  if (count >= historyCursor_ + 1) {
    const bool walkBegins = historyCursor_ == 0;
    ++historyCursor_;
    const QTextDocumentFragment shown = replaceInputLineFromHistory(history);
    if (walkBegins) uncommitedHistoryEntry_ = shown;
  } else if (count == 0 && historyCursor_ > 0) {
    // The list was emptied elsewhere during the walk.
    endHistoryWalk();
  } else {
    // At the oldest entry (or beyond it, when the list shrank elsewhere): what
    // is shown stays.
    historyCursor_ = count;
  }
  EmitUpKey(ConsoleTextView::virtualKeyCode(event));
}

void AppDelegate::consoleTextViewArrowDownKeyEvent(QKeyEvent*) {
  const QStringList history = storedInputHistory();
  const auto count = static_cast<quint64>(history.size());
  // When the list shrank elsewhere, one step down from beyond its oldest
  // entry shows that entry.
  if (historyCursor_ > count + 1) historyCursor_ = count + 1;
  if (count > 0 && historyCursor_ > 1) {
    --historyCursor_;
    replaceInputLineFromHistory(history);
  } else if (historyCursor_ >= 1) {
    endHistoryWalk();
  }
  EmitDownKey();
}

void AppDelegate::endHistoryWalk() {
  replaceInputLineWithAttributedString(uncommitedHistoryEntry_);
  uncommitedHistoryEntry_ = QTextDocumentFragment();
  historyCursor_ = 0;
}

void AppDelegate::consoleTextViewEscKeyEvent(QKeyEvent*) {}

void AppDelegate::consoleTextViewTabKeyEvent(QKeyEvent*) {}
