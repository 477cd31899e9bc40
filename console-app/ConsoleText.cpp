#include "ConsoleText.h"

#include <QTextBlock>
#include <QTextDocument>

bool IsLineBreakCharacter(QChar character) {
  const char16_t code = character.unicode();
  return (code >= 0x000A && code <= 0x000D) || code == 0x0085 || code == 0x2028 || code == 0x2029;
}

int LastLineBreakPosition(const QTextDocument& document) {
  const QTextBlock last = document.lastBlock();
  const QString text = last.text();
  for (qsizetype i = text.size() - 1; i >= 0; --i) {
    if (IsLineBreakCharacter(text.at(i))) return last.position() + static_cast<int>(i);
  }
  return last.previous().isValid() ? last.position() - 1 : -1;
}
