// Script that keeps the main thread too long: the busy line, replaying the
// keys held while it ran (ConsoleKeys), interrupting it, and the notice of a
// postponed quit.
//
// All of it runs on the main thread; scriptBecameBusy() and
// interruptEvaluation() run inside the busy script (NodeJSWatchdog processes
// Qt's events there) and so never call into script: every entry would be
// refused anyway.
#include <QAction>
#include <QMainWindow>
#include <QTextBlock>
#include <QTimer>

#include <csignal>

#include "AppDelegate.h"
#include "ConsoleKeys.h"
#include "ConsoleText.h"
#include "Evaluator.h"
#include "OutputPane.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSWatchdog.h"

using namespace halvorn;

namespace {

const QString kBusyText = QStringLiteral("evaluating… Ctrl+C interrupts");
const QString kInterruptedText = QString::fromLatin1(NodeJSWatchdog::kInterruptedDescription);

QAction* InterruptAction(QMainWindow* window) {
  return window ? window->findChild<QAction*>(QStringLiteral("interruptEvaluation")) : nullptr;
}

}  // namespace

void AppDelegate::watchBusyScript() {
  NodeJSWatchdog::addObserver(this);
  // SIGINT from a terminal stops a running line, as Ctrl+C in the pane does;
  // while nothing runs it still quits.
  NodeJSWatchdog::setInterruptOnly(SIGINT, true);
  if (QAction* action = InterruptAction(window_)) action->setEnabled(false);
  NodeJS::setQuitPostponedHandler([this](int sources) {
    if (!outputPane_) return;
    outputPane_->notify(QStringLiteral("Quit postponed: %1 event %2 still active; quit again to end now\n")
                            .arg(sources)
                            .arg(sources == 1 ? QStringLiteral("source") : QStringLiteral("sources")));
  });
}

QString AppDelegate::busyText() const {
  const size_t held = keys_ ? keys_->held() : 0;
  if (held == 0) return kBusyText;
  return kBusyText + QStringLiteral("; %1 typed %2 wait until it ends")
                         .arg(held)
                         .arg(held == 1 ? QStringLiteral("key") : QStringLiteral("keys"));
}

void AppDelegate::scriptBecameBusy() {
  interruptionsWhenBusy_ = NodeJSWatchdog::interruptionCount();
  showBusyLine(busyText(), styles_.meta());
  if (QAction* action = InterruptAction(window_)) action->setEnabled(true);
}

void AppDelegate::scriptBusyEnded() {
  if (QAction* action = InterruptAction(window_)) action->setEnabled(false);
  // A typed line shows "Interrupted" as its outcome; script that runs on its
  // own (a timer, a listener) has the busy line turned into it.
  const bool evaluating = evaluator_ && evaluator_->evaluating();
  if (!evaluating && NodeJSWatchdog::interruptionCount() != interruptionsWhenBusy_) {
    showBusyLine(kInterruptedText, styles_.error());
    busyLine_ = QTextCursor();
  } else {
    removeBusyLine();
  }
  if (keys_ && keys_->held() > 0) QTimer::singleShot(0, keys_, [keys = keys_] { keys->replayHeld(); });
}

// The busy line goes just above the console's last line: the prompt line, or
// the empty line after an entry that is being evaluated. Everything above the
// last line break is the read-only record, so the input line is not touched.
void AppDelegate::showBusyLine(const QString& text, const QTextCharFormat& format) {
  if (!textView_) return;
  QTextDocument* document = textView_->document();
  if (busyLine_.isNull() || !busyLine_.hasSelection()) {
    busyLine_ = QTextCursor(document);
    busyLine_.setPosition(LastLineBreakPosition(*document) + 1);
  } else {
    busyLine_.removeSelectedText();
  }
  const int start = busyLine_.position();
  QTextCursor insert(document);
  insert.setPosition(start);
  const TextRange selection = textView_->selectedRange();
  insert.insertText(text, format);
  insert.insertFragment(styles_.newline());
  busyLine_.setPosition(start);
  busyLine_.setPosition(insert.position(), QTextCursor::KeepAnchor);
  // The selection (the insertion point in the input line) moves with the text.
  const int shift = insert.position() - start;
  if (selection.location >= start) textView_->setSelectedRange({selection.location + shift, selection.length});
}

void AppDelegate::removeBusyLine() {
  if (!busyLine_.isNull() && busyLine_.hasSelection()) busyLine_.removeSelectedText();
  busyLine_ = QTextCursor();
}

void AppDelegate::interruptEvaluation(QObject*) { NodeJSWatchdog::interruptScript(); }
