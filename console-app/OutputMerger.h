// Puts the text of several output streams (standard output, standard error,
// the console's own notices) into one pane without ever splicing one
// stream's text into another's unfinished line.
//
// The pane's last line belongs to the stream that began it until that line
// ends. Text of another stream that comes meanwhile waits; the owner's text
// goes on being placed, and once its line ends, what waited follows. When
// the owner's line does not end within the hold time of the caller (see
// OutputPane), expire() ends it with a line break of its own and places
// what waited. Within each stream the order is always kept; between streams
// it is the order of arrival except where a wait reorders it.
//
// Line ends are "\n", "\r" ("\r\n" counts as one), U+2028 and U+2029, as the
// output pane counts them. No timer of its own and no Qt event loop needed.
#pragma once

#include <QString>
#include <QTextCharFormat>

#include <deque>
#include <functional>

#include "LineBreaks.h"

class OutputMerger {
 public:
  struct Piece {
    int stream = 0;
    QString text;
    QTextCharFormat format;
  };
  using Place = std::function<void(const Piece& piece)>;

  explicit OutputMerger(Place place) : place_(std::move(place)) {}

  // Text of `stream`, in `format`: placed now, or after the open line of
  // another stream ended (or expired).
  void feed(int stream, const QString& text, const QTextCharFormat& format);

  // Whether text waits for another stream's line to end.
  bool holding() const { return !waiting_.empty(); }

  // Ends the open line with "\n" in its stream's format and places what
  // waited. Nothing when nothing waits.
  void expire();

 private:
  void drain();
  void placeAndFollow(Piece piece);

  Place place_;
  std::deque<Piece> waiting_;
  int open_ = -1;  // the stream whose line is unfinished, or -1
  QTextCharFormat openFormat_;
};

// Whether `character` ends a line in the output pane.
inline bool IsOutputLineEnd(QChar character) { return line_breaks::EndsOutputLine(character); }
