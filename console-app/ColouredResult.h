// Results in colour: util.inspect's ANSI styles (SGR sequences) turned into
// character formats of the result style's palette, each readable on the
// console's dark background: numbers, booleans and bigints amber, strings and
// symbols green, undefined grey, null bold, special values (functions,
// getters, [Circular]) cyan, dates magenta, regular expressions coral, module
// names underlined. Sequences it does not know are dropped, never shown.
#pragma once

#include <QString>
#include <QTextCharFormat>
#include <QVector>

namespace coloured_result {

struct Run {
  QString text;
  QTextCharFormat format;
};

// `ansi` cut into runs, each in `base` with its styles applied.
QVector<Run> Parse(const QString& ansi, const QTextCharFormat& base);

// The parameters of one SGR sequence ("ESC [ 1;31 m" gives {1, 31}; an empty
// one is 0) applied to `format`, whose plain state is `base`: bold, italic,
// underline, the 16 colours, 256-colour and RGB colours (38;5;n, 38;2;r;g;b,
// and 48 for the background), and their resets. Other codes change nothing.
void ApplySgr(const QVector<int>& parameters, QTextCharFormat& format, const QTextCharFormat& base);

// Whether results are shown in colour: the setting "colouredResults"
// (default true), read afresh each time.
bool Enabled();

}  // namespace coloured_result
