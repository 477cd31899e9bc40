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

// Whether results are shown in colour: the setting "colouredResults"
// (default true), read afresh each time.
bool Enabled();

}  // namespace coloured_result
