// Lines with a top-level await show their outcome when it settles, where the
// line was entered; and `_` holds the last result shown.
#include <v8.h>

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <memory>

#include "AppDelegate.h"
#include "ConsoleScript.h"
#include "ConsoleText.h"

void AppDelegate::showWhenSettled(v8::Local<v8::Value> promise) {
  // Right after the line's echo: the end of the text now, before the prompt
  // that follows. The cursor stays before what is inserted at it.
  auto place = std::make_shared<QTextCursor>(textView_->document());
  place->movePosition(QTextCursor::End);
  place->setKeepPositionOnInsert(true);
  ConsoleScript::shared().whenSettled(promise, [this, place](bool fulfilled, v8::Local<v8::Value> outcome) {
    QString shown;
    bool inspected = false;
    if (!fulfilled) {
      const v8::String::Value text(v8::Isolate::GetCurrent(), outcome);
      shown = QString(reinterpret_cast<const QChar*>(*text), text.length());
    } else if (outcome->IsUndefined()) {
      return;
    } else {
      inspected = inspect(outcome, &shown);
    }
    QScrollBar* bar = textView_->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    QTextCursor cursor(textView_->document());
    cursor.setPosition(place->position());
    // Never into the middle of a line (the record only loses whole lines).
    cursor.movePosition(QTextCursor::StartOfBlock);
    while (IsContinuationBlock(cursor.block())) {
      cursor.movePosition(QTextCursor::PreviousBlock);
    }
    InsertConsoleText(cursor, shown, inspected ? &kResultStringAttributes : &kErrorStringAttributes);
    cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    if (atEnd) bar->setValue(bar->maximum());
    if (inspected) noteLastResult(outcome);
  });
}

void AppDelegate::noteLastResult(v8::Local<v8::Value> value) {
  if (ConsoleScript::shared().setLastResult(value)) {
    appendOutput(QStringLiteral("Expression assignment to _ now disabled.\n"), kMetaStringAttributes);
  }
}
