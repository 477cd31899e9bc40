/*
 * Turns the stored font choice and a fixed palette into character formats, and stamps prompts with
 * them. Building the table also touches the settings: choosing the large face may store it, and
 * the small face is then looked up through that same setting. Resizing works on a copy and
 * rewrites point sizes only, so faces and colours stay as built.
 */
#include "ConsoleStyles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QTextCursor>
#include <QTextDocument>

#include "ConsoleSettings.h"
#include "halvorn/Assert.h"

namespace {

// The console's preferred face. When the system has it, it becomes this
// application's fixed-pitch font for good.
constexpr char kPreferredFontFamily[] = "M+ 1m light";
constexpr char kFixedPitchFontKey[] = "fixedPitchFont";

QTextCharFormat Style(const QFont& font, const QColor& color) {
  QTextCharFormat format;
  format.setFont(font, QTextCharFormat::FontPropertiesAll);
  format.setForeground(color);
  return format;
}

// A fragment made from plain text would take the format of the text it is
// inserted after; one cut from a document keeps its own, empty, format.
QTextDocumentFragment NewlineWithoutAttributes() {
  QTextDocument document;
  QTextCursor(&document).insertText(QStringLiteral("\n"), QTextCharFormat());
  return QTextDocumentFragment(&document);
}

QColor White(qreal white, qreal alpha) { return QColor::fromRgbF(white, white, white, alpha); }

QFont LargeFont() {
  const QString preferred = QString::fromLatin1(kPreferredFontFamily);
  if (!QFontDatabase::hasFamily(preferred)) return UserFixedPitchFont(kConsoleFontSize);
  // The result is not checked: if the write fails, this font still has the preferred face, while
  // later lookups go by what the settings file holds.
  WriteConsoleSetting(QString::fromLatin1(kFixedPitchFontKey), preferred);
  QFont font(preferred);
  font.setPointSizeF(kConsoleFontSize);
  return font;
}

}  // namespace

QFont UserFixedPitchFont(qreal pointSize) {
  const QString family = OpenConsoleSettings()->value(QString::fromLatin1(kFixedPitchFontKey)).toString();
  // A stored family that is not installed is passed over here, because Qt would substitute another
  // face for it, perhaps not a fixed-pitch one.
  QFont font = !family.isEmpty() && QFontDatabase::hasFamily(family) ? QFont(family)
                                                                      : QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(pointSize);
  return font;
}

ConsoleStyles ConsoleStyles::make() {
  HALVORN_ASSERT(qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr);
  // Must come before the small font: it may store the preferred face, which the next lookup reads
  // back.
  const QFont large = LargeFont();
  const QFont small = UserFixedPitchFont(kOutputFontSize);
  ConsoleStyles styles;
  styles.newline_ = NewlineWithoutAttributes();
  styles.inputLineColor_ = White(1.0, 0.8);
  styles.formats_[Prompt] = Style(large, White(1.0, 0.4));
  styles.formats_[Input] = Style(large, styles.inputLineColor_);
  styles.formats_[Result] = Style(large, QColor::fromRgbF(0.7, 0.9, 1.0, 0.8));
  styles.formats_[Error] = Style(large, QColor::fromRgbF(1.0, 0.5, 0.5, 0.9));
  styles.formats_[Stdout] = Style(small, QColor::fromRgbF(0.8, 1.0, 0.8, 0.8));
  styles.formats_[Stderr] = Style(small, QColor::fromRgbF(1.0, 0.8, 0.8, 0.8));
  styles.formats_[Meta] = Style(small, QColor::fromRgbF(1.0, 1.0, 1.0, 0.4));
  return styles;
}

ConsoleStyles ConsoleStyles::zoomed(double factor) const {
  ConsoleStyles styles = *this;
  for (int i = 0; i < kCount; ++i) {
    // Sizes start from the constants, not the current size, so zooms do not compound: factor 2
    // gives 26 and 22 even on a table already zoomed. The comparison relies on Index listing the
    // console pane's styles before Stdout.
    styles.formats_[i].setFontPointSize((i < Stdout ? kConsoleFontSize : kOutputFontSize) * factor);
  }
  return styles;
}

QTextDocumentFragment ConsoleStyles::linePrefix() const {
  QTextDocument document;
  QTextCursor cursor(&document);
  cursor.insertText(QDateTime::currentDateTime().toString(kLinePrefixFormat), prompt());
  return QTextDocumentFragment(&document);
}
