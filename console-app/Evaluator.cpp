/*
 * Runs an entry as JavaScript and writes its outcome into the console's text. eval() trims and
 * records the entry, runs it, and then appends an error line, appends a result line or, for a
 * rewritten await entry, leaves a callback that inserts the outcome later at a remembered place.
 * Both result paths meet in showResult(), which tries the coloured inspection and falls back to
 * the plain one; only a value shown as a result goes on to noteLastResult(). recordAhead() must
 * come before the eval() calls it covers, in their order, because they consume its queue from the
 * front.
 */
#include "Evaluator.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QVector>

#include <memory>

#include "ColouredResult.h"
#include "ConsoleScript.h"
#include "ConsoleStyles.h"
#include "ConsoleText.h"
#include "HistoryStore.h"
#include "HistoryWalk.h"
#include "InputLine.h"
#include "InputText.h"
#include "OutputPane.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSFunction.h"
#include "halvorn/NodeJSWatchdog.h"

using namespace halvorn;

Evaluator::Evaluator(InputLine* line, ConsoleScript* script, HistoryStore* history, HistoryWalk* walk,
                     const ConsoleStyles* styles, OutputPane* output)
    : line_(line), script_(script), history_(history), walk_(walk), styles_(styles), output_(output) {}

void Evaluator::lookUpInspectFunction() {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Value> inspect = NodeJS::eval(QStringLiteral("require('util').inspect"));
  // A script may have replaced it with something else: then there is none.
  if (!inspect.IsEmpty() && inspect->IsFunction()) inspect_.Reset(isolate, inspect.As<v8::Function>());
}

bool Evaluator::Recordable(const QString& entry) { return entry.size() <= input_text::kLongestHistoryEntry; }

void Evaluator::record(const QString& entry) {
  if (Recordable(entry)) {
    history_->record(entry);
  } else if (output_) {
    output_->notify(QStringLiteral("Not kept in the history: an entry of %1 characters (at most %2 are kept)\n")
                        .arg(entry.size())
                        .arg(input_text::kLongestHistoryEntry));
  }
}

void Evaluator::recordAhead(const QStringList& texts) {
  // Entries left over from an earlier batch must go, or the front of the queue would not match the
  // new batch and its entries would be recorded twice.
  recordedAhead_.clear();
  QStringList entries;
  for (const QString& text : texts) {
    const QString entry = input_text::Trimmed(text);
    // One too long to keep is left to eval(), which says so.
    if (entry.isEmpty() || !Recordable(entry)) continue;
    entries.append(entry);
    recordedAhead_.push_back(entry);
  }
  history_->recordAll(entries);
}

void Evaluator::eval(const QString& text, bool wrapped) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  // Looked up before the entry runs, so that the entry cannot replace the function first; tried
  // again at each call until it is found.
  if (inspect_.IsEmpty()) lookUpInspectFunction();

  const QString entry = input_text::Trimmed(text);
  if (entry.isEmpty()) return;
  // Only the front is compared. After recordAhead of "a", a blank and "b" the queue holds a, b:
  // eval of "a" pops it, the blank has returned above, and "b" pops the last. An entry that does
  // not match is recorded as usual and leaves the queue alone.
  if (!recordedAhead_.empty() && recordedAhead_.front() == entry) {
    recordedAhead_.pop_front();
  } else {
    // Recorded before it runs, so an entry that fails or is interrupted is in the history too.
    record(entry);
  }
  walk_->forget();

  v8::HandleScope scope(isolate);
  NodeJSError error;
  const QString source = wrapped ? input_text::SourceForEvaluation(entry) : entry;
  // A line that awaits at its top level runs as an async function.
  const QString awaiting =
      entry.contains(QLatin1String("await")) ? script_->rewriteTopLevelAwait(source) : QString();
  // A count rather than a flag, so that an inner eval() returning does not clear the mark of an
  // outer one.
  ++evaluating_;
  // Read before the run: a different count afterwards means an interruption during it, even though
  // a value came back.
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
    line_->appendLine(error.localizedDescription(), styles_->error());
    return;
  }
  if (!awaiting.isNull()) {
    showWhenSettled(value);
    return;
  }
  if (value->IsUndefined()) return;
  if (showResult(value)) noteLastResult(value);
}

bool Evaluator::inspect(v8::Local<v8::Value> value, QString* shown) {
  if (inspect_.IsEmpty()) {
    *shown = QStringLiteral("cannot show the result: util.inspect is not available");
    return false;
  }
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  NodeJSError error;
  auto inspect = NodeJSFunction::functionWithFunction(inspect_.Get(isolate));
  v8::Local<v8::Value> text = inspect->callWithV8Arguments(&value, 1, &error);
  if (text.IsEmpty()) {
    *shown = QStringLiteral("cannot show the result: %1").arg(error.localizedDescription());
    return false;
  }
  v8::Local<v8::Context> context = NodeJS::mainContext();
  v8::Context::Scope enter(context);
  // The conversion can run script code and throw; the exception is caught here and becomes the
  // reason shown.
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::String> string;
  if (!text->ToString(context).ToLocal(&string)) {
    *shown = QStringLiteral("cannot show the result: %1")
                 .arg(NodeJSError::errorFromV8TryCatch(tryCatch).localizedDescription());
    return false;
  }
  // The length is passed on below, so a NUL character in the text does not cut it short.
  const v8::String::Utf8Value utf8(isolate, string);
  *shown = QString::fromUtf8(*utf8, utf8.length());
  return true;
}

// `value` through util.inspect with colours; false when that fails.
bool Evaluator::inspectInColour(v8::Local<v8::Value> value, QString* shown) {
  if (inspect_.IsEmpty()) return false;
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = NodeJS::mainContext();
  v8::Local<v8::Object> options = v8::Object::New(isolate);
  if (!options->Set(context, v8::String::NewFromUtf8Literal(isolate, "colors"), v8::True(isolate)).FromMaybe(false)) {
    return false;
  }
  v8::Local<v8::Value> arguments[] = {value, options};
  auto inspect = NodeJSFunction::functionWithFunction(inspect_.Get(isolate));
  // No error is asked for: on false, showResult() calls inspect(), which finds the reason itself.
  // `shown` is written only on success.
  v8::Local<v8::Value> text = inspect->callWithV8Arguments(arguments, 2, nullptr);
  if (text.IsEmpty() || !text->IsString()) return false;
  const v8::String::Value utf16(isolate, text);
  *shown = QString(reinterpret_cast<const QChar*>(*utf16), utf16.length());
  return true;
}

void Evaluator::showWhenSettled(v8::Local<v8::Value> promise) {
  ConsoleTextView* view = line_->view();
  // Right after the line's echo: the end of the text now, before the prompt
  // that follows. The cursor stays before what is inserted at it.
  auto place = std::make_shared<QTextCursor>(view->document());
  // Qt moves this cursor along with changes to the document, so it still marks the place when the
  // promise settles, however much text has been added or removed before it. The callback holds
  // `this` and the view as plain pointers, so both must still exist then.
  place->movePosition(QTextCursor::End);
  place->setKeepPositionOnInsert(true);
  script_->whenSettled(promise, [this, view, place](bool fulfilled, v8::Local<v8::Value> outcome) {
    if (fulfilled && outcome->IsUndefined()) return;
    QScrollBar* bar = view->verticalScrollBar();
    // Read before the insertion, which can raise the maximum and make a view that was at the end
    // look as if it were not.
    const bool atEnd = bar->value() == bar->maximum();
    QTextCursor cursor(view->document());
    cursor.setPosition(place->position());
    // Never into the middle of a line (the record only loses whole lines).
    cursor.movePosition(QTextCursor::StartOfBlock);
    // A long line is split by soft breaks into several blocks; from its third block this steps
    // back twice, to the block where the line begins.
    while (IsContinuationBlock(cursor.block())) {
      cursor.movePosition(QTextCursor::PreviousBlock);
    }
    if (fulfilled) {
      if (showResult(outcome, &cursor)) noteLastResult(outcome);
    } else {
      const v8::String::Value text(v8::Isolate::GetCurrent(), outcome);
      const QString shown(reinterpret_cast<const QChar*>(*text), text.length());
      InsertConsoleText(cursor, shown, &styles_->error());
      // The cursor stood at the start of a line, so without this block end the text that followed
      // would run on behind the message.
      cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    }
    if (atEnd) bar->setValue(bar->maximum());
  });
}

bool Evaluator::showResult(v8::Local<v8::Value> value, QTextCursor* at) {
  QString shown;
  QVector<coloured_result::Run> runs;
  bool inspected = coloured_result::Enabled() && inspectInColour(value, &shown);
  if (inspected) {
    runs = coloured_result::Parse(shown, styles_->result());
  } else {
    // On failure inspect() has put the reason into `shown`, so the single run is either the result
    // or the explanation, and the style tells which.
    inspected = inspect(value, &shown);
    runs.append({shown, inspected ? styles_->result() : styles_->error()});
  }
  // One edit of the document for all the runs: the view lays the result out
  // once, not once per run (a result of 300,000 keys took 20 s).
  QTextCursor edit(line_->view()->document());
  // Edit blocks count for the whole document, so this one also covers insertions made through `at`
  // and by line_. Each path from here must reach endEditBlock(), or the view's update stays held
  // back.
  edit.beginEditBlock();
  if (at) {
    for (const coloured_result::Run& run : runs) InsertConsoleText(*at, run.text, &run.format);
    at->insertBlock(QTextBlockFormat(), QTextCharFormat());
  } else {
    for (const coloured_result::Run& run : runs) line_->appendText(run.text, run.format);
    line_->appendLine(QString(), styles_->result());
  }
  edit.endEditBlock();
  return inspected;
}

void Evaluator::noteLastResult(v8::Local<v8::Value> value) {
  // setLastResult() stands first in the condition so that the value is handed over even when there
  // is no output pane for the notice.
  if (script_->setLastResult(value) && output_) {
    output_->notify(QStringLiteral("Expression assignment to _ now disabled.\n"));
  }
}
