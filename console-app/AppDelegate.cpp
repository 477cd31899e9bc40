// The panes, the application's delegate, the appends and clearing the
// scrollback.
#include "AppDelegate.h"

#include <QAbstractScrollArea>
#include <QFileDialog>
#include <QByteArrayView>
#include <QMainWindow>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>

#include <cstdio>

#include "ConsoleSettings.h"
#include "ConsoleText.h"
#include "HistoryStore.h"
#include "OutputPane.h"
#include "OutputCapture.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "halvorn/platform/Nib.h"

using namespace halvorn;

v8::Persistent<v8::Function> kInspectFunction;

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
  pane->setStyleSheet(QStringLiteral("QPlainTextEdit { padding: %1px %2px; }").arg(kInsetHeight).arg(kInsetWidth));
}

QTextCursor EndOf(QPlainTextEdit* pane) {
  QTextCursor cursor(pane->document());
  cursor.movePosition(QTextCursor::End);
  return cursor;
}

// The output pane's scrollback in lines: the setting "scrollbackLines" when
// it is a positive number, else OutputPane::kDefaultScrollbackLines.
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

}  // namespace

AppDelegate::AppDelegate()
    : styles_(ConsoleStyles::make()),
      historyWalk_([this](const QString& entry) { return replaceInputLineWithString(entry); },
                   [this](const QTextDocumentFragment& line) { replaceInputLineWithAttributedString(line); }) {}

AppDelegate::~AppDelegate() {
  HistoryStore::shared().setNoticeHandler(nullptr);
  halvorn::NodeJSWatchdog::removeObserver(this);
  halvorn::NodeJS::setQuitPostponedHandler(nullptr);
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
  if (textView_) {
    SetUpPane(textView_, UserFixedPitchFont(kConsoleFontSize), styles_.inputLineColor());
    textView_->setDelegate(this);
    textView_->setTypingFormat(styles_.input());
    appendFragment(linePrefix());
  }
  if (outputTextView_) {
    SetUpPane(outputTextView_, UserFixedPitchFont(kOutputFontSize), styles_.inputLineColor());
    outputTextView_->setReadOnly(true);
    // Unbreakable runs wrap too, instead of scrolling the pane sideways.
    outputTextView_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Nothing in the pane can be undone; an undo stack would keep a second
    // copy of all the output.
    outputTextView_->document()->setUndoRedoEnabled(false);
    outputPane_ = std::make_unique<OutputPane>(outputTextView_, ScrollbackLinesSetting(), &styles_);
  }
  setUpCompletionAndZoom();
  watchBusyScript();
}

// --- The application's delegate.

void AppDelegate::applicationWillFinishLaunching() {
  halvorn::Log("applicationWillFinishLaunching");
  nodeStdoutPipe_ = std::make_unique<OutputCapture>(
      fileno(stdout), [this](const QByteArray& data) { captured(OutputPane::Stdout, data); });
  nodeStderrPipe_ = std::make_unique<OutputCapture>(
      fileno(stderr), [this](const QByteArray& data) { captured(OutputPane::Stderr, data); });
  // A pipe would make the C library buffer standard output in blocks; native
  // code's lines show as they are printed, as on a terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  OpenNodeStdioStreams();
  nodeStdoutPipe_->makeWriteEndBlocking();
  nodeStderrPipe_->makeWriteEndBlocking();
  // The history's notices (history off, not saved) go to the output pane; one
  // about the file as it is now shows at once, not at the first Return.
  HistoryStore::shared().setNoticeHandler([this](const QString& notice) {
    appendOutput(notice, styles_.meta());
    ScrollToEndOfDocument(outputScrollView_);
  });
  HistoryStore::shared().entries();
}

void AppDelegate::applicationDidFinishLaunching() { halvorn::Log("applicationDidFinishLaunching"); }

halvorn::TerminateReply AppDelegate::applicationShouldTerminate() {
  halvorn::Log("applicationShouldTerminate");
  return halvorn::TerminateReply::TerminateNow;
}

void AppDelegate::applicationWillTerminate() {
  halvorn::Log("applicationWillTerminate");
  if (nodeStdoutPipe_) nodeStdoutPipe_->synchronize();
  if (nodeStderrPipe_) nodeStderrPipe_->synchronize();
}

// --- Output.

void AppDelegate::captured(int stream, const QByteArray& data) {
  // The pane scrolls to its end once the text is placed (see OutputPane).
  if (outputPane_) outputPane_->appendCaptured(static_cast<OutputPane::Stream>(stream), data);
}

QString AppDelegate::stringFromData(const QByteArray& data) {
  return OutputPane::decode(data);
}

void AppDelegate::appendOutput(const QString& text, const QTextCharFormat& attrs) {
  if (outputPane_) outputPane_->append(OutputPane::Notice, text, attrs);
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
  connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) { saveOutputTo(path); });
  dialog->open();
}

bool AppDelegate::saveOutputTo(const QString& path) {
  QString why;
  if (!outputPane_ || !outputPane_->saveTo(path, &why)) {
    halvorn::Log("Save Output As: cannot save to %s: %s", qPrintable(path), qPrintable(why));
    appendOutput(QStringLiteral("Cannot save the output to %1: %2\n").arg(path, why), styles_.meta());
    return false;
  }
  appendOutput(QStringLiteral("Saved the output since the launch to %1\n").arg(path), styles_.meta());
  return true;
}

void AppDelegate::appendText(const QString& text, const QTextCharFormat& attrs) {
  if (!textView_) return;
  QTextCursor cursor = EndOf(textView_);
  InsertConsoleText(cursor, text, &attrs);
}

void AppDelegate::appendLine(const QString& text, const QTextCharFormat& attrs) {
  if (!text.isNull()) appendText(text, attrs);
  if (!textView_) return;
  appendFragment(styles_.newline());
  // The new line is no continuation of the one it ends.
  QTextCursor cursor = EndOf(textView_);
  if (IsContinuationBlock(cursor.block())) cursor.setBlockFormat(QTextBlockFormat());
}

void AppDelegate::appendLine(const QString& text) { appendLine(text, QTextCharFormat()); }

void AppDelegate::appendFragment(const QTextDocumentFragment& fragment) {
  if (!textView_) return;
  EndOf(textView_).insertFragment(fragment);
}

void AppDelegate::clearScrollback(QObject*) {
  if (!textView_) return;
  const int lastBreak = LastLineBreakPosition(*textView_->document());
  if (lastBreak <= 0) return;
  QTextCursor cursor(textView_->document());
  cursor.setPosition(lastBreak + 1, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
}
