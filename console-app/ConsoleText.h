// Line breaks in the console's text, as the console counts them: U+000A to
// U+000D, U+0085, U+2028 and U+2029. In a QTextDocument, U+000A, U+000D and
// U+2029 become block boundaries (one position each); the others stay in a
// block's text.
#pragma once

#include <QChar>

class QTextDocument;

bool IsLineBreakCharacter(QChar character);

// The document position of the last line break of `document`'s text (a block
// boundary or a line-break character inside the last block), or -1 when the
// text has none.
int LastLineBreakPosition(const QTextDocument& document);
