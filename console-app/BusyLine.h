// Script that keeps the main thread too long, as the console shows it.
//
// While script the console started (a typed line, a timer or keyPress
// listener it set up) keeps the main thread longer than about 0.3 s, the
// window goes on repainting (NodeJSWatchdog) and the record shows the meta
// line "evaluating… Ctrl+C interrupts" just above the last line, with the
// count of the keys held meanwhile (ConsoleKeys), which are replayed in order
// once the script has ended. Console › Interrupt Evaluation is enabled only
// meanwhile (and while a paste is entered in turns, which it stops). An interrupted script shows "Interrupted" in the error style: as
// the outcome of the typed line being evaluated (Evaluator), or in place of
// the busy line for script that ran on its own.
//
// Main thread only. scriptBecameBusy() and keysHeld() run inside the busy
// script (NodeJSWatchdog processes Qt's events there) and never call into
// script: every entry would be refused anyway.
#pragma once

#include <QString>
#include <QTextCharFormat>
#include <QTextCursor>

#include <functional>

#include "halvorn/NodeJSWatchdog.h"

class ConsoleKeys;
class ConsoleStyles;
class ConsoleTextView;
class Evaluator;
class QAction;

class BusyLine : public halvorn::NodeJSWatchdog::Observer {
 public:
  // Everything given outlives this object; `interruptAction` may be null.
  // Observes the watchdog from now on.
  BusyLine(ConsoleTextView* view, const ConsoleStyles* styles, const Evaluator* evaluator, ConsoleKeys* keys,
           QAction* interruptAction);
  ~BusyLine() override;
  BusyLine(const BusyLine&) = delete;
  BusyLine& operator=(const BusyLine&) = delete;

  void scriptBecameBusy() override;
  void scriptBusyEnded() override;
  // A key was held: the count on the line follows.
  void keysHeld();
  // Console › Interrupt Evaluation stays enabled after a busy script while
  // `interruptible` answers true (a paste is entered, which it stops too).
  void keepInterruptEnabledWhile(std::function<bool()> interruptible) { interruptible_ = std::move(interruptible); }

 private:
  QString text() const;
  void show(const QString& text, const QTextCharFormat& format);
  void remove();
  bool shown() const { return !line_.isNull() && line_.hasSelection(); }

  ConsoleTextView* const view_;
  const ConsoleStyles* const styles_;
  const Evaluator* const evaluator_;
  ConsoleKeys* const keys_;
  QAction* const interruptAction_;
  std::function<bool()> interruptible_;
  // The line's text and its line break, while it is shown.
  QTextCursor line_;
  unsigned long long interruptionsWhenBusy_ = 0;
};
