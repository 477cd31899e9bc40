// The console's styles: colours, fonts and character formats shared by every
// append, as one table that does not change once made. The controller owns
// the table in use; the font zoom replaces it with a resized copy
// (zoomed()), never edits it.
//
// Caveat: QFont and the font database are usable only once the QApplication
// exists, so a table can only be made after it (make() asserts that).
#pragma once

#include <QColor>
#include <QFont>
#include <QLatin1String>
#include <QTextCharFormat>
#include <QTextDocumentFragment>

#include <array>

// The prompt's time format. It yields one character per format character, so
// its length (11) is also the width of every prompt.
inline constexpr QLatin1String kLinePrefixFormat("HH:mm:ss > ");

// Captured output is continued on a new line of the output pane after this
// many UTF-16 units of one line (see AppDelegate::appendOutput).
inline constexpr int kLongestOutputLine = 4096;

// The point sizes of the console pane's and the output pane's text at no zoom.
inline constexpr qreal kConsoleFontSize = 13;
inline constexpr qreal kOutputFontSize = 11;

class ConsoleStyles {
 public:
  // The styles at no zoom. Needs the QApplication (asserted). When the system
  // has the console's preferred face, it becomes the application's
  // fixed-pitch font for good.
  static ConsoleStyles make();

  // The same faces and colours at `factor` times the sizes of make().
  ConsoleStyles zoomed(double factor) const;

  // The seven styles: each a font and a foreground colour.
  const QTextCharFormat& prompt() const { return formats_[Prompt]; }
  const QTextCharFormat& input() const { return formats_[Input]; }  // echoed input, lines from the history
  const QTextCharFormat& result() const { return formats_[Result]; }
  const QTextCharFormat& error() const { return formats_[Error]; }  // evaluation errors
  const QTextCharFormat& standardOutput() const { return formats_[Stdout]; }
  const QTextCharFormat& standardError() const { return formats_[Stderr]; }
  const QTextCharFormat& meta() const { return formats_[Meta]; }  // notices in the output pane

  // White, alpha 0.8: typed and echoed input, and the panes' text colour.
  const QColor& inputLineColor() const { return inputLineColor_; }
  // One line feed and no attributes.
  const QTextDocumentFragment& newline() const { return newline_; }

  // The prompt for this moment: the local time as kLinePrefixFormat, in
  // prompt().
  QTextDocumentFragment linePrefix() const;

 private:
  // The first four are the console pane's, the others the output pane's.
  enum Index { Prompt, Input, Result, Error, Stdout, Stderr, Meta, kCount };

  ConsoleStyles() = default;

  std::array<QTextCharFormat, kCount> formats_;
  QColor inputLineColor_;
  QTextDocumentFragment newline_;
};

// The fixed-pitch font of this application at `pointSize`: the face named by
// its setting "fixedPitchFont" when the system has it, else the system's
// fixed-pitch font. Only Ostrelle's own settings are read; no preference of
// the desktop is ever changed.
QFont UserFixedPitchFont(qreal pointSize);
