// Selections in the console pane: the input line's own, and those reaching
// into the record, which stay highlighted and are copied once finished.
#include <QClipboard>
#include <QGuiApplication>

#include "AppDelegate.h"
#include "ConsoleText.h"
#include "ConsoleTextView.h"

TextRange AppDelegate::textViewWillChangeSelection(ConsoleTextView*, TextRange oldRange, TextRange proposed) {
  const int start = inputStart();
  // A press in the record moves the insertion point to the input start before
  // its drag begins: that move is not where the input line was being edited.
  const bool pressedOut = caretMovedOut_ && oldRange == TextRange{start, 0};
  if (oldRange.location >= start && !pressedOut) inputSelection_ = oldRange;
  caretMovedOut_ = false;
  pendingCopy_ = {};
  if (proposed.location >= start) return proposed;
  if (proposed.length == 0) {
    caretMovedOut_ = true;
    return {start, 0};
  }
  pendingCopy_ = proposed;
  // Begun in the prompt: the prompt itself is never part of a selection.
  if (proposed.location > LastLineBreakPosition(*textView_->document())) {
    return {start, std::max(0, proposed.end() - start)};
  }
  return proposed;
}

void AppDelegate::textViewDidFinishSelecting(ConsoleTextView*, TextRange) {
  if (pendingCopy_.length == 0) return;
  const TextRange copied = pendingCopy_;
  pendingCopy_ = {};
  static QClipboard* pboard = QGuiApplication::clipboard();
  // setText replaces whatever the clipboard held, in every format.
  pboard->setText(textView_->plainText(copied));
  appendOutput(QStringLiteral("Copied selection to pasteboard\n"), styles_.meta());
}

void AppDelegate::textViewWillEdit(ConsoleTextView*) {
  const int start = inputStart();
  if (textView_->selectedRange().location >= start) return;
  // Back to where the input line was being edited, or its end.
  int caret = inputSelection_.end();
  if (inputSelection_.location < start || caret > textView_->textLength()) caret = textView_->textLength();
  textView_->setSelectedRange({caret, 0});
}
