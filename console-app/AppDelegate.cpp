// Set-up of the panes and the parts, the application's delegate, and the
// menu actions that are one call into a part.
#include "AppDelegate.h"

#include <QAction>
#include <QCoreApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QPalette>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTextOption>
#include <QTimer>

#include <csignal>

#include "BusyLine.h"
#include "Completer.h"
#include "ConsoleKeys.h"
#include "ConsoleScript.h"
#include "ConsoleSettings.h"
#include "ConsoleText.h"
#include "Evaluator.h"
#include "FontZoom.h"
#include "HistorySearch.h"
#include "HistoryStore.h"
#include "InputLine.h"
#include "InputText.h"
#include "OutputPane.h"
#include "SteadyWidthWrap.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSWatchdog.h"
#include "halvorn/platform/Nib.h"

using namespace halvorn;

namespace {

const halvorn::NibClassRegistration<AppDelegate> registerAppDelegate("AppDelegate");
const halvorn::NibWidgetRegistration<ConsoleTextView> registerConsoleTextView("ConsoleTextView");

// Behind both panes: dark, so that every style, all of them light, reads.
const QColor kPaneBackground = QColor::fromRgbF(0.09, 0.095, 0.11, 1.0);
// Room between a pane's frame and its text, horizontally and vertically.
constexpr int kInsetWidth = 2;
constexpr int kInsetHeight = 4;

void SetUpPane(QPlainTextEdit* pane, const QFont& font, const QColor& text) {
  QPalette palette = pane->palette();
  palette.setColor(QPalette::Base, kPaneBackground);
  palette.setColor(QPalette::Window, kPaneBackground);
  palette.setColor(QPalette::Text, text);
  pane->setPalette(palette);
  pane->setFont(font);
  pane->document()->setDefaultFont(font);
  // A QTextDocument's margin is the same on all four sides; the inset is the
  // viewport's distance from the frame instead.
  pane->document()->setDocumentMargin(0);
  SetLeftToRight(pane->document());
  pane->setStyleSheet(QStringLiteral("QPlainTextEdit { padding: %1px %2px; }").arg(kInsetHeight).arg(kInsetWidth));
}

// Each pane's scrollback in lines: the setting "scrollbackLines" when it is
// a positive number, else OutputPane::kDefaultScrollbackLines. Each pane
// keeps OutputPane::kScrollbackCharactersPerLine characters per line at
// most.
qint64 ScrollbackLinesSetting() {
  bool ok = false;
  const qint64 lines = OpenConsoleSettings()->value(QStringLiteral("scrollbackLines")).toLongLong(&ok);
  return ok && lines > 0 ? lines : OutputPane::kDefaultScrollbackLines;
}

// Makes node open its standard output and standard error now, on the pipes:
// it switches a pipe to non-blocking when it opens it, once.
void OpenNodeStdioStreams() {
  v8::HandleScope scope(v8::Isolate::GetCurrent());
  NodeJSError error;
  if (NodeJS::eval(QStringLiteral("process.stdout, process.stderr, undefined"), QString(), {}, &error).IsEmpty()) {
    halvorn::Log("applicationWillFinishLaunching: cannot open node's standard streams: %s",
                 qPrintable(error.localizedDescription()));
  }
}

// Paints the windows the window system has exposed by now, before node's
// streams open and main.js runs (together longer than the paint): the first
// prompt is on the screen that much sooner. Only window-system and posted
// events are handled here; input, timers and descriptors wait for the event
// loop, and so for main.js, as before.
void PaintExposedWindows() {
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers |
                                  QEventLoop::X11ExcludeTimers);
}

// Keys that type or edit: from the output pane they go to the input line.
// Ctrl (alone or with Shift) makes a command, except a paste; AltGr, that is
// Ctrl+Alt, still types.
bool TypesIntoTheConsole(const QKeyEvent* event) {
  if (event->matches(QKeySequence::Paste)) return true;
  const int key = event->key();
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Backspace) return modifiers == Qt::NoModifier;
  const QString text = event->text();
  if (text.isEmpty() || modifiers == Qt::ControlModifier || modifiers == Qt::MetaModifier) return false;
  const QChar first = text.at(0);
  return first.isPrint() || (first.isHighSurrogate() && text.size() > 1);
}

}  // namespace

AppDelegate::AppDelegate()
    : styles_(ConsoleStyles::make()),
      history_(std::make_unique<HistoryStore>(HistoryStore::defaultFileName())),
      script_(std::make_unique<ConsoleScript>()),
      historyWalk_([this](const QString& entry) { return inputLine_->replace(entry); },
                   [this](const QTextDocumentFragment& line) { inputLine_->replace(line); }) {}

AppDelegate::~AppDelegate() {
  history_->setNoticeHandler(nullptr);
  halvorn::NodeJS::setQuitPostponedHandler(nullptr);
  // Script may call the helpers' report function later: it finds nothing.
  script_->forgetSettlements();
  (void)script_.release();
}

void AppDelegate::setTextView(ConsoleTextView* textView) {
  textView_ = textView;
  scrollView_ = textView;
}

void AppDelegate::setOutputTextView(QPlainTextEdit* outputTextView) {
  outputTextView_ = outputTextView;
  outputScrollView_ = outputTextView;
}

void AppDelegate::awakeFromNib() {
  // The output pane first: the console pane's parts leave notices there.
  if (outputTextView_) setUpOutputPane();
  if (textView_) setUpConsolePane();
  setUpCompletionAndZoom();
  watchBusyScript();
}

void AppDelegate::setUpOutputPane() {
  SetUpPane(outputTextView_, UserFixedPitchFont(kOutputFontSize), styles_.inputLineColor());
  outputTextView_->setReadOnly(true);
  // Unbreakable runs wrap too, instead of scrolling the pane sideways; so a
  // horizontal scroll bar has nothing to scroll. Qt showed one for nothing
  // while the window narrowed (the layout's widest line lags the width), and
  // under X every show or hide of a widget asks the server where the pointer
  // is: round trips inside a resize.
  outputTextView_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  outputTextView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A full scrollback would otherwise be laid out again at every width of a
  // drag of the window's edge.
  new SteadyWidthWrap(outputTextView_);
  // Nothing in the pane can be undone; an undo stack would keep a second
  // copy of all the output.
  outputTextView_->document()->setUndoRedoEnabled(false);
  outputPane_ = std::make_unique<OutputPane>(outputTextView_, ScrollbackLinesSetting(), &styles_);
  outputTextView_->installEventFilter(this);
  outputTextView_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(outputTextView_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { showOutputContextMenu(at); });
}

void AppDelegate::showOutputContextMenu(const QPoint& at) {
  QMenu* menu = outputTextView_->createStandardContextMenu(at);
  if (window_) {
    menu->addSeparator();
    for (const char* name : {"clearOutput", "saveOutputAs"}) {
      if (auto* action = window_->findChild<QAction*>(QLatin1String(name))) menu->addAction(action);
    }
  }
  // Not exec(): the combined loop goes on serving node while the menu is open.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(outputTextView_->viewport()->mapToGlobal(at));
}

void AppDelegate::setUpConsolePane() {
  SetUpPane(textView_, UserFixedPitchFont(kConsoleFontSize), styles_.inputLineColor());
  textView_->setDelegate(this);
  textView_->setTypingFormat(styles_.input());
  inputLine_ = std::make_unique<InputLine>(textView_, &styles_, outputPane_.get(),
                                           [this](const QString& entry) { evaluator_->eval(entry); });
  const qint64 lines = ScrollbackLinesSetting();
  inputLine_->setScrollback(lines, lines * InputLine::kScrollbackCharactersPerLine);
  evaluator_ = std::make_unique<Evaluator>(inputLine_.get(), script_.get(), history_.get(), &historyWalk_, &styles_,
                                           outputPane_.get());
  inputLine_->appendPrompt();
}

void AppDelegate::setUpCompletionAndZoom() {
  if (textView_) {
    completer_ = new Completer(
        textView_, [this] { return inputLine_->start(); },
        [this](const QString& line) {
          const ConsoleScript::Completions found = script_->complete(line);
          return Completer::Names{found.valid, found.prefix, found.names};
        });
    new HistorySearch(
        textView_, [this] { return history_->entries(); },
        [this](const QString& entry) {
          // Taken like a typed line: no history walk goes on from it.
          historyWalk_.forget();
          inputLine_->replace(input_text::OnOneLine(entry));
          inputLine_->moveToEnd();
        });
    // Last, so that its filter sees a key before the others do.
    keys_ = new ConsoleKeys(textView_, history_.get(), &historyWalk_, [this] {
      if (busyLine_) busyLine_->keysHeld();
    });
    // A paste of many lines is entered over several turns; keys typed
    // meanwhile come after it.
    keys_->holdWhile([this] { return inputLine_->enteringPaste(); }, [this] { inputLine_->stopPaste(); });
    inputLine_->setRecordAhead([this](const QStringList& lines) { evaluator_->recordAhead(lines); });
    inputLine_->setPasteChanged([this] { pasteChanged(); });
  }
  fontZoom_ = new FontZoom(textView_, outputTextView_, &styles_, this);
  if (!window_) return;
  // Ctrl+plus is Ctrl+Shift+= on most keyboards; Ctrl+= is taken as well.
  if (auto* zoomIn = window_->findChild<QAction*>(QStringLiteral("zoomIn"))) {
    zoomIn->setShortcuts({QKeySequence(QKeySequence::ZoomIn), QKeySequence(QStringLiteral("Ctrl+="))});
  }
  // Ctrl+L clears a console in node's REPL, shells and browser consoles.
  if (auto* clear = window_->findChild<QAction*>(QStringLiteral("clearScrollback"))) {
    clear->setShortcuts({clear->shortcut(), QKeySequence(QStringLiteral("Ctrl+L"))});
  }
}

void AppDelegate::watchBusyScript() {
  // SIGINT from a terminal stops a running line, as Ctrl+C in the pane does;
  // while nothing runs it still quits.
  halvorn::NodeJSWatchdog::setInterruptOnly(SIGINT, true);
  if (textView_) {
    QAction* interrupt = window_ ? window_->findChild<QAction*>(QStringLiteral("interruptEvaluation")) : nullptr;
    busyLine_ = std::make_unique<BusyLine>(textView_, &styles_, evaluator_.get(), keys_, interrupt);
    busyLine_->keepInterruptEnabledWhile([this] { return inputLine_->enteringPaste(); });
  }
  NodeJS::setQuitPostponedHandler([this](int sources) {
    if (!outputPane_) return;
    outputPane_->notify(QStringLiteral("Quit postponed: %1 event %2 still active; quit again to end now\n")
                            .arg(sources)
                            .arg(sources == 1 ? QStringLiteral("source") : QStringLiteral("sources")));
  });
}

// --- The application's delegate.

void AppDelegate::applicationWillFinishLaunching() {
  halvorn::Log("applicationWillFinishLaunching");
  PaintExposedWindows();
  if (outputPane_) outputPane_->startCapture(OpenNodeStdioStreams);
  // The history's notices (history off, not saved) go to the output pane; one
  // about the file as it is now shows at once, not at the first Return.
  history_->setNoticeHandler([this](const QString& notice) {
    if (!outputPane_) return;
    outputPane_->notify(notice);
    outputPane_->scrollToEnd();
  });
  history_->entries();
}

void AppDelegate::applicationDidFinishLaunching() { halvorn::Log("applicationDidFinishLaunching"); }

halvorn::TerminateReply AppDelegate::applicationShouldTerminate() {
  halvorn::Log("applicationShouldTerminate");
  return halvorn::TerminateReply::TerminateNow;
}

void AppDelegate::applicationWillTerminate() {
  halvorn::Log("applicationWillTerminate");
  if (outputPane_) outputPane_->synchronizeCapture();
}

// --- The console pane's delegate.

bool AppDelegate::textViewShouldChangeTextInRange(ConsoleTextView*, TextRange range, const QString& replacement) {
  return inputLine_->shouldChangeText(range, replacement);
}

TextRange AppDelegate::textViewWillChangeSelection(ConsoleTextView*, TextRange oldRange, TextRange proposed) {
  return inputLine_->willChangeSelection(oldRange, proposed);
}

void AppDelegate::textViewDidFinishSelecting(ConsoleTextView*, TextRange) { inputLine_->didFinishSelecting(); }

void AppDelegate::textViewWillEdit(ConsoleTextView*) { inputLine_->willEdit(); }

void AppDelegate::consoleTextViewArrowUpKeyEvent(QKeyEvent* event) { keys_->arrowUp(event); }

void AppDelegate::consoleTextViewArrowDownKeyEvent(QKeyEvent* event) { keys_->arrowDown(event); }

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (watched != outputTextView_ || event->type() != QEvent::KeyPress || !textView_) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (!TypesIntoTheConsole(key)) return false;
  textView_->setFocus(Qt::OtherFocusReason);
  QCoreApplication::sendEvent(textView_, key);
  return true;
}

// --- Menu actions.

void AppDelegate::zoomIn() { fontZoom_->zoomIn(); }
void AppDelegate::zoomOut() { fontZoom_->zoomOut(); }
void AppDelegate::resetZoom() { fontZoom_->resetZoom(); }

void AppDelegate::interruptEvaluation(QObject*) {
  // A busy line of a paste stops the paste as well, as it is interrupted.
  if (!halvorn::NodeJSWatchdog::interruptScript() && inputLine_) inputLine_->stopPaste();
}

void AppDelegate::pasteChanged() {
  const bool pasting = inputLine_->enteringPaste();
  // Console › Interrupt Evaluation stops a paste too.
  if (QAction* interrupt = window_ ? window_->findChild<QAction*>(QStringLiteral("interruptEvaluation")) : nullptr) {
    interrupt->setEnabled(pasting || halvorn::NodeJSWatchdog::isScriptBusy());
  }
  // Keys typed meanwhile come after the paste.
  if (!pasting && keys_ && keys_->held() > 0) {
    QTimer::singleShot(0, keys_, [keys = keys_] { keys->replayHeld(); });
  }
}

void AppDelegate::clearScrollback(QObject*) {
  if (inputLine_) inputLine_->clearRecord();
}

void AppDelegate::clearHistory(QObject*) {
  history_->clear();
  historyWalk_.forget();
}

void AppDelegate::clearOutput(QObject*) {
  if (outputPane_) outputPane_->clear();
}

void AppDelegate::saveOutputAs(QObject*) {
  if (!outputPane_) return;
  // Not modal: output goes on arriving while the user picks a name.
  auto* dialog = new QFileDialog(window_, QStringLiteral("Save Output As"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setObjectName(QStringLiteral("saveOutputDialog"));
  dialog->selectFile(QStringLiteral("Ostrelle output.txt"));
  connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) { outputPane_->save(path); });
  dialog->open();
}
