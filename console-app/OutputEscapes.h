// Terminal escape sequences in one captured stream, taken as a terminal takes
// them: SGR sequences (ESC [ … m) style the text after them, in that stream,
// until changed or reset, across chunks and lines (ApplySgr of
// ColouredResult); every other control sequence (CSI, OSC, a character-set
// choice, a two-character escape) is consumed and not shown. A sequence cut
// by the end of a chunk waits for the next one; one that runs on for more
// than kLongestSequence units is no sequence, and shows as text. The bytes
// saved with Save Output As keep the sequences as they were written.
//
// Caveat: the style is kept as the sequences since the stream last returned
// to its plain style (at most kReplayedSequences, the oldest forgotten), so
// that a base format that changes (a new font size) keeps the colours.
#pragma once

#include <QString>
#include <QTextCharFormat>
#include <QVector>

#include "ColouredResult.h"

class OutputEscapes {
 public:
  static constexpr qsizetype kLongestSequence = 4096;
  static constexpr qsizetype kReplayedSequences = 32;

  // `text`, the stream's next chunk, as runs of what shows, each in `base`
  // with the styles in effect at its start.
  QVector<coloured_result::Run> decode(const QString& text, const QTextCharFormat& base);

 private:
  // The end of the sequence that starts at `at` (its last unit), or -1 when
  // `text` ends inside it.
  static qsizetype SequenceEnd(const QString& text, qsizetype at);
  void apply(QStringView sequence, const QTextCharFormat& base);
  QTextCharFormat current(const QTextCharFormat& base);

  QString pending_;
  QVector<QVector<int>> sequences_;  // SGR parameters since the plain style
  QTextCharFormat format_;
  QTextCharFormat base_;
};
