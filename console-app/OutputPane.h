// The output pane's contents: captured output and the console's notices,
// merged so that no stream's text lands in another's unfinished line
// (OutputMerger, held at most kSpliceHoldMs), kept to a scrollback of
// scrollbackLines() lines, and all of it since the launch kept for saving
// (OutputSpill).
//
// Scrollback: a line of the pane is what ends at a line end, and a line
// longer than kLongestOutputLine units counts once per kLongestOutputLine.
// Once the pane holds more than the limit (plus a sixteenth, so that the
// work is done in batches), the oldest lines leave first, whole blocks of
// about a kilobyte at a time, down to the limit; the pane's first line is
// then one notice, in the meta style, of how many lines and characters have
// left it. So the pane's text stays below about limit × kLongestOutputLine
// characters, and near limit × the average line length in practice.
//
// Text goes in as it is handed over; it is never split into lines or time
// stamped. Main thread only.
//
// Once startCapture() has run, everything the process writes to descriptors
// 1 and 2 comes here (OutputCapture), in those streams' styles; the pane owns
// the captures for the rest of the process.
#pragma once

#include <QObject>
#include <QString>
#include <QTextCharFormat>
#include <QTimer>

#include <functional>
#include <memory>

#include "OutputMerger.h"
#include "OutputSpill.h"

class ConsoleStyles;
class OutputCapture;
class QPlainTextEdit;

class OutputPane : public QObject {
  Q_OBJECT
 public:
  enum Stream { Stdout = 0, Stderr = 1, Notice = 2 };
  static constexpr qint64 kDefaultScrollbackLines = 200000;
  static constexpr int kSpliceHoldMs = 50;

  // `styles` is the owner's table in use (for the trim notice); it outlives
  // the pane.
  OutputPane(QPlainTextEdit* view, qint64 scrollbackLines, const ConsoleStyles* styles);
  // Ends the captures: descriptors 1 and 2 point where they pointed before.
  ~OutputPane() override;

  // Captures descriptors 1 and 2. `openWriters` runs once they are the
  // pipes' write ends, for writers that set a pipe's mode when they open it
  // (node makes it non-blocking): the write ends are made blocking after it.
  // C's standard output is line-buffered from then on, as on a terminal.
  void startCapture(const std::function<void()>& openWriters);
  // What native code printed reaches the pipes (OutputCapture::synchronize).
  void synchronizeCapture();

  // Appends `text` of `stream` in `format`. Captured output (Stdout, Stderr)
  // also scrolls the pane to its end once placed.
  void append(Stream stream, const QString& text, const QTextCharFormat& format);
  // One chunk captured from `stream` (Stdout or Stderr): decoded (decode()),
  // appended in that stream's style.
  void appendCaptured(Stream stream, const QByteArray& data);
  // `data` as UTF-8 when it is valid UTF-8, else as ISO Latin 1 (each byte
  // the code point of its value), so decoding never fails.
  static QString decode(const QByteArray& data);

  // A notice of the console's own, in the meta style.
  void notify(const QString& text);
  // The pane's end into view.
  void scrollToEnd();

  // Empties the pane (what is kept for saving stays).
  void clear();

  // Saves everything since the launch to `path`, and says in the pane
  // whether it could (and the log why not).
  bool save(const QString& path);
  // The same, silent: false, with the reason in `why`, when it could not.
  bool saveTo(const QString& path, QString* why) const;
  qint64 savedSize() const { return spill_.size(); }

  qint64 scrollbackLines() const { return limit_; }
  // Takes effect with the next append.
  void setScrollbackLines(qint64 lines);
  // Lines in the pane, and lines that have left it since it was last cleared.
  qint64 lines() const { return lines_; }
  qint64 linesLeft() const { return linesLeft_; }

  // The notice that stands first in the pane once lines have left it.
  static QString trimNotice(qint64 lines, qint64 characters);

 private:
  void place(const OutputMerger::Piece& piece);
  void trim();

  QPlainTextEdit* const view_;
  const ConsoleStyles* const styles_;
  OutputMerger merger_;
  OutputSpill spill_;
  QTimer holdTimer_;
  qint64 limit_;
  qint64 lines_ = 0;
  qint64 linesLeft_ = 0;
  qint64 charactersLeft_ = 0;
  bool hasTrimNotice_ = false;
  bool scrollPending_ = false;
  // Last: they hand chunks to everything above, and go first.
  std::unique_ptr<OutputCapture> stdoutCapture_;
  std::unique_ptr<OutputCapture> stderrCapture_;
};
