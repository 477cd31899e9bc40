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
#include <QTextOption>

#include <cstdio>

#include "ConsoleText.h"
#include "HistoryStore.h"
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

// The output pane keeps consecutive lines together in blocks of about
// kOutputBlockSize units, separated inside a block by U+2028 LINE SEPARATOR:
// Qt's text document spends about as much on each block as on a kilobyte of
// text, so a block per line would halve how fast output can be shown. A line
// separator is drawn as a line break and copied as "\n", like a block end.
constexpr qsizetype kOutputBlockSize = 1024;

bool IsLineEnd(QChar character) {
  return character == u'\n' || character == u'\r' || character == QChar::ParagraphSeparator ||
         character == QChar::LineSeparator;
}

// `text` as it goes into the output pane after a block of `blockLength` units
// whose last line has `lineLength`: line ends ("\r\n" as one) as line
// separators or, once the block is long enough, block ends; and a line end
// after every kLongestOutputLine units of one line, never inside a surrogate
// pair.
QString ForOutputPane(const QString& text, qsizetype blockLength, qsizetype lineLength) {
  QString result;
  result.reserve(text.size() + text.size() / kLongestOutputLine + 1);
  qsizetype runStart = 0;
  auto endRun = [&](qsizetype end) { result.append(QStringView(text).mid(runStart, end - runStart)); };
  auto endBlock = [&] {
    result += u'\n';
    blockLength = 0;
    lineLength = 0;
  };
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar character = text.at(i);
    if (IsLineEnd(character)) {
      endRun(i);
      if (character == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
      if (blockLength >= kOutputBlockSize) {
        endBlock();
      } else {
        result += QChar::LineSeparator;
        ++blockLength;
        lineLength = 0;
      }
      runStart = i + 1;
      continue;
    }
    if (lineLength >= kLongestOutputLine && !character.isLowSurrogate()) {
      endRun(i);
      endBlock();
      runStart = i;
    }
    ++blockLength;
    ++lineLength;
  }
  endRun(text.size());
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

AppDelegate::~AppDelegate() { HistoryStore::shared().setNoticeHandler(nullptr); }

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
    // Unbreakable runs wrap too, instead of scrolling the pane sideways.
    outputTextView_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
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
  // The history's notices (history off, not saved) go to the output pane; one
  // about the file as it is now shows at once, not at the first Return.
  HistoryStore::shared().setNoticeHandler([this](const QString& notice) {
    appendOutput(notice, kMetaStringAttributes);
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
  const QString last = cursor.block().text();
  const qsizetype lineLength = last.size() - last.lastIndexOf(QChar::LineSeparator) - 1;
  cursor.insertText(ForOutputPane(text, last.size(), lineLength), attrs);
}

void AppDelegate::appendText(const QString& text, const QTextCharFormat& attrs) {
  if (!textView_) return;
  QTextCursor cursor = EndOf(textView_);
  InsertConsoleText(cursor, text, &attrs);
}

void AppDelegate::appendLine(const QString& text, const QTextCharFormat& attrs) {
  if (!text.isNull()) appendText(text, attrs);
  if (!textView_) return;
  appendFragment(kNewlineAttrStr);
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
