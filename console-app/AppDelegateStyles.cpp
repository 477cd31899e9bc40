// The console's styles and its prompt.
#include <QCoreApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QTextCursor>
#include <QTextDocument>

#include <memory>

#include "AppDelegate.h"
#include "ConsoleSettings.h"
#include "halvorn/Assert.h"

// Holds the console's text styles as globals and builds the prompt from them. They start out
// default-constructed and get their values in load(), which needs the application object because
// it looks up fonts. Settings carry the choice of font family from LargeFont() to
// UserFixedPitchFont(), so both sizes share one face. linePrefix() uses the prompt style, so
// load() has to run before the first prompt.
QTextDocumentFragment kNewlineAttrStr;
QColor kInputLineColor;
QTextCharFormat kLinePrefixAttributes;
QTextCharFormat kInputStringAttributes;
QTextCharFormat kResultStringAttributes;
QTextCharFormat kErrorStringAttributes;
QTextCharFormat kStdoutStringAttributes;
QTextCharFormat kStderrStringAttributes;
QTextCharFormat kMetaStringAttributes;

namespace {

// The console's preferred face. When the system has it, it becomes this
// application's fixed-pitch font for good.
constexpr char kPreferredFontFamily[] = "M+ 1m light";
constexpr char kFixedPitchFontKey[] = "fixedPitchFont";
constexpr qreal kLargeFontSize = 13;
constexpr qreal kSmallFontSize = 11;

// FontPropertiesAll writes every font property into the format, so text inserted with it takes
// none of them from the document's default font.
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
  // Without the preferred face the setting stays as it was, and the fixed-pitch font found through
  // it is used instead.
  if (!QFontDatabase::hasFamily(preferred)) return UserFixedPitchFont(kLargeFontSize);
  WriteConsoleSetting(QString::fromLatin1(kFixedPitchFontKey), preferred);
  QFont font(preferred);
  font.setPointSizeF(kLargeFontSize);
  return font;
}

}  // namespace

QFont UserFixedPitchFont(qreal pointSize) {
  const QString family = OpenConsoleSettings()->value(QString::fromLatin1(kFixedPitchFontKey)).toString();
  // A stored family may have been uninstalled since it was written, so it is checked again; a
  // missing setting reads as empty and gives the system's fixed font.
  QFont font = !family.isEmpty() && QFontDatabase::hasFamily(family) ? QFont(family)
                                                                      : QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(pointSize);
  return font;
}

void AppDelegate::load() {
  static bool loaded = false;
  if (loaded) return;
  HALVORN_ASSERT(qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr);
  loaded = true;

  // Must come before the small font: LargeFont() may store the family that UserFixedPitchFont()
  // reads on the next line.
  const QFont large = LargeFont();
  const QFont small = UserFixedPitchFont(kSmallFontSize);
  kNewlineAttrStr = NewlineWithoutAttributes();
  kInputLineColor = White(1.0, 0.8);

  kLinePrefixAttributes = Style(large, White(1.0, 0.4));
  kInputStringAttributes = Style(large, kInputLineColor);
  kResultStringAttributes = Style(large, QColor::fromRgbF(0.7, 0.9, 1.0, 0.8));
  kErrorStringAttributes = Style(large, QColor::fromRgbF(1.0, 0.5, 0.5, 0.9));
  kStdoutStringAttributes = Style(small, QColor::fromRgbF(0.8, 1.0, 0.8, 0.8));
  kStderrStringAttributes = Style(small, QColor::fromRgbF(1.0, 0.8, 0.8, 0.8));
  kMetaStringAttributes = Style(small, QColor::fromRgbF(1.0, 1.0, 1.0, 0.4));
}

QTextDocumentFragment AppDelegate::linePrefix() {
  QTextDocument document;
  QTextCursor cursor(&document);
  // The input line is located by kLinePrefixFormat.size(), so the formatted time must be exactly
  // as long as the format string.
  cursor.insertText(QDateTime::currentDateTime().toString(kLinePrefixFormat), kLinePrefixAttributes);
  return QTextDocumentFragment(&document);
}
