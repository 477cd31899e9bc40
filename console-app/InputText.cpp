/*
 * Cuts pasted text into lines and prepares an entry for evaluation or display, by stateless index
 * scans over UTF-16 units. Two sets of breaks are in play: SplitAtLastLineBreak() and OnOneLine()
 * ask IsLineBreakCharacter(), while Lines() asks EndsEnteredLine(), which passes over U+000B and
 * U+000C. The scans that look for breaks treat "\r\n" as a pair, so it never counts twice.
 */
#include "InputText.h"

#include "ConsoleText.h"
#include "LineBreaks.h"

namespace input_text {

bool IsWhitespaceOrNewline(QChar c) {
  const char16_t u = c.unicode();
  if ((u >= 0x0009 && u <= 0x000D) || u == 0x0085) return true;
  const QChar::Category category = c.category();
  return category == QChar::Separator_Space || category == QChar::Separator_Line ||
         category == QChar::Separator_Paragraph;
}

QString Trimmed(const QString& text) {
  qsizetype start = 0;
  qsizetype end = text.size();
  while (start < end && IsWhitespaceOrNewline(text.at(start))) ++start;
  while (end > start && IsWhitespaceOrNewline(text.at(end - 1))) --end;
  return text.mid(start, end - start);
}

Split SplitAtLastLineBreak(const QString& text) {
  for (qsizetype i = text.size() - 1; i >= 0; --i) {
    if (!IsLineBreakCharacter(text.at(i))) continue;
    // Scanning backwards meets the "\n" of a pair first: in "a\r\nb", i is 2 and start 1, so no
    // "\r" stays on the head.
    const qsizetype start = (text.at(i) == u'\n' && i > 0 && text.at(i - 1) == u'\r') ? i - 1 : i;
    return {text.left(start), text.mid(i + 1)};
  }
  return {QString(), text};
}

QStringList Lines(const QString& text) {
  QStringList lines;
  qsizetype start = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (!line_breaks::EndsEnteredLine(text.at(i))) continue;
    lines.append(text.mid(start, i - start));
    // Without this skip "a\r\nb" would yield an empty line between "a" and "b".
    if (text.at(i) == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.append(text.mid(start));
  return lines;
}

QString SourceForEvaluation(const QString& trimmedEntry) {
  // Only the very first characters are tested, so leading white space would defeat the check.
  if (trimmedEntry.startsWith(u'{') || trimmedEntry.startsWith(u'[') ||
      trimmedEntry.startsWith(QLatin1String("function"))) {
    return QLatin1Char('(') + trimmedEntry + QLatin1Char(')');
  }
  return trimmedEntry;
}

QString OnOneLine(const QString& entry) {
  QString line;
  line.reserve(entry.size());
  for (qsizetype i = 0; i < entry.size(); ++i) {
    const QChar c = entry.at(i);
    if (!IsLineBreakCharacter(c)) {
      line.append(c);
      continue;
    }
    if (c == u'\r' && i + 1 < entry.size() && entry.at(i + 1) == u'\n') ++i;
    line.append(u' ');
  }
  return line;
}

}  // namespace input_text
