// The console's line breaks, defined once: U+000A to U+000D, U+0085, U+2028
// and U+2029. Each part of the console needs a subset of them, named here by
// what it is for, so that they cannot drift apart:
//   - a line break at all (the input line's rules, the record's last line);
//   - the end of an entered line (pasted text cut into lines): all but
//     U+000B and U+000C, which break lines on screen but end no line in the
//     platform's line enumeration;
//   - a new block in a QTextDocument ("\n", "\r", U+2029), as
//     QTextCursor::insertText makes one;
//   - the end of a line of captured output: a new block or U+2028.
#pragma once

#include <QChar>

namespace line_breaks {

enum class Kind {
  None,
  Block,      // U+000A, U+000D, U+2029
  Separator,  // U+2028
  NextLine,   // U+0085
  Vertical,   // U+000B, U+000C
};

constexpr Kind KindOf(char16_t code) {
  switch (code) {
    case 0x000A:
    case 0x000D:
    case 0x2029:
      return Kind::Block;
    case 0x2028:
      return Kind::Separator;
    case 0x0085:
      return Kind::NextLine;
    case 0x000B:
    case 0x000C:
      return Kind::Vertical;
    default:
      return Kind::None;
  }
}

inline bool IsLineBreak(QChar c) { return KindOf(c.unicode()) != Kind::None; }
inline bool EndsEnteredLine(QChar c) {
  const Kind kind = KindOf(c.unicode());
  return kind != Kind::None && kind != Kind::Vertical;
}
inline bool StartsNewBlock(QChar c) { return KindOf(c.unicode()) == Kind::Block; }
inline bool EndsOutputLine(QChar c) {
  const Kind kind = KindOf(c.unicode());
  return kind == Kind::Block || kind == Kind::Separator;
}

}  // namespace line_breaks
