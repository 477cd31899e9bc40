// The console's controller. The main window's .ui file creates it, connects
// its outlets and makes it the application's delegate for the launch. It sets
// up the two panes, sends everything the process writes to descriptors 1 and
// 2 to the output pane, appends to the console pane for the input line, and
// keeps the input history.
//
// Its parts live in one file each:
//   AppDelegate.cpp          panes, launch handlers, appends, clearing the scrollback
//   AppDelegateHistory.cpp   the input history (HistoryStore.h)
//   OutputCapture.cpp        the pipes and their reader threads
//   AppDelegateInputLine.cpp          the input line, its edit rules, evaluation
//   AppDelegateHistoryNavigation.cpp  the arrow keys: history walk, key events
//   AppDelegateSelection.cpp          selections in the record, copying them
//   AppDelegateAwait.cpp              lines that await, `_`
//   AppDelegateCompletion.cpp         Ctrl+Space completion, Ctrl+R search, font zoom
//   AppDelegateEntryEditor.cpp        the entry editor for multi-line entries
//
// "Attributed strings" are QTextDocumentFragments: text with its character
// formats, as QTextCursor::selection() gives it and insertFragment() puts back.
//
// Everything here runs on the main thread.
#pragma once

#include <v8.h>

#include <QAbstractScrollArea>
#include <QMainWindow>
#include <QObject>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QTextCharFormat>
#include <QTextDocumentFragment>

#include <QKeyEvent>
#include <QTextCursor>

#include <memory>
#include <vector>

#include "ConsoleStyles.h"
#include "ConsoleTextView.h"
#include "HistoryWalk.h"
#include "halvorn/NodeJSWatchdog.h"
#include "halvorn/platform/Application.h"

class OutputCapture;
class OutputPane;

// The runtime's util.inspect, for showing results. Empty until the first
// evaluation fills it; then kept for the rest of the process. A Persistent
// with default traits is never reset by its destructor, so the process can
// end after the isolate is gone.
extern v8::Persistent<v8::Function> kInspectFunction;

class AppDelegate : public QObject,
                    public halvorn::ApplicationDelegate,
                    public ConsoleTextViewDelegate,
                    public halvorn::NodeJSWatchdog::Observer {
  Q_OBJECT
  // Outlets, connected by the .ui file by object name. Not owned.
  Q_PROPERTY(QMainWindow* window READ window WRITE setWindow)
  Q_PROPERTY(ConsoleTextView* textView READ textView WRITE setTextView)
  Q_PROPERTY(QPlainTextEdit* outputTextView READ outputTextView WRITE setOutputTextView)
  // A QPlainTextEdit is its own scroll area: these are the text views
  // themselves, set with them (read-only, so the .ui file does not look for
  // objects of these names). Scrolling "the document to its end" is moving
  // the view's vertical scroll bar to its maximum.
  Q_PROPERTY(QAbstractScrollArea* scrollView READ scrollView)
  Q_PROPERTY(QAbstractScrollArea* outputScrollView READ outputScrollView)

 public:
  // Makes the styles (ConsoleStyles::make()); needs the QApplication.
  AppDelegate();
  ~AppDelegate() override;

  QMainWindow* window() const { return window_; }
  void setWindow(QMainWindow* window) { window_ = window; }
  ConsoleTextView* textView() const { return textView_; }
  void setTextView(ConsoleTextView* textView);
  QAbstractScrollArea* scrollView() const { return scrollView_; }
  QPlainTextEdit* outputTextView() const { return outputTextView_; }
  void setOutputTextView(QPlainTextEdit* outputTextView);
  QAbstractScrollArea* outputScrollView() const { return outputScrollView_; }

  // --- Styles (ConsoleStyles.h).

  // The styles in use: made with this object, replaced (never edited) by
  // the font zoom.
  const ConsoleStyles& styles() const { return styles_; }

  // The prompt for this moment: the local time as kLinePrefixFormat, in the
  // prompt style.
  QTextDocumentFragment linePrefix() const { return styles_.linePrefix(); }

  // --- Set-up and the application's delegate (AppDelegate.cpp).

  // After the .ui file connected the outlets: colours, fonts and insets of
  // both panes, this object as the console pane's delegate, the first prompt.
  Q_INVOKABLE void awakeFromNib();

  // Starts the output capture. Output written before it goes where
  // descriptors 1 and 2 went at start-up.
  void applicationWillFinishLaunching() override;
  void applicationDidFinishLaunching() override;
  halvorn::TerminateReply applicationShouldTerminate() override;
  void applicationWillTerminate() override;

  // --- Output and the console's text (AppDelegate.cpp).

  // OutputPane::decode(data): captured bytes as the output pane shows them.
  static QString stringFromData(const QByteArray& data);

  // Appends a notice to the output pane's text, without scrolling; it waits
  // (briefly) for a captured stream's unfinished line to end (OutputPane).
  // Line ends become U+2028 inside blocks of about a kilobyte (shown and
  // copied as line breaks). A line longer than kLongestOutputLine units is
  // continued on a new line of the pane: Qt lays out a line in time that
  // grows faster than its length, and one line of megabytes would stop the
  // application for minutes.
  void appendOutput(const QString& text, const QTextCharFormat& attrs);
  // The output pane's contents (scrollback, saving); null before awakeFromNib
  // or without an output pane.
  OutputPane* outputPane() const { return outputPane_.get(); }
  // Saves all the output since the launch to `path`, and says in the pane
  // whether it could (and the log why not).
  bool saveOutputTo(const QString& path);
  // Appends to the console pane's text directly (no edit proposal). Empty
  // attributes: plain text in the pane's own font and colour.
  void appendText(const QString& text, const QTextCharFormat& attrs = QTextCharFormat());
  // appendText(text, attrs) when `text` is not null, then styles().newline().
  void appendLine(const QString& text, const QTextCharFormat& attrs);
  void appendLine(const QString& text);

  // --- The input history (AppDelegateHistory.cpp).

  // Records an entry, unless it repeats the newest one; keeps the newest 1000.
  // Written through to the history file at once (see HistoryStore).
  void appendToInputHistory(const QString& entry);
  // The stored history, oldest first, as the history file holds it now (or
  // this session's entries while history is off; see HistoryStore).
  static QStringList storedInputHistory();

  // History browsing: 0 when not browsing, else the position (1 = newest)
  // of the entry shown; and the input line saved when browsing began
  // (empty: none).
  quint64 historyCursor() const { return historyWalk_.cursor(); }
  QTextDocumentFragment uncommitedHistoryEntry() const { return historyWalk_.keptLine(); }

 public slots:
  // View › Zoom In, Zoom Out, Actual Size: both panes' fonts (FontZoom.h).
  void zoomIn();
  void zoomOut();
  void resetZoom();
  // Console › Edit Multi-line Entry: opens the entry editor under the console
  // pane, or closes it keeping its text (AppDelegateEntryEditor.cpp).
  void editMultilineEntry();
  // Removes the console pane's text up to and including its last line break;
  // the prompt line, with whatever was typed on it, stays. The output pane is
  // not touched.
  void clearScrollback(QObject* sender = nullptr);
  // Forgets the stored history and ends history browsing; the input line
  // stays as it is.
  void clearHistory(QObject* sender = nullptr);
  // File › Save Output As…: asks for a file name (not modal) and saves all
  // the output since the launch there.
  void saveOutputAs(QObject* sender = nullptr);
  // Console › Clear Output: empties the output pane (Save Output As… still
  // has everything).
  void clearOutput(QObject* sender = nullptr);
  // Console › Start Debugger: starts node's inspector on a free port of
  // 127.0.0.1 unless it runs, shows its DevTools URL in the output pane and
  // copies it to the clipboard; the menu item then says where it runs
  // (AppDelegateDebugger.cpp).
  void startDebugger(QObject* sender = nullptr);

  // ===== The input line and evaluation (AppDelegateInputLine.cpp) =====
  //
  // The console pane works like a terminal: everything up to and including
  // its last line break is the read-only record; the last line holds a
  // prompt, taken to be kLinePrefixFormat wide whatever it holds, and the
  // input line after it. Ranges are the pane's document positions.

  // (line start, prompt width): the line start is just after the text's last
  // line break, 0 when there is none.
  TextRange rangeOfCurrentInputLinePrefix() const;
  // A copy of the input line with its formats; its range through `range` when
  // given. The input line begins after the prompt, or at the end of the text
  // when the last line is shorter than a prompt.
  QTextDocumentFragment currentInputLineSettingRange(TextRange* range) const;
  // Puts `line` in place of the input line directly (no edit rules), scrolls
  // the output pane to its end, and returns the input line as it was.
  QTextDocumentFragment replaceInputLineWithAttributedString(const QTextDocumentFragment& line);
  // The same with plain text in the input style.
  QTextDocumentFragment replaceInputLineWithString(const QString& line);

  // The edit rules. Refused: anything at or before the last line break; an
  // edit that begins in the prompt (a deletion reaching into the input loses
  // its input part, done here); text without line breaks inserted into the
  // prompt. Allowed: edits inside the input line without line breaks, and
  // deletions and replacements there. Text with line breaks is entered here
  // instead: a lone line break (Return) evaluates the whole input line as
  // shown, selection or not; complete lines (replacing a selection, if any)
  // are echoed at the end and evaluated one by one; what follows the last
  // line break becomes the new input line. Each evaluation ends with a new
  // prompt, the console scrolled to its end 10 ms later and the insertion
  // point at the end.
  bool textViewShouldChangeTextInRange(ConsoleTextView* view, TextRange range, const QString& replacement) override;

  // Evaluates one entry in the main context and shows the outcome: nothing for
  // a blank entry or an undefined result; else the entry is recorded in the
  // history (ending any walk), evaluated as "<input>" (in parentheses when it
  // begins with "{", "[" or "function"), and an error line (also logged as
  // "eval: <record>") or the util.inspect result line is appended. When
  // util.inspect is missing or throws, an error line says so.
  // `wrapped` false: the text is evaluated as it is, never in parentheses
  // (an entry from the entry editor).
  void eval(const QString& text, bool wrapped = true);
  // `value` as util.inspect shows it, or (false) why it cannot be shown.
  static bool inspect(v8::Local<v8::Value> value, QString* shown);

  // ===== Lines that await, and `_` (AppDelegateAwait.cpp) =====

  // A line with a top-level await gives the promise of its outcome. When it
  // settles, its result (nothing for undefined) or the rejection, in the error
  // style, is shown on a line of its own right after the line's echo, before
  // whatever came after it; the view stays at the end when it was there.
  void showWhenSettled(v8::Local<v8::Value> promise);
  // Shows `value` as a result line (at `at`, else at the end): through
  // util.inspect, in colour unless the setting "colouredResults" is off
  // (ColouredResult.h); what cannot be inspected shows why, in the error
  // style. Answers whether it was shown as a result.
  bool showResult(v8::Local<v8::Value> value, QTextCursor* at = nullptr);
  // Makes `value`, just shown as a result, what `_` holds; once a line
  // assigned `_` itself, says so in the output pane and leaves `_` alone.
  void noteLastResult(v8::Local<v8::Value> value);

  // ===== Selections (AppDelegateSelection.cpp) =====
  //
  // Inside the input line a selection is taken as proposed. An insertion point
  // proposed before the input start goes to the input start. A selection that
  // reaches into the record stays as it is, highlighted, until the next edit or
  // click; one that begins in the current prompt keeps only its input part.
  // When such a selection is finished (textViewDidFinishSelecting), its text
  // is copied to the clipboard once, with "Copied selection to pasteboard\n"
  // in the output pane. Before an edit, a selection in the record gives way to
  // the insertion point the input line had, so typing goes on there.
  TextRange textViewWillChangeSelection(ConsoleTextView* view, TextRange oldRange, TextRange proposedRange) override;
  void textViewDidFinishSelecting(ConsoleTextView* view, TextRange range) override;
  void textViewWillEdit(ConsoleTextView* view) override;

  // ===== History navigation and key routing (AppDelegateHistoryNavigation.cpp) =====

  // Up: one entry older, Down: one entry newer (HistoryWalk). Both then emit
  // process.emit('keyPress', 126 or 125) to the script; what a listener does
  // or throws is its own. The stored list is read afresh at every press; when
  // it shrank elsewhere during a walk, the cursor is clamped to it.
  void consoleTextViewArrowUpKeyEvent(QKeyEvent* event) override;
  void consoleTextViewArrowDownKeyEvent(QKeyEvent* event) override;
  // Nothing.
  void consoleTextViewEscKeyEvent(QKeyEvent* event) override;
  void consoleTextViewTabKeyEvent(QKeyEvent* event) override;

  // ===== Script that runs too long (AppDelegateBusy.cpp) =====
  //
  // While script the console started (a typed line, a timer or keyPress
  // listener it set up) keeps the main thread longer than about 0.3 s, the
  // window goes on repainting (NodeJSWatchdog) and the record shows the meta
  // line "evaluating… Ctrl+C interrupts" just above the last line. Keys typed
  // into the console pane meanwhile are held, counted on that line, and
  // applied in order once the script has ended; other edits (a paste by
  // mouse, a drop) are refused, with a notice in the output pane. Ctrl+C with
  // nothing selected, Console › Interrupt Evaluation and SIGINT interrupt the
  // script: "Interrupted" in the error style (as the typed line's outcome, or
  // in place of the busy line), and the runtime goes on. Ctrl+C with a
  // selection copies it. A quit request interrupts the script and is then
  // served; a postponed quit says so in the output pane.

  // Sets all of this up; awakeFromNib calls it.
  void watchBusyScript();
  void scriptBecameBusy() override;
  void scriptBusyEnded() override;

 public slots:
  // Console › Interrupt Evaluation: interrupts the running script, if any.
  void interruptEvaluation(QObject* sender = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showBusyLine(const QString& text, const QTextCharFormat& format);
  void removeBusyLine();
  void replayHeldKeys();
  QString busyText() const;

  // The busy line's text and its line break, while it is shown.
  QTextCursor busyLine_;
  std::vector<std::unique_ptr<QKeyEvent>> heldKeys_;
  // eval() calls on the stack: their outcome line says "Interrupted".
  int evaluating_ = 0;
  unsigned long long interruptionsWhenBusy_ = 0;

 private:
  // Ctrl+Space completion, Ctrl+R history search and the font zoom, once the
  // panes are set up.
  void setUpCompletionAndZoom();
  // Echoes a whole entry from the entry editor on a prompt of its own (lines
  // after the first indented under the prompt), evaluates it unwrapped and
  // puts what was on the input line back after the new prompt.
  void evaluateEntry(const QString& entry);
  // The input line's start, never past the end of the text.
  int inputStart() const;
  // Enters text with line breaks as textViewShouldChangeTextInRange says.
  void enterLines(TextRange range, const QString& replacement);

 private:
  // One chunk of captured output of `stream` (an OutputPane::Stream), for
  // the output pane when there is one.
  void captured(int stream, const QByteArray& data);
  void appendFragment(const QTextDocumentFragment& fragment);

  ConsoleStyles styles_;
  QMainWindow* window_ = nullptr;
  ConsoleTextView* textView_ = nullptr;
  QAbstractScrollArea* scrollView_ = nullptr;
  QPlainTextEdit* outputTextView_ = nullptr;
  QAbstractScrollArea* outputScrollView_ = nullptr;
  // Owned for the rest of the process once the launch began.
  std::unique_ptr<OutputCapture> nodeStdoutPipe_;
  std::unique_ptr<OutputCapture> nodeStderrPipe_;
  std::unique_ptr<OutputPane> outputPane_;
  // Made by awakeFromNib (AppDelegateCompletion.cpp); owned by the view and
  // by this object.
  class Completer* completer_ = nullptr;
  class FontZoom* fontZoom_ = nullptr;
  class EntryEditor* entryEditor_ = nullptr;
  // The arrow keys' walk through the stored history (HistoryWalk.h).
  HistoryWalk historyWalk_;
  // The last proposed selection that began before the input start, copied
  // when the selection is finished; length 0 when there is none.
  TextRange pendingCopy_;
  // The input line's selection from before a selection in the record.
  TextRange inputSelection_{-1, 0};
  // The last answer moved an insertion point from the record to the input start.
  bool caretMovedOut_ = false;
};
