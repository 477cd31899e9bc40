// The console's styles: colours, fonts and character formats shared by every
// append, built once by AppDelegate::load() and kept for the rest of the
// process.
//
// Caveat: QFont and the font database are usable only once the QApplication
// exists, so these cannot be built at static initialisation. Until load() ran
// they hold default (empty) values; only load() writes them.
#pragma once

#include <QColor>
#include <QFont>
#include <QLatin1String>
#include <QTextCharFormat>
#include <QTextDocumentFragment>

// The prompt's time format. It yields one character per format character, so
// its length (11) is also the width of every prompt.
inline constexpr QLatin1String kLinePrefixFormat("HH:mm:ss > ");

// Captured output is continued on a new line of the output pane after this
// many UTF-16 units of one line (see AppDelegate::appendOutput).
inline constexpr int kLongestOutputLine = 4096;

// One line feed and no attributes.
extern QTextDocumentFragment kNewlineAttrStr;
// White, alpha 0.8: typed and echoed input, and the panes' text colour.
extern QColor kInputLineColor;

// The seven styles: each a font and a foreground colour.
extern QTextCharFormat kLinePrefixAttributes;   // prompt
extern QTextCharFormat kInputStringAttributes;  // echoed input, lines from the history
extern QTextCharFormat kResultStringAttributes; // results
extern QTextCharFormat kErrorStringAttributes;  // evaluation errors
extern QTextCharFormat kStdoutStringAttributes; // standard output
extern QTextCharFormat kStderrStringAttributes; // standard error
extern QTextCharFormat kMetaStringAttributes;   // notices in the output pane

// The fixed-pitch font of this application at `pointSize`: the face named by
// its setting "fixedPitchFont" when the system has it, else the system's
// fixed-pitch font. Only Ostrelle's own settings are read; no preference of
// the desktop is ever changed.
QFont UserFixedPitchFont(qreal pointSize);
