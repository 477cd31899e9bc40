// The panes, the application's delegate, the appends and clearing the
// scrollback.
#include "AppDelegate.h"

#include <QAbstractScrollArea>
#include <QByteArrayView>
#include <QMainWindow>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cstdio>

#include "ConsoleText.h"
#include "OutputCapture.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "halvorn/platform/Nib.h"

v8::Persistent<v8::Function> kInspectFunction;

namespace {

const halvorn::NibClassRegistration<AppDelegate> registerAppDelegate("AppDelegate");
const halvorn::NibWidgetRegistration<ConsoleTextView> registerConsoleTextView("ConsoleTextView");

// Behind both panes: dark, so that every style, all of them light, reads.
const QColor kPaneBackground = QColor::fromRgbF(0.09, 0.095, 0.11, 1.0);
// Room between a pane's frame and its text, horizontally and vertically.
constexpr int kInsetWidth = 2;
constexpr int kInsetHeight = 4;

void SetUpPane(QPlainTextEdit* pane, const QFont& font) {
  QPalette palette = pane->palette();
  palette.setColor(QPalette::Base, kPaneBackground);
  palette.setColor(QPalette::Window, kPaneBackground);
  palette.setColor(QPalette::Text, kInputLineColor);
  pane->setPalette(palette);
  pane->setFont(font);
  pane->document()->setDefaultFont(font);
  // A QTextDocument's margin is the same on all four sides; the inset is the
  // viewport's distance from the frame instead.
  pane->document()->setDocumentMargin(0);
  pane->setStyleSheet(QStringLiteral("QPlainTextEdit { padding: %1px %2px; }").arg(kInsetHeight).arg(kInsetWidth));
}

void ScrollToEndOfDocument(QAbstractScrollArea* scrollView) {
  if (!scrollView) return;
  QScrollBar* bar = scrollView->verticalScrollBar();
  bar->setValue(bar->maximum());
}

QTextCursor EndOf(QPlainTextEdit* pane) {
  QTextCursor cursor(pane->document());
  cursor.movePosition(QTextCursor::End);
  return cursor;
}

// `text` with a line break after every kLongestOutputLine units of one line,
// counting from `lineLength` units already on the line it continues. Never
// splits a surrogate pair.
QString WithLongLinesBroken(const QString& text, qsizetype lineLength) {
  QString result;
  result.reserve(text.size() + text.size() / kLongestOutputLine + 1);
  for (const QChar character : text) {
    if (character == u'\n' || character == u'\r' || character == QChar::ParagraphSeparator) {
      result += character;
      lineLength = 0;
      continue;
    }
    if (lineLength >= kLongestOutputLine && !character.isLowSurrogate()) {
      result += u'\n';
      lineLength = 0;
    }
    result += character;
    ++lineLength;
  }
  return result;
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

AppDelegate::AppDelegate() { load(); }

AppDelegate::~AppDelegate() = default;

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
    SetUpPane(textView_, UserFixedPitchFont(13));
    textView_->setDelegate(this);
    textView_->setTypingFormat(kInputStringAttributes);
    appendFragment(linePrefix());
  }
  if (outputTextView_) {
    SetUpPane(outputTextView_, UserFixedPitchFont(11));
    outputTextView_->setReadOnly(true);
    // Nothing in the pane can be undone; an undo stack would keep a second
    // copy of all the output.
    outputTextView_->document()->setUndoRedoEnabled(false);
  }
}

// --- The application's delegate.

void AppDelegate::applicationWillFinishLaunching() {
  halvorn::Log("applicationWillFinishLaunching");
  nodeStdoutPipe_ = std::make_unique<OutputCapture>(
      fileno(stdout), [this](const QByteArray& data) { stdoutReadCompletion(data); });
  nodeStderrPipe_ = std::make_unique<OutputCapture>(
      fileno(stderr), [this](const QByteArray& data) { stderrReadCompletion(data); });
  // A pipe would make the C library buffer standard output in blocks; native
  // code's lines show as they are printed, as on a terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  OpenNodeStdioStreams();
  nodeStdoutPipe_->makeWriteEndBlocking();
  nodeStderrPipe_->makeWriteEndBlocking();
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

void AppDelegate::stdoutReadCompletion(const QByteArray& data) { _handleOutput(data, kStdoutStringAttributes); }

void AppDelegate::stderrReadCompletion(const QByteArray& data) { _handleOutput(data, kStderrStringAttributes); }

void AppDelegate::_handleOutput(const QByteArray& data, const QTextCharFormat& attrs) {
  appendOutput(stringFromData(data), attrs);
  ScrollToEndOfDocument(outputScrollView_);
}

QString AppDelegate::stringFromData(const QByteArray& data) {
  return QByteArrayView(data).isValidUtf8() ? QString::fromUtf8(data) : QString::fromLatin1(data);
}

void AppDelegate::appendOutput(const QString& text, const QTextCharFormat& attrs) {
  if (!outputTextView_ || text.isEmpty()) return;
  QTextCursor cursor = EndOf(outputTextView_);
  cursor.insertText(WithLongLinesBroken(text, cursor.block().length() - 1), attrs);
}

void AppDelegate::appendText(const QString& text, const QTextCharFormat& attrs) {
  if (!textView_) return;
  EndOf(textView_).insertText(text, attrs);
}

void AppDelegate::appendLine(const QString& text, const QTextCharFormat& attrs) {
  if (!text.isNull()) appendText(text, attrs);
  appendFragment(kNewlineAttrStr);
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
