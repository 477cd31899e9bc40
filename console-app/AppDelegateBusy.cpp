// Script that keeps the main thread too long: the busy line, keys held while
// it runs, interrupting it, and the notice of a postponed quit.
//
// All of it runs on the main thread; scriptBecameBusy(), the event filter and
// interruptEvaluation() run inside the busy script (NodeJSWatchdog processes
// Qt's events there) and so never call into script: every entry would be
// refused anyway.
#include <QAction>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QTextBlock>
#include <QTimer>

#include <csignal>

#include "AppDelegate.h"
#include "ConsoleText.h"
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
  if (textView_) textView_->installEventFilter(this);
  if (QAction* action = InterruptAction(window_)) action->setEnabled(false);
  NodeJS::setQuitPostponedHandler([this](int sources) {
    appendOutput(QStringLiteral("Quit postponed: %1 event %2 still active; quit again to end now\n")
                     .arg(sources)
                     .arg(sources == 1 ? QStringLiteral("source") : QStringLiteral("sources")),
                 styles_.meta());
  });
}

QString AppDelegate::busyText() const {
  if (heldKeys_.empty()) return kBusyText;
  return kBusyText + QStringLiteral("; %1 typed %2 wait until it ends")
                         .arg(heldKeys_.size())
                         .arg(heldKeys_.size() == 1 ? QStringLiteral("key") : QStringLiteral("keys"));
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
  if (evaluating_ == 0 && NodeJSWatchdog::interruptionCount() != interruptionsWhenBusy_) {
    showBusyLine(kInterruptedText, styles_.error());
    busyLine_ = QTextCursor();
  } else {
    removeBusyLine();
  }
  if (!heldKeys_.empty()) QTimer::singleShot(0, this, [this] { replayHeldKeys(); });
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

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (watched != textView_ || !NodeJSWatchdog::isScriptBusy()) return QObject::eventFilter(watched, event);
  if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->matches(QKeySequence::Copy)) {
    // With a selection, Copy as always; without one, Ctrl+C interrupts.
    if (textView_->textCursor().hasSelection()) return false;
    NodeJSWatchdog::interruptScript();
    return true;
  }
  // A modifier alone changes nothing when replayed: the held key carries it.
  switch (key->key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
      return true;
    default:
      break;
  }
  heldKeys_.push_back(std::unique_ptr<QKeyEvent>(static_cast<QKeyEvent*>(key->clone())));
  if (!busyLine_.isNull() && busyLine_.hasSelection()) showBusyLine(busyText(), styles_.meta());
  return true;
}

void AppDelegate::replayHeldKeys() {
  // A key replayed here may start a busy script of its own: keys held then
  // were typed later, and wait for their own turn.
  std::vector<std::unique_ptr<QKeyEvent>> keys = std::move(heldKeys_);
  heldKeys_.clear();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!textView_) return;
    if (NodeJSWatchdog::isScriptBusy()) {
      for (size_t j = i; j < keys.size(); ++j) heldKeys_.push_back(std::move(keys[j]));
      return;
    }
    QCoreApplication::sendEvent(textView_, keys[i].get());
  }
}
