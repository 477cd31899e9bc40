// The console pane's input line: locating and replacing it, the rules by which
// user edits and selections are allowed, and evaluating what was entered.
#include <v8.h>

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTimer>

#include <algorithm>

#include "AppDelegate.h"
#include "ConsoleScript.h"
#include "ConsoleText.h"
#include "ConsoleTextView.h"
#include "InputText.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSFunction.h"
#include "halvorn/NodeJSWatchdog.h"

using namespace halvorn;

namespace {

bool ContainsLineBreak(const QString& text) { return std::any_of(text.begin(), text.end(), IsLineBreakCharacter); }

void LookUpInspectFunction(v8::Isolate* isolate) {
  v8::HandleScope scope(isolate);
  v8::Local<v8::Value> inspect = NodeJS::eval(QStringLiteral("require('util').inspect"));
  // A script may have replaced it with something else: then there is none.
  if (!inspect.IsEmpty() && inspect->IsFunction()) kInspectFunction.Reset(isolate, inspect.As<v8::Function>());
}

// `value` as util.inspect shows it, or why it cannot be shown.
bool Inspect(v8::Isolate* isolate, v8::Local<v8::Value> value, QString* shown) {
  if (kInspectFunction.IsEmpty()) {
    *shown = QStringLiteral("cannot show the result: util.inspect is not available");
    return false;
  }
  v8::HandleScope scope(isolate);
  NodeJSError error;
  auto inspect = NodeJSFunction::functionWithFunction(kInspectFunction.Get(isolate));
  v8::Local<v8::Value> text = inspect->callWithV8Arguments(&value, 1, &error);
  if (text.IsEmpty()) {
    *shown = QStringLiteral("cannot show the result: %1").arg(error.localizedDescription());
    return false;
  }
  v8::Local<v8::Context> context = NodeJS::mainContext();
  v8::Context::Scope enter(context);
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::String> string;
  if (!text->ToString(context).ToLocal(&string)) {
    *shown = QStringLiteral("cannot show the result: %1")
                 .arg(NodeJSError::errorFromV8TryCatch(tryCatch).localizedDescription());
    return false;
  }
  const v8::String::Utf8Value utf8(isolate, string);
  *shown = QString::fromUtf8(*utf8, utf8.length());
  return true;
}

}  // namespace

// --- The input line.

int AppDelegate::inputStart() const {
  // Never past the end, whatever the last line holds.
  return std::min(rangeOfCurrentInputLinePrefix().end(), textView_->textLength());
}

TextRange AppDelegate::rangeOfCurrentInputLinePrefix() const {
  const int lastBreak = LastLineBreakPosition(*textView_->document());
  return {lastBreak + 1, static_cast<int>(kLinePrefixFormat.size())};
}

QTextDocumentFragment AppDelegate::currentInputLineSettingRange(TextRange* range) const {
  const int start = inputStart();
  const TextRange line{start, textView_->textLength() - start};
  if (range) *range = line;
  return CursorOver(textView_->document(), line).selection();
}

QTextDocumentFragment AppDelegate::replaceInputLineWithAttributedString(const QTextDocumentFragment& line) {
  TextRange range;
  QTextDocumentFragment old = currentInputLineSettingRange(&range);
  QTextCursor cursor = CursorOver(textView_->document(), range);
  cursor.removeSelectedText();
  if (!line.isEmpty()) cursor.insertFragment(line);
  ScrollToEndOfDocument(outputScrollView_);
  textView_->ensureCursorVisible();
  return old;
}

QTextDocumentFragment AppDelegate::replaceInputLineWithString(const QString& line) {
  TextRange range;
  QTextDocumentFragment old = currentInputLineSettingRange(&range);
  QTextCursor cursor = CursorOver(textView_->document(), range);
  InsertConsoleText(cursor, line, &styles_.input());
  ScrollToEndOfDocument(outputScrollView_);
  textView_->ensureCursorVisible();
  return old;
}

// --- Edit and selection rules.

bool AppDelegate::textViewShouldChangeTextInRange(ConsoleTextView*, TextRange range, const QString& replacement) {
  // Keys typed while script runs are held (AppDelegateBusy.cpp); what else
  // would change the text then is refused, visibly.
  if (NodeJSWatchdog::isScriptBusy()) {
    appendOutput(QStringLiteral("Not entered while a script runs: try again when it has ended\n"), styles_.meta());
    return false;
  }
  // Everything up to and including the last line break is the record.
  const int lastBreak = LastLineBreakPosition(*textView_->document());
  if (lastBreak >= 0 && range.location <= lastBreak) return false;
  const int start = inputStart();
  const bool breaksLine = ContainsLineBreak(replacement);

  if (range.length > 0) {
    if (range.location >= start) {
      if (!breaksLine) return true;
      enterLines(range, replacement);
      return false;
    }
    // From the prompt into the input: only the input part goes.
    if (range.end() > start) CursorOver(textView_->document(), {start, range.end() - start}).removeSelectedText();
    return false;
  }
  // Text dropped or composed into the prompt would shift the prompt into the
  // input line.
  if (!breaksLine) return range.location >= start;
  enterLines(range, replacement);
  return false;
}

void AppDelegate::enterLines(TextRange range, const QString& replacement) {
  const input_text::Split split = input_text::SplitAtLastLineBreak(replacement);
  if (split.head.isEmpty()) {
    // Return: the whole input line as shown, whatever part of it is selected.
    TextRange line;
    currentInputLineSettingRange(&line);
    const QString entry = textView_->plainText(line);
    appendLine(QString(), styles_.input());
    eval(entry);
    appendFragment(linePrefix());
  } else {
    // Complete lines pasted over a selection replace it; each pasted line is
    // echoed at the end of the record and evaluated on its own.
    if (range.length > 0) CursorOver(textView_->document(), range).removeSelectedText();
    for (const QString& line : input_text::Lines(split.head)) {
      appendLine(line, styles_.input());
      eval(line);
      appendFragment(linePrefix());
    }
  }
  // What follows the last line break is the new input line, not evaluated.
  if (!split.tail.isEmpty()) appendText(split.tail, styles_.input());

  QTimer::singleShot(10, textView_, [this] { ScrollToEndOfDocument(scrollView_); });
  textView_->setSelectedRange({textView_->textLength(), 0});
}

// --- Evaluation.

void AppDelegate::eval(const QString& text, bool wrapped) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  if (kInspectFunction.IsEmpty()) LookUpInspectFunction(isolate);

  const QString entry = input_text::Trimmed(text);
  if (entry.isEmpty()) return;
  if (entry.size() <= input_text::kLongestHistoryEntry) {
    appendToInputHistory(entry);
  } else {
    appendOutput(QStringLiteral("Not kept in the history: an entry of %1 characters (at most %2 are kept)\n")
                     .arg(entry.size())
                     .arg(input_text::kLongestHistoryEntry),
                 styles_.meta());
  }
  historyWalk_.forget();

  v8::HandleScope scope(isolate);
  NodeJSError error;
  const QString source = wrapped ? input_text::SourceForEvaluation(entry) : entry;
  // A line that awaits at its top level runs as an async function.
  const QString awaiting =
      entry.contains(QLatin1String("await")) ? ConsoleScript::shared().rewriteTopLevelAwait(source) : QString();
  // While it runs, a busy line above is the console's (AppDelegateBusy.cpp).
  ++evaluating_;
  const unsigned long long interruptions = NodeJSWatchdog::interruptionCount();
  v8::Local<v8::Value> value = NodeJS::eval(awaiting.isNull() ? source : awaiting, QStringLiteral("<input>"), {}, &error);
  --evaluating_;
  // Interrupted in a promise job it queued, after its value came back.
  if (!value.IsEmpty() && NodeJSWatchdog::interruptionCount() != interruptions) {
    error = NodeJSError::nodeErrorWithLocalizedDescription(QString::fromLatin1(NodeJSWatchdog::kInterruptedDescription));
    value.Clear();
  }
  if (value.IsEmpty()) {
    halvorn::Log("eval: %s", qPrintable(error.description()));
    appendLine(error.localizedDescription(), styles_.error());
    return;
  }
  if (!awaiting.isNull()) {
    showWhenSettled(value);
    return;
  }
  if (value->IsUndefined()) return;
  if (showResult(value)) noteLastResult(value);
}

bool AppDelegate::inspect(v8::Local<v8::Value> value, QString* shown) {
  return Inspect(v8::Isolate::GetCurrent(), value, shown);
}
