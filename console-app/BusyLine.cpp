#include "BusyLine.h"

#include <QAction>
#include <QTextDocument>
#include <QTimer>

#include "ConsoleKeys.h"
#include "ConsoleStyles.h"
#include "ConsoleText.h"
#include "ConsoleTextView.h"
#include "Evaluator.h"

using namespace halvorn;

namespace {

const QString kBusyText = QStringLiteral("evaluating… Ctrl+C interrupts");
const QString kInterruptedText = QString::fromLatin1(NodeJSWatchdog::kInterruptedDescription);

}  // namespace

BusyLine::BusyLine(ConsoleTextView* view, const ConsoleStyles* styles, const Evaluator* evaluator, ConsoleKeys* keys,
                   QAction* interruptAction)
    : view_(view), styles_(styles), evaluator_(evaluator), keys_(keys), interruptAction_(interruptAction) {
  if (interruptAction_) interruptAction_->setEnabled(false);
  NodeJSWatchdog::addObserver(this);
}

BusyLine::~BusyLine() { NodeJSWatchdog::removeObserver(this); }

QString BusyLine::text() const {
  const size_t held = keys_->held();
  if (held == 0) return kBusyText;
  return kBusyText + QStringLiteral("; %1 typed %2 wait until it ends")
                         .arg(held)
                         .arg(held == 1 ? QStringLiteral("key") : QStringLiteral("keys"));
}

void BusyLine::scriptBecameBusy() {
  interruptionsWhenBusy_ = NodeJSWatchdog::interruptionCount();
  show(text(), styles_->meta());
  if (interruptAction_) interruptAction_->setEnabled(true);
}

void BusyLine::scriptBusyEnded() {
  if (interruptAction_) interruptAction_->setEnabled(interruptible_ && interruptible_());
  // A typed line shows "Interrupted" as its outcome; script that runs on its
  // own (a timer, a listener) has the busy line turned into it.
  if (!evaluator_->evaluating() && NodeJSWatchdog::interruptionCount() != interruptionsWhenBusy_) {
    show(kInterruptedText, styles_->error());
    line_ = QTextCursor();
  } else {
    remove();
  }
  if (keys_->held() > 0) QTimer::singleShot(0, keys_, [keys = keys_] { keys->replayHeld(); });
}

void BusyLine::keysHeld() {
  if (shown()) show(text(), styles_->meta());
}

// The busy line goes just above the console's last line: the prompt line, or
// the empty line after an entry that is being evaluated. Everything above the
// last line break is the read-only record, so the input line is not touched.
void BusyLine::show(const QString& text, const QTextCharFormat& format) {
  QTextDocument* document = view_->document();
  if (!shown()) {
    line_ = QTextCursor(document);
    line_.setPosition(LastLineBreakPosition(*document) + 1);
  } else {
    line_.removeSelectedText();
  }
  const int start = line_.position();
  QTextCursor insert(document);
  insert.setPosition(start);
  const TextRange selection = view_->selectedRange();
  insert.insertText(text, format);
  insert.insertFragment(styles_->newline());
  line_.setPosition(start);
  line_.setPosition(insert.position(), QTextCursor::KeepAnchor);
  // The selection (the insertion point in the input line) moves with the text.
  const int shift = insert.position() - start;
  if (selection.location >= start) view_->setSelectedRange({selection.location + shift, selection.length});
}

void BusyLine::remove() {
  if (shown()) line_.removeSelectedText();
  line_ = QTextCursor();
}
