// Line breaks in the console's text, as the console counts them
// (LineBreaks.h): U+000A to U+000D, U+0085, U+2028 and U+2029. In a QTextDocument, U+000A, U+000D and
// U+2029 become block boundaries (one position each); the others stay in a
// block's text.
//
// Long lines. Qt lays a block out in time that grows faster than its length
// when it has no break opportunity (a line of 100,000 characters takes about a
// second, 200,000 over three), so the console pane never keeps a block longer
// than about kLongestConsoleBlock units: a longer line goes on in the next
// block, which is marked as its continuation. That boundary, a "soft break",
// is one document position like every block boundary, but no line break: the
// console's text as copied and as evaluated leaves it out, and it is not the
// end of a line for the input line's rules. On screen a soft break starts a new
// display line, as wrapping would.
#pragma once

#include <QChar>
#include <QString>

#include "LineBreaks.h"

class QTextBlock;
class QTextCharFormat;
class QTextCursor;
class QTextDocument;

inline constexpr int kLongestConsoleBlock = 1024;

inline bool IsLineBreakCharacter(QChar character) { return line_breaks::IsLineBreak(character); }

// Lays every line of `document` out from the left, as a terminal does, with
// the prompt in front of the input, whatever script the line begins with
// (by default a line whose first letter is Hebrew or Arabic is laid out from
// the right). The text inside a line keeps its own direction.
void SetLeftToRight(QTextDocument* document);

// Whether `block` continues the line of the block before it (it begins after
// a soft break).
bool IsContinuationBlock(const QTextBlock& block);

// The document position of the last line break of `document`'s text (a block
// boundary other than a soft break, or a line-break character inside a
// block), or -1 when the text has none.
int LastLineBreakPosition(const QTextDocument& document);

// Inserts `text` at `cursor` in `format` (none: the cursor's own), as one edit
// of the document, so that its layout is redone once. "\n", "\r", "\r\n" and
// U+2029 end lines (a new block, never a continuation); other text goes into
// the current block and, where the block would grow past
// kLongestConsoleBlock, on into continuation blocks (never between the two
// halves of a surrogate pair). The cursor ends after the text.
void InsertConsoleText(QTextCursor& cursor, const QString& text, const QTextCharFormat* format = nullptr);

// The text of `document` from `from` to `to` (clamped), without soft breaks,
// with every other block boundary and each U+2028 as "\n": the text as it was
// given, for the clipboard and for evaluation.
QString ConsoleTextOf(const QTextDocument& document, int from, int to);
