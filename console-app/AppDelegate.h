// The console's controller. The main window's .ui file creates it, connects
// its outlets and makes it the application's delegate for the launch. It
// makes the console's parts, owns them, and wires them to each other, to the
// panes and to the menu's actions:
//   InputLine      the console pane's record, prompt and input line, and the
//                  rules for the user's edits and selections
//   Evaluator      evaluating entries, showing results, `_`, lines that await
//   ConsoleKeys    the arrow keys (history walk, keyPress), Ctrl+E, keys held
//                  while a script is busy
//   BusyLine       the record's line while a script keeps the main thread
//   OutputPane     the output pane: captured descriptors 1 and 2, notices,
//                  scrollback, saving
//   HistoryStore   the input history on disk; HistoryWalk, the arrow keys' walk
//   ConsoleScript  the console's helpers in script
//   Completer, HistorySearch, FontZoom, EntryEditor
// Its own files: AppDelegate.cpp (set-up, launch, menu actions),
// AppDelegateEntryEditor.cpp (the entry editor's place under the console
// pane), AppDelegateDebugger.cpp (Start Debugger).
//
// "Attributed strings" are QTextDocumentFragments: text with its character
// formats, as QTextCursor::selection() gives it and insertFragment() puts back.
//
// Everything here runs on the main thread.
#pragma once

#include <QAbstractScrollArea>
#include <QMainWindow>
#include <QObject>
#include <QPlainTextEdit>
#include <QString>
#include <QTextDocumentFragment>

#include <memory>

#include "ConsoleStyles.h"
#include "ConsoleTextView.h"
#include "HistoryWalk.h"
#include "halvorn/platform/Application.h"

class BusyLine;
class Completer;
class ConsoleKeys;
class ConsoleScript;
class EntryEditor;
class Evaluator;
class FontZoom;
class HistoryStore;
class InputLine;
class OutputPane;

class AppDelegate : public QObject, public halvorn::ApplicationDelegate, public ConsoleTextViewDelegate {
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
  // Makes the styles (ConsoleStyles::make()), the history store on the
  // history file beside the settings, and the console's helpers in script;
  // needs the QApplication.
  AppDelegate();
  // The console's helpers hold engine handles, which must not be released
  // after the runtime, and a function script may still call: they are left
  // to the process's end, with no callback of this object's.
  ~AppDelegate() override;

  QMainWindow* window() const { return window_; }
  void setWindow(QMainWindow* window) { window_ = window; }
  ConsoleTextView* textView() const { return textView_; }
  void setTextView(ConsoleTextView* textView);
  QAbstractScrollArea* scrollView() const { return scrollView_; }
  QPlainTextEdit* outputTextView() const { return outputTextView_; }
  void setOutputTextView(QPlainTextEdit* outputTextView);
  QAbstractScrollArea* outputScrollView() const { return outputScrollView_; }

  // The styles in use: made with this object, replaced (never edited) by
  // the font zoom.
  const ConsoleStyles& styles() const { return styles_; }
  // The prompt for this moment: the local time as kLinePrefixFormat, in the
  // prompt style.
  QTextDocumentFragment linePrefix() const { return styles_.linePrefix(); }

  // --- The parts. The pane's parts are made by awakeFromNib: null before it
  // or without their pane.
  InputLine* inputLine() const { return inputLine_.get(); }
  OutputPane* outputPane() const { return outputPane_.get(); }
  Evaluator* evaluator() const { return evaluator_.get(); }
  HistoryStore& history() const { return *history_; }
  const HistoryWalk& historyWalk() const { return historyWalk_; }

  // --- Set-up and the application's delegate (AppDelegate.cpp).

  // After the .ui file connected the outlets: colours, fonts and insets of
  // both panes, the parts, this object as the console pane's delegate, the
  // first prompt.
  Q_INVOKABLE void awakeFromNib();

  // Starts the output capture. Output written before it goes where
  // descriptors 1 and 2 went at start-up.
  void applicationWillFinishLaunching() override;
  void applicationDidFinishLaunching() override;
  halvorn::TerminateReply applicationShouldTerminate() override;
  void applicationWillTerminate() override;

  // --- The console pane's delegate: edits and selections go to the input
  // line, the four keys to ConsoleKeys.
  bool textViewShouldChangeTextInRange(ConsoleTextView* view, TextRange range, const QString& replacement) override;
  TextRange textViewWillChangeSelection(ConsoleTextView* view, TextRange oldRange, TextRange proposedRange) override;
  void textViewDidFinishSelecting(ConsoleTextView* view, TextRange range) override;
  void textViewWillEdit(ConsoleTextView* view) override;
  void consoleTextViewArrowUpKeyEvent(QKeyEvent* event) override;
  void consoleTextViewArrowDownKeyEvent(QKeyEvent* event) override;

  // Typing in the output pane (text, Return, Backspace, a paste) goes to the
  // console's input line, which takes the focus, as in a terminal: the pane
  // is read-only, and those keys did nothing there. Copy, Select All and
  // the keys that move through the pane stay its own.
  bool eventFilter(QObject* watched, QEvent* event) override;

  // Script that keeps the main thread too long (BusyLine.h): SIGINT, Ctrl+C
  // with nothing selected (ConsoleKeys) and Console › Interrupt Evaluation
  // interrupt it, and the runtime goes on. A quit request interrupts the
  // script and is then served; a postponed quit says so in the output pane.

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
  // Console › Interrupt Evaluation: interrupts the running script, if any.
  void interruptEvaluation(QObject* sender = nullptr);

 private:
  // The panes' parts, once the outlets are connected.
  void setUpConsolePane();
  void setUpOutputPane();
  // The output pane's context menu: Copy and Select All, then Clear Output
  // and Save Output As… of the window's menus.
  void showOutputContextMenu(const QPoint& at);
  // A paste began to be entered in turns, or ended.
  void pasteChanged();
  // Ctrl+Space completion, Ctrl+R history search and the font zoom.
  void setUpCompletionAndZoom();
  // The busy line, SIGINT, and the postponed quit's notice.
  void watchBusyScript();
  // Echoes a whole entry from the entry editor on a prompt of its own (lines
  // after the first indented under the prompt), evaluates it unwrapped and
  // puts what was on the input line back after the new prompt.
  void evaluateEntry(const QString& entry);

  ConsoleStyles styles_;
  QMainWindow* window_ = nullptr;
  ConsoleTextView* textView_ = nullptr;
  QAbstractScrollArea* scrollView_ = nullptr;
  QPlainTextEdit* outputTextView_ = nullptr;
  QAbstractScrollArea* outputScrollView_ = nullptr;

  std::unique_ptr<HistoryStore> history_;
  std::unique_ptr<ConsoleScript> script_;
  // The arrow keys' walk through the stored history (HistoryWalk.h); it
  // shows entries on the input line.
  HistoryWalk historyWalk_;
  std::unique_ptr<OutputPane> outputPane_;
  std::unique_ptr<InputLine> inputLine_;
  std::unique_ptr<Evaluator> evaluator_;
  // Owned by the console pane.
  ConsoleKeys* keys_ = nullptr;
  Completer* completer_ = nullptr;
  // Owned by this object (as a QObject child) or by the splitter.
  FontZoom* fontZoom_ = nullptr;
  EntryEditor* entryEditor_ = nullptr;
  // Last: it observes the watchdog, and the parts above serve it.
  std::unique_ptr<BusyLine> busyLine_;
};
