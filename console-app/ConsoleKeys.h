// The console pane's keys beyond editing: the four the pane hands over, and
// the keys typed while a script keeps the main thread.
//
// Up: one entry older, Down: one entry newer (HistoryWalk). Both then emit
// process.emit('keyPress', 126 or 125) to the script; what a listener does
// or throws is its own. The stored list is read afresh at every press; when
// it shrank elsewhere during a walk, the cursor is clamped to it. Escape and
// Tab do nothing. Ctrl+E is the Console menu's (Edit Multi-line Entry), not
// the pane's end of line.
//
// While a script is busy (NodeJSWatchdog), keys typed into the pane are held
// in order and replayed once it has ended (a modifier alone is dropped: the
// held key carries it). Ctrl+C with nothing selected interrupts the script;
// with a selection it copies, as always. The filter runs inside the busy
// script (NodeJSWatchdog processes Qt's events there), so it never calls into
// script. Keys are held the same way while a paste is entered (InputLine),
// where Ctrl+C with nothing selected stops the paste.
//
// Main thread only.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class ConsoleTextView;
class HistoryStore;
class HistoryWalk;
class QKeyEvent;

class ConsoleKeys : public QObject {
 public:
  // `heldChanged` is told whenever a key was held. Everything given outlives
  // this object; it watches `view`'s key events from now on.
  ConsoleKeys(ConsoleTextView* view, HistoryStore* history, HistoryWalk* walk, std::function<void()> heldChanged);

  // Keys are also held while `holding` answers true; Ctrl+C without a
  // selection then calls `stop`.
  void holdWhile(std::function<bool()> holding, std::function<void()> stop);

  void arrowUp(QKeyEvent* event);
  void arrowDown(QKeyEvent* event);

  // Keys waiting for the script to end.
  size_t held() const { return held_.size(); }
  // Sends the held keys to the pane, in order; those still held when a
  // replayed key starts a busy script of its own wait for their turn.
  void replayHeld();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ConsoleTextView* const view_;
  HistoryStore* const history_;
  HistoryWalk* const walk_;
  const std::function<void()> heldChanged_;
  std::function<bool()> holding_;
  std::function<void()> stop_;
  std::vector<std::unique_ptr<QKeyEvent>> held_;
};
