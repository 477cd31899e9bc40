#include "InputLine.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLocale>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>

#include "ConsoleStyles.h"
#include "ConsoleText.h"
#include "InputText.h"
#include "OutputPane.h"
#include "halvorn/NodeJSWatchdog.h"

namespace {

bool ContainsLineBreak(const QString& text) { return std::any_of(text.begin(), text.end(), IsLineBreakCharacter); }

QTextCursor EndOf(QTextDocument* document) {
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::End);
  return cursor;
}

// Marks the record's first block as the notice of what has left it.
constexpr int kTrimNoticeProperty = QTextFormat::UserProperty + 0x4f54;

bool IsTrimNotice(const QTextBlock& block) {
  return block.isValid() && block.blockFormat().boolProperty(kTrimNoticeProperty);
}

void MarkTrimNotice(const QTextBlock& block) {
  QTextBlockFormat format;
  format.setProperty(kTrimNoticeProperty, true);
  QTextCursor(block).setBlockFormat(format);
}

}  // namespace

InputLine::InputLine(ConsoleTextView* view, const ConsoleStyles* styles, OutputPane* output, Evaluate evaluate)
    : view_(view), styles_(styles), output_(output), evaluate_(std::move(evaluate)) {
  // Typing after the last line break leaves it where it is: kept, so that
  // a key costs no walk over the input line.
  textChanged_ = QObject::connect(view_->document(), &QTextDocument::contentsChange, view_,
                                  [this](int position, int, int added) {
                                    const QTextDocument* document = view_->document();
                                    bool kept = lastBreakLength_ >= 0 && position > lastBreak_;
                                    for (int i = position; kept && i < position + added; ++i) {
                                      kept = !IsLineBreakCharacter(document->characterAt(i));
                                    }
                                    lastBreakLength_ = kept ? document->characterCount() : -1;
                                  });
  pasteTurn_.setSingleShot(true);
  pasteTurn_.setInterval(0);
  QObject::connect(&pasteTurn_, &QTimer::timeout, view_, [this] { enterPasted(); });
}

InputLine::~InputLine() { QObject::disconnect(textChanged_); }

int InputLine::lastBreak() const {
  const int length = view_->document()->characterCount();
  if (lastBreakLength_ != length) {
    lastBreak_ = LastLineBreakPosition(*view_->document());
    lastBreakLength_ = length;
  }
  return lastBreak_;
}

// --- Where the input line is.

TextRange InputLine::prompt() const {
  const int breakAt = lastBreak();
  return {breakAt + 1, static_cast<int>(kLinePrefixFormat.size())};
}

int InputLine::start() const {
  // Never past the end, whatever the last line holds.
  return std::min(prompt().end(), view_->textLength());
}

QTextDocumentFragment InputLine::line(TextRange* range) const {
  const int from = start();
  const TextRange line{from, view_->textLength() - from};
  if (range) *range = line;
  return CursorOver(view_->document(), line).selection();
}

// --- Changing the text directly.

QTextDocumentFragment InputLine::replace(const QTextDocumentFragment& fragment) {
  TextRange range;
  QTextDocumentFragment old = line(&range);
  QTextCursor cursor = CursorOver(view_->document(), range);
  cursor.removeSelectedText();
  if (!fragment.isEmpty()) cursor.insertFragment(fragment);
  if (output_) output_->scrollToEnd();
  view_->ensureCursorVisible();
  return old;
}

QTextDocumentFragment InputLine::replace(const QString& text) {
  TextRange range;
  QTextDocumentFragment old = line(&range);
  QTextCursor cursor = CursorOver(view_->document(), range);
  InsertConsoleText(cursor, text, &styles_->input());
  if (output_) output_->scrollToEnd();
  view_->ensureCursorVisible();
  return old;
}

void InputLine::appendText(const QString& text, const QTextCharFormat& attrs) {
  QTextCursor cursor = EndOf(view_->document());
  InsertConsoleText(cursor, text, &attrs);
}

void InputLine::appendLine(const QString& text, const QTextCharFormat& attrs) {
  if (!text.isNull()) appendText(text, attrs);
  appendFragment(styles_->newline());
  // The new line is no continuation of the one it ends.
  QTextCursor cursor = EndOf(view_->document());
  if (IsContinuationBlock(cursor.block())) cursor.setBlockFormat(QTextBlockFormat());
}

void InputLine::appendFragment(const QTextDocumentFragment& fragment) {
  EndOf(view_->document()).insertFragment(fragment);
}

void InputLine::appendPrompt() {
  trimRecord();
  appendFragment(styles_->linePrefix());
}

void InputLine::clearRecord() {
  const int breakAt = lastBreak();
  if (breakAt <= 0) return;
  QTextCursor cursor(view_->document());
  cursor.setPosition(breakAt + 1, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
}

// --- Scrollback.

void InputLine::setScrollback(qint64 lines, qint64 characters) {
  lineLimit_ = std::max<qint64>(1, lines);
  characterLimit_ = std::max<qint64>(1, characters);
}

QString InputLine::trimNotice(qint64 lines, qint64 characters) {
  const QLocale locale = QLocale::system();
  return QStringLiteral("%1 earlier lines (%2 characters) have left the console.")
      .arg(locale.toString(lines), locale.toString(characters));
}

void InputLine::trimRecord() {
  QTextDocument* document = view_->document();
  // Cleared (here or by anyone else) since the last trim: nothing has left.
  const bool hasNotice = IsTrimNotice(document->begin());
  if (!hasNotice) {
    linesLeft_ = 0;
    charactersLeft_ = 0;
  }
  const qint64 blocks = document->blockCount();
  const qint64 characters = document->characterCount();
  if (blocks <= lineLimit_ + lineLimit_ / 16 && characters <= characterLimit_ + characterLimit_ / 16) return;
  // Only blocks that end before the last line begins may go.
  const int lastLine = lastBreak() + 1;
  const QTextBlock first = hasNotice ? document->begin().next() : document->begin();
  QTextBlock block = first;
  qint64 blocksGone = 0;
  qint64 unitsGone = 0;  // block ends included
  qint64 lines = 0;
  qint64 text = 0;  // what the notice counts: the lines' own characters
  while (block.isValid() && block.position() + block.length() <= lastLine) {
    if (blocks - blocksGone <= lineLimit_ && characters - unitsGone <= characterLimit_) break;
    if (!IsContinuationBlock(block)) ++lines;
    ++blocksGone;
    unitsGone += block.length();
    text += block.length() - 1;
    block = block.next();
  }
  if (blocksGone == 0) return;
  QTextCursor cursor(document);
  cursor.beginEditBlock();
  cursor.setPosition(first.position());
  cursor.setPosition(block.isValid() ? block.position() : lastLine, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  // What is kept begins a line of its own.
  if (IsContinuationBlock(cursor.block())) cursor.setBlockFormat(QTextBlockFormat());
  linesLeft_ += lines;
  charactersLeft_ += text;
  QTextCursor notice(document);
  if (hasNotice) notice.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  notice.insertText(trimNotice(linesLeft_, charactersLeft_), styles_->prompt());
  if (!hasNotice) {
    notice.insertBlock(QTextBlockFormat(), QTextCharFormat());
    MarkTrimNotice(document->begin());
  }
  cursor.endEditBlock();
}

void InputLine::moveToEnd() { view_->setSelectedRange({view_->textLength(), 0}); }

// --- Edits.

bool InputLine::shouldChangeText(TextRange range, const QString& replacement) {
  // Keys typed while script runs are held (ConsoleKeys); what else would
  // change the text then is refused, visibly.
  if (halvorn::NodeJSWatchdog::isScriptBusy()) {
    if (output_) output_->notify(QStringLiteral("Not entered while a script runs: try again when it has ended\n"));
    return false;
  }
  if (enteringPaste_) {
    if (output_) output_->notify(QStringLiteral("Not entered while a paste is entered: try again when it has ended\n"));
    return false;
  }
  // Everything up to and including the last line break is the record.
  const int breakAt = lastBreak();
  if (breakAt >= 0 && range.location <= breakAt) return false;
  const int from = start();
  const bool breaksLine = ContainsLineBreak(replacement);

  if (range.length > 0) {
    if (range.location >= from) {
      if (!breaksLine) return true;
      enterLines(range, replacement);
      return false;
    }
    // From the prompt into the input: only the input part goes.
    if (range.end() > from) CursorOver(view_->document(), {from, range.end() - from}).removeSelectedText();
    return false;
  }
  // Text dropped or composed into the prompt would shift the prompt into the
  // input line.
  if (!breaksLine) return range.location >= from;
  enterLines(range, replacement);
  return false;
}

void InputLine::enterLines(TextRange range, const QString& replacement) {
  const input_text::Split split = input_text::SplitAtLastLineBreak(replacement);
  if (split.head.isEmpty()) {
    // Return: the whole input line as shown, whatever part of it is selected.
    TextRange whole;
    line(&whole);
    const QString entry = view_->plainText(whole);
    appendLine(QString(), styles_->input());
    evaluate_(entry);
    appendPrompt();
    pastedTail_ = split.tail;
    finishEntering(false);
    return;
  }
  // Complete lines pasted over a selection replace it; each pasted line is
  // echoed at the end of the record and evaluated on its own.
  if (range.length > 0) CursorOver(view_->document(), range).removeSelectedText();
  const QStringList lines = input_text::Lines(split.head);
  pasted_.assign(lines.begin(), lines.end());
  pastedTail_ = split.tail;
  enteringPaste_ = true;
  enterPasted();
}

void InputLine::enterPasted() {
  if (!enteringPaste_) return;
  QElapsedTimer slice;
  slice.start();
  // The view follows the paste unless the user scrolled away from the end.
  const QScrollBar* bar = view_->verticalScrollBar();
  const bool following = bar->value() == bar->maximum();
  // A line interrupted (Ctrl+C while it kept the main thread, or a quit
  // request) stops the rest of the paste as well.
  const unsigned long long interruptions = halvorn::NodeJSWatchdog::interruptionCount();
  while (!pasted_.empty()) {
    if (groupLeft_ == 0) {
      groupLeft_ = std::min<size_t>(pasted_.size(), kPasteGroupLines);
      if (recordAhead_) {
        recordAhead_(QStringList(pasted_.begin(), pasted_.begin() + static_cast<qsizetype>(groupLeft_)));
      }
    }
    const QString pasted = std::move(pasted_.front());
    pasted_.pop_front();
    --groupLeft_;
    appendLine(pasted, styles_->input());
    evaluate_(pasted);
    appendPrompt();
    if (halvorn::NodeJSWatchdog::interruptionCount() != interruptions) stopPaste();
    if (!enteringPaste_) return;
    // Only between groups: a paste of one group is entered at once.
    if (!pasted_.empty() && groupLeft_ == 0 && slice.elapsed() >= kPasteSliceMs) {
      // The window shows how far the paste is, and the loop turns.
      if (following) {
        ScrollToEndOfDocument(view_);
        moveToEnd();
      }
      pasteTurn_.start();
      if (!inTurns_) {
        inTurns_ = true;
        if (pasteChanged_) pasteChanged_();
      }
      return;
    }
  }
  enteringPaste_ = false;
  finishEntering(true);
}

void InputLine::stopPaste() {
  if (!enteringPaste_) return;
  const qsizetype dropped = static_cast<qsizetype>(pasted_.size()) + (pastedTail_.isEmpty() ? 0 : 1);
  enteringPaste_ = false;
  pasteTurn_.stop();
  pasted_.clear();
  groupLeft_ = 0;
  pastedTail_.clear();
  if (recordAhead_) recordAhead_({});
  if (output_) {
    output_->notify(QStringLiteral("Paste stopped: %1 pasted %2 not entered\n")
                        .arg(dropped)
                        .arg(dropped == 1 ? QStringLiteral("line was") : QStringLiteral("lines were")));
  }
  finishEntering(true);
}

void InputLine::finishEntering(bool pasted) {
  // What follows the last line break is the new input line, not evaluated.
  if (!pastedTail_.isEmpty()) appendText(pastedTail_, styles_->input());
  pastedTail_.clear();
  QTimer::singleShot(10, view_, [view = view_] { ScrollToEndOfDocument(view); });
  moveToEnd();
  if (!pasted) return;
  inTurns_ = false;
  if (pasteChanged_) pasteChanged_();
}

// --- Selections.

TextRange InputLine::willChangeSelection(TextRange oldRange, TextRange proposed) {
  const int from = start();
  // A press in the record moves the insertion point to the input start before
  // its drag begins: that move is not where the input line was being edited.
  const bool pressedOut = caretMovedOut_ && oldRange == TextRange{from, 0};
  if (oldRange.location >= from && !pressedOut) inputSelection_ = oldRange;
  caretMovedOut_ = false;
  pendingCopy_ = {};
  if (proposed.location >= from) return proposed;
  if (proposed.length == 0) {
    caretMovedOut_ = true;
    return {from, 0};
  }
  pendingCopy_ = proposed;
  // Begun in the prompt: the prompt itself is never part of a selection.
  if (proposed.location > lastBreak()) {
    return {from, std::max(0, proposed.end() - from)};
  }
  return proposed;
}

void InputLine::didFinishSelecting() {
  if (pendingCopy_.length == 0) return;
  const TextRange copied = pendingCopy_;
  pendingCopy_ = {};
  // setText replaces whatever the clipboard held, in every format.
  QGuiApplication::clipboard()->setText(view_->plainText(copied));
  if (output_) output_->notify(QStringLiteral("Copied selection to pasteboard\n"));
}

void InputLine::willEdit() {
  const int from = start();
  if (view_->selectedRange().location >= from) return;
  // Back to where the input line was being edited, or its end.
  int caret = inputSelection_.end();
  if (inputSelection_.location < from || caret > view_->textLength()) caret = view_->textLength();
  view_->setSelectedRange({caret, 0});
}
