// The text rules of the console's input line: how pasted text is cut into
// lines, and how an entry is trimmed and prepared for evaluation. Plain
// functions, no state. Line breaks are the console's (ConsoleText.h).
#pragma once

#include <QString>
#include <QStringList>

namespace input_text {

// The longest entry the history keeps. The history is read and written whole
// at every Return and arrow key, so an entry of megabytes would slow each of
// them down for good; a longer entry is evaluated but not kept, with a notice.
inline constexpr qsizetype kLongestHistoryEntry = 100'000;

// White space and line breaks: the separators (Unicode Zs, Zl, Zp), U+0009 to
// U+000D and U+0085.
bool IsWhitespaceOrNewline(QChar c);

// `text` without white space and line breaks at either end.
QString Trimmed(const QString& text);

// `text` cut at its last line break (a "\r\n" counts as one): head before it,
// tail after it. Without a line break, head is empty and tail is `text`.
struct Split {
  QString head;
  QString tail;
};
Split SplitAtLastLineBreak(const QString& text);

// The lines of `text` in order: split at every "\n", "\r", "\r\n" (one
// terminator), U+0085, U+2028 and U+2029; terminators are not included; an
// empty line between two terminators is; nothing after a final terminator.
// (U+000B and U+000C break lines on screen but end no line here, as in the
// platform's line enumeration.)
QStringList Lines(const QString& text);

// What is evaluated for a trimmed entry: in parentheses when it begins with
// "{", "[" or "function", so that an object literal, an array or a function
// declaration yields its value.
QString SourceForEvaluation(const QString& trimmedEntry);

// An entry as the input line can show it: every line break (a "\r\n" as one)
// becomes a blank. The input line is the console's last line, so text with a
// line break in it cannot be one.
QString OnOneLine(const QString& entry);

}  // namespace input_text
