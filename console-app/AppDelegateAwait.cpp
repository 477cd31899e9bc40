// Lines with a top-level await show their outcome when it settles, where the
// line was entered; and `_` holds the last result shown.
#include <v8.h>

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <memory>

#include "AppDelegate.h"
#include "ColouredResult.h"
#include "ConsoleScript.h"
#include "ConsoleText.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSFunction.h"

void AppDelegate::showWhenSettled(v8::Local<v8::Value> promise) {
  // Right after the line's echo: the end of the text now, before the prompt
  // that follows. The cursor stays before what is inserted at it.
  auto place = std::make_shared<QTextCursor>(textView_->document());
  place->movePosition(QTextCursor::End);
  place->setKeepPositionOnInsert(true);
  ConsoleScript::shared().whenSettled(promise, [this, place](bool fulfilled, v8::Local<v8::Value> outcome) {
    if (fulfilled && outcome->IsUndefined()) return;
    QScrollBar* bar = textView_->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    QTextCursor cursor(textView_->document());
    cursor.setPosition(place->position());
    // Never into the middle of a line (the record only loses whole lines).
    cursor.movePosition(QTextCursor::StartOfBlock);
    while (IsContinuationBlock(cursor.block())) {
      cursor.movePosition(QTextCursor::PreviousBlock);
    }
    if (fulfilled) {
      if (showResult(outcome, &cursor)) noteLastResult(outcome);
    } else {
      const v8::String::Value text(v8::Isolate::GetCurrent(), outcome);
      const QString shown(reinterpret_cast<const QChar*>(*text), text.length());
      InsertConsoleText(cursor, shown, &styles_.error());
      cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    }
    if (atEnd) bar->setValue(bar->maximum());
  });
}

namespace {

// `value` through util.inspect with colours; false when that fails.
bool InspectInColour(v8::Local<v8::Value> value, QString* shown) {
  if (kInspectFunction.IsEmpty()) return false;
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = halvorn::NodeJS::mainContext();
  v8::Local<v8::Object> options = v8::Object::New(isolate);
  if (!options->Set(context, v8::String::NewFromUtf8Literal(isolate, "colors"), v8::True(isolate)).FromMaybe(false)) {
    return false;
  }
  v8::Local<v8::Value> arguments[] = {value, options};
  auto inspect = halvorn::NodeJSFunction::functionWithFunction(kInspectFunction.Get(isolate));
  v8::Local<v8::Value> text = inspect->callWithV8Arguments(arguments, 2, nullptr);
  if (text.IsEmpty() || !text->IsString()) return false;
  const v8::String::Value utf16(isolate, text);
  *shown = QString(reinterpret_cast<const QChar*>(*utf16), utf16.length());
  return true;
}

}  // namespace

bool AppDelegate::showResult(v8::Local<v8::Value> value, QTextCursor* at) {
  QString shown;
  QVector<coloured_result::Run> runs;
  bool inspected = coloured_result::Enabled() && InspectInColour(value, &shown);
  if (inspected) {
    runs = coloured_result::Parse(shown, styles_.result());
  } else {
    inspected = inspect(value, &shown);
    runs.append({shown, inspected ? styles_.result() : styles_.error()});
  }
  if (at) {
    for (const coloured_result::Run& run : runs) InsertConsoleText(*at, run.text, &run.format);
    at->insertBlock(QTextBlockFormat(), QTextCharFormat());
  } else {
    for (const coloured_result::Run& run : runs) appendText(run.text, run.format);
    appendLine(QString(), styles_.result());
  }
  return inspected;
}

void AppDelegate::noteLastResult(v8::Local<v8::Value> value) {
  if (ConsoleScript::shared().setLastResult(value)) {
    appendOutput(QStringLiteral("Expression assignment to _ now disabled.\n"), styles_.meta());
  }
}
