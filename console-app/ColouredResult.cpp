/*
 * Cuts text carrying ANSI escape sequences into runs of one format each. Parse collects characters
 * under a current format; at a sequence ending in m it closes the run and lets ApplySgr change
 * that format for what follows. ApplySgr works through the codes in order, giving 38 and 48 to
 * ApplyExtendedColour, which also takes the parameters after them, and the rest to Apply. The base
 * format goes along to Apply because resets return to it, not to Qt's defaults.
 */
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

// Colour n of the 256-colour table: the 16 above, a 6x6x6 cube, 24 greys.
QColor Indexed(int n) {
  if (n < 8) return Foreground(30 + n);
  if (n < 16) return Foreground(90 + n - 8);
  if (n < 232) {
    const int cube = n - 16;
    // The steps 0 to 5 become 0, 95, 135, 175, 215 and 255. For n = 208, cube is 192: 192 / 36 =
    // 5, 192 / 6 % 6 = 2 and 192 % 6 = 0, which gives (255, 135, 0).
    const auto level = [](int step) { return step == 0 ? 0 : 55 + 40 * step; };
    return QColor(level(cube / 36), level(cube / 6 % 6), level(cube % 6));
  }
  const int grey = 8 + 10 * (n - 232);
  return QColor(grey, grey, grey);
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
  } else if ((code >= 40 && code <= 47) || (code >= 100 && code <= 107)) {
    // Background codes lie 10 above their foreground codes: 41 becomes 31 and 100 becomes 90, so
    // both share one palette.
    format.setBackground(Foreground(code - 10));
  } else if (code == 49) {
    format.setBackground(base.background());
  }
}

// 38 or 48 and what follows at `at`: "5;n" or "2;r;g;b". Returns how many
// parameters after the 38 or 48 it took.
int ApplyExtendedColour(const QVector<int>& parameters, qsizetype at, QTextCharFormat& format) {
  const bool background = parameters.at(at) == 48;
  // Checked before each form is read, so that no index runs past the end. For {38, 5, 208} at 0 it
  // is 2, just enough for the indexed form.
  const qsizetype left = parameters.size() - at - 1;
  QColor colour;
  int taken = 0;
  if (left >= 2 && parameters.at(at + 1) == 5) {
    colour = Indexed(qBound(0, parameters.at(at + 2), 255));
    taken = 2;
  } else if (left >= 4 && parameters.at(at + 1) == 2) {
    colour = QColor(qBound(0, parameters.at(at + 2), 255), qBound(0, parameters.at(at + 3), 255),
                    qBound(0, parameters.at(at + 4), 255));
    taken = 4;
  } else {
    return static_cast<int>(left);  // malformed: the rest of the sequence is its
  }
  if (background) {
    format.setBackground(colour);
  } else {
    format.setForeground(colour);
  }
  return taken;
}

}  // namespace

void ApplySgr(const QVector<int>& parameters, QTextCharFormat& format, const QTextCharFormat& base) {
  if (parameters.isEmpty()) format = base;
  for (qsizetype i = 0; i < parameters.size(); ++i) {
    const int code = parameters.at(i);
    if (code == 38 || code == 48) {
      // The loop's own ++i steps past the 38 or 48 itself: in {38, 5, 208, 1}, i goes from 0 to 2
      // and then to 3, where 1 sets bold.
      i += ApplyExtendedColour(parameters, i, format);
    } else {
      Apply(code, format, base);
    }
  }
}

QVector<Run> Parse(const QString& ansi, const QTextCharFormat& base) {
  QVector<Run> runs;
  QTextCharFormat format = base;
  QString text;
  auto flush = [&] {
    // Sequences that follow each other directly have no text between them and make no empty run.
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
    // A sequence cut off by the end of the text is dropped; the text before it is still flushed
    // below.
    if (end >= ansi.size()) break;
    if (ansi.at(end) == u'm') {
      // The text so far must be stored before the format changes, or it would take on the new
      // style.
      flush();
      QVector<int> codes;
      // An empty parameter counts as 0: ESC [ m gives {0}, a plain reset, and ESC [ ; 1 m gives
      // {0, 1}, a reset followed by bold.
      for (const QString& code : ansi.mid(i + 2, end - i - 2).split(u';')) codes.append(code.isEmpty() ? 0 : code.toInt());
      ApplySgr(codes, format, base);
    }
    i = end;
  }
  flush();
  return runs;
}

bool Enabled() { return OpenConsoleSettings()->value(QStringLiteral("colouredResults"), true).toBool(); }

}  // namespace coloured_result
