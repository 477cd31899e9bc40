#include "ColouredResult.h"

#include <QColor>
#include <QFont>

#include "ConsoleSettings.h"

namespace coloured_result {

namespace {

constexpr qreal kAlpha = 0.85;

// The foreground of an SGR colour code (30-37, 90-97), on the dark panes.
QColor Foreground(int code) {
  switch (code) {
    case 30: case 90: return QColor::fromRgbF(0.62, 0.64, 0.68, kAlpha);  // black, grey: undefined
    case 31: case 91: return QColor::fromRgbF(1.0, 0.58, 0.52, kAlpha);   // red: regular expressions
    case 32: case 92: return QColor::fromRgbF(0.62, 0.92, 0.58, kAlpha);  // green: strings, symbols
    case 33: case 93: return QColor::fromRgbF(1.0, 0.82, 0.45, kAlpha);   // yellow: numbers, booleans
    case 34: case 94: return QColor::fromRgbF(0.55, 0.72, 1.0, kAlpha);   // blue
    case 35: case 95: return QColor::fromRgbF(0.92, 0.62, 1.0, kAlpha);   // magenta: dates
    case 36: case 96: return QColor::fromRgbF(0.45, 0.9, 0.92, kAlpha);   // cyan: special values
    default: return QColor::fromRgbF(0.95, 0.95, 0.95, kAlpha);           // white
  }
}

void Apply(int code, QTextCharFormat& format, const QTextCharFormat& base) {
  if (code == 0) {
    format = base;
  } else if (code == 1) {
    format.setFontWeight(QFont::Bold);
  } else if (code == 22) {
    format.setFontWeight(base.fontWeight());
  } else if (code == 3) {
    format.setFontItalic(true);
  } else if (code == 23) {
    format.setFontItalic(base.fontItalic());
  } else if (code == 4) {
    format.setFontUnderline(true);
  } else if (code == 24) {
    format.setFontUnderline(base.fontUnderline());
  } else if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97)) {
    format.setForeground(Foreground(code));
  } else if (code == 39) {
    format.setForeground(base.foreground());
  }
}

}  // namespace

QVector<Run> Parse(const QString& ansi, const QTextCharFormat& base) {
  QVector<Run> runs;
  QTextCharFormat format = base;
  QString text;
  auto flush = [&] {
    if (!text.isEmpty()) runs.append({text, format});
    text.clear();
  };
  for (qsizetype i = 0; i < ansi.size(); ++i) {
    if (ansi.at(i) != u'\x1b' || i + 1 >= ansi.size() || ansi.at(i + 1) != u'[') {
      text += ansi.at(i);
      continue;
    }
    // ESC [ parameters final-byte; only "m" (SGR) changes the style.
    qsizetype end = i + 2;
    while (end < ansi.size() && (ansi.at(end).isDigit() || ansi.at(end) == u';')) ++end;
    if (end >= ansi.size()) break;
    if (ansi.at(end) == u'm') {
      flush();
      const QString parameters = ansi.mid(i + 2, end - i - 2);
      for (const QString& code : parameters.split(u';')) Apply(code.isEmpty() ? 0 : code.toInt(), format, base);
    }
    i = end;
  }
  flush();
  return runs;
}

bool Enabled() { return OpenConsoleSettings()->value(QStringLiteral("colouredResults"), true).toBool(); }

}  // namespace coloured_result
