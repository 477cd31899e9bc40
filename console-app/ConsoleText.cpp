/*
 * Maps text onto document blocks and back. Insertion starts a new block at line ends and at the
 * length limit, and tags blocks of the second kind with a custom block property. The reading
 * functions consult that tag to tell a line end from a mere split, so a block created with the
 * wrong format would change what is read back.
 */
#include "ConsoleText.h"

#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>

#include <algorithm>

#include "LineBreaks.h"

namespace {

// Marks a block that continues the line of the block before it.
constexpr int kContinuationProperty = QTextFormat::UserProperty + 0x4f53;

// Given explicitly for each new line: insertBlock() without a format copies the current block's,
// so a line begun after a continuation block would inherit its mark.
QTextBlockFormat LineStartFormat() { return QTextBlockFormat(); }

QTextBlockFormat ContinuationFormat() {
  QTextBlockFormat format;
  format.setProperty(kContinuationProperty, true);
  return format;
}

}  // namespace

void SetLeftToRight(QTextDocument* document) {
  QTextOption option = document->defaultTextOption();
  option.setTextDirection(Qt::LeftToRight);
  document->setDefaultTextOption(option);
}

bool IsContinuationBlock(const QTextBlock& block) {
  return block.isValid() && block.blockFormat().boolProperty(kContinuationProperty);
}

int LastLineBreakPosition(const QTextDocument& document) {
  for (QTextBlock block = document.lastBlock(); block.isValid(); block = block.previous()) {
    const QString text = block.text();
    for (qsizetype i = text.size() - 1; i >= 0; --i) {
      if (IsLineBreakCharacter(text.at(i))) return block.position() + static_cast<int>(i);
    }
    // The line holds no break itself, so the answer is the boundary before its first block: with
    // blocks "ab" and "cd", the second starts at 3 and the result is 2.
    if (!IsContinuationBlock(block)) return block.previous().isValid() ? block.position() - 1 : -1;
  }
  return -1;
}

void InsertConsoleText(QTextCursor& cursor, const QString& text, const QTextCharFormat* format) {
  if (text.isEmpty()) {
    cursor.removeSelectedText();
    return;
  }
  const QTextCharFormat charFormat = format ? *format : cursor.charFormat();
  cursor.beginEditBlock();
  if (cursor.hasSelection()) cursor.removeSelectedText();
  // Room left in the block the text goes into.
  const QTextBlock block = cursor.block();
  // length() counts the block separator, hence the + 1: a block of 1000 characters has length 1001
  // and leaves room for 24.
  qsizetype room = std::max(0, kLongestConsoleBlock - block.length() + 1);
  qsizetype runStart = 0;
  auto insertRun = [&](qsizetype end) {
    while (runStart < end) {
      if (room <= 0) {
        cursor.insertBlock(ContinuationFormat(), charFormat);
        room = kLongestConsoleBlock;
      }
      qsizetype take = std::min(room, end - runStart);
      // A surrogate pair stays in one block.
      if (take < end - runStart && text.at(runStart + take - 1).isHighSurrogate()) --take;
      // One unit of room was left and a surrogate pair comes next; zero room makes the next pass
      // open a continuation block, where the pair fits.
      if (take == 0) {
        room = 0;
        continue;
      }
      cursor.insertText(text.mid(runStart, take), charFormat);
      runStart += take;
      room -= take;
    }
  };
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (!line_breaks::StartsNewBlock(text.at(i))) continue;
    insertRun(i);
    if (text.at(i) == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
    cursor.insertBlock(LineStartFormat(), charFormat);
    room = kLongestConsoleBlock;
    runStart = i + 1;
  }
  insertRun(text.size());
  cursor.endEditBlock();
}

QString ConsoleTextOf(const QTextDocument& document, int from, int to) {
  const int length = document.characterCount() - 1;
  from = std::clamp(from, 0, length);
  to = std::clamp(to, from, length);
  QString text;
  text.reserve(to - from);
  for (QTextBlock block = document.findBlock(from); block.isValid() && block.position() <= to;
       block = block.next()) {
    const int start = block.position();
    // A boundary before `from` is outside the range: for "ab" and "cd", 1 to 4 gives "b\nc", but 3
    // to 4 gives just "c".
    if (start > from && !IsContinuationBlock(block)) text += u'\n';
    const int begin = std::max(from, start) - start;
    const int end = std::min(to, start + block.length() - 1) - start;
    if (end > begin) text += QStringView(block.text()).mid(begin, end - begin);
  }
  text.replace(QChar::LineSeparator, u'\n');
  return text;
}
