// The output pane's contents: captured output and the console's notices,
// merged so that no stream's text lands in another's unfinished line
// (OutputMerger, held at most kSpliceHoldMs), kept to a scrollback of
// scrollbackLines() lines or scrollbackCharacters() characters, whichever is
// reached first, and all of it since the launch kept for saving
// (OutputSpill).
//
// Scrollback: a line of the pane is what ends at a line end, and a line
// longer than kLongestOutputLine units counts once per kLongestOutputLine;
// characters are the pane's UTF-16 units, line ends included. Once the pane
// holds more than either limit (plus a sixteenth, so that the work is done
// in batches: a trim costs about half a millisecond however little leaves),
// the oldest lines leave first, whole blocks of about a
// kilobyte at a time, until the next block would take it below both; the
// pane's first line is then one notice, in the meta style, of how many lines
// and characters have left it. While a run of captured chunks is placed, the
// trim is a step of its own between two chunks, after the runtime's turn.
//
// Why the character limit: Qt's text document compacts its text buffer from
// time to time once lines have left, copying all the text it keeps in one go
// on the main thread, and relays out every block when the pane's width
// changes. Both cost in proportion to the kept text, so the kept text must
// stay small enough for those pauses to stay short (about 20 ms for 8
// million characters on this kind of machine), however long the lines.
// Caveat: it compacts at an edit once 48 Ki characters have left the buffer
// and the buffer is 90% full, and a compacted buffer is as large as the kept
// text and grows to the next power of two. Text kept at 90-100% of a power
// of two (3.8-4.2 million characters, for instance) all the time is
// therefore copied whole at nearly every trim; the default limit and its
// sixteenth lie clear of that.
//
// Text goes in as it is handed over; it is never split into lines or time
// stamped. Main thread only.
//
// Once startCapture() has run, everything the process writes to descriptors
// 1 and 2 comes here (OutputCapture), in those streams' styles; the pane owns
// the captures for the rest of the process. What the main thread writes shows
// in the order written, notices included (OutputOrder).
#pragma once

#include <QObject>
#include <QString>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "OutputEscapes.h"
#include "OutputMerger.h"
#include "OutputOrder.h"
#include "OutputSpill.h"

class ConsoleStyles;
class OutputCapture;
class QPlainTextEdit;

class OutputPane : public QObject {
  Q_OBJECT
 public:
  enum Stream { Stdout = 0, Stderr = 1, Notice = 2 };
  static constexpr qint64 kDefaultScrollbackLines = 50000;
  // The character limit when none is set: this many per line of the line
  // limit, so that a larger line limit keeps lines of ordinary width. The
  // default's 4,400,000 lie a little above a power of two (see below).
  static constexpr qint64 kScrollbackCharactersPerLine = 88;
  static constexpr int kSpliceHoldMs = 50;

  // `styles` is the owner's table in use (for the trim notice); it outlives
  // the pane.
  OutputPane(QPlainTextEdit* view, qint64 scrollbackLines, const ConsoleStyles* styles);
  // The same with a character limit of its own (> 0).
  OutputPane(QPlainTextEdit* view, qint64 scrollbackLines, qint64 scrollbackCharacters, const ConsoleStyles* styles);
  // Ends the captures: descriptors 1 and 2 point where they pointed before.
  ~OutputPane() override;

  // Captures descriptors 1 and 2. `openWriters` runs once they are the
  // pipes' write ends, for writers that set a pipe's mode when they open it
  // (node makes it non-blocking): the write ends are made blocking after it.
  // C's standard output is line-buffered from then on, as on a terminal.
  // Script writes to the two streams are then kept in order
  // (OutputOrder::orderScriptWrites).
  void startCapture(const std::function<void()>& openWriters);
  // What native code printed reaches the pipes (OutputCapture::synchronize),
  // and shows before anything written after this call, of either stream.
  void synchronizeCapture();
  // Native code on the main thread calls this before it writes to `stream`
  // (Stdout or Stderr): its writes then show in the order written among the
  // script's and each other's (OutputOrder::willWrite).
  void willWrite(Stream stream) { order_.willWrite(stream); }

  // Appends `text` of `stream` in `format`. Captured output (Stdout, Stderr)
  // also scrolls the pane to its end once placed.
  void append(Stream stream, const QString& text, const QTextCharFormat& format);
  // One chunk captured from `stream` (Stdout or Stderr): decoded (decode()),
  // appended in that stream's style.
  void appendCaptured(Stream stream, const QByteArray& data);
  // `data` as UTF-8, where a byte that is not part of a well-formed UTF-8
  // sequence stands for itself as ISO Latin 1 (the code point of its value):
  // decoding never fails, and a stray byte does not change how the valid
  // text around it reads.
  static QString decode(const QByteArray& data);

  // A notice of the console's own, in the meta style: placed after what was
  // written to either stream before it (at once when that is all shown).
  void notify(const QString& text);
  // The pane's end into view.
  void scrollToEnd();

  // Empties the pane (what is kept for saving stays).
  void clear();

  // Saves everything the pane was given since the launch, up to now, to
  // `path` on a thread of its own, so that the window and the output go on
  // meanwhile (a gigabyte takes seconds, most of them in the flush to the
  // disk); then says in the pane whether it could (and the log why not).
  // One save at a time: false, said in the pane, while one runs.
  bool save(const QString& path);
  bool saving() const { return saveThread_.joinable(); }
  // The same, silent: false, with the reason in `why`, when it could not.
  bool saveTo(const QString& path, QString* why);
  qint64 savedSize() const { return spill_.size(); }

  qint64 scrollbackLines() const { return limit_; }
  qint64 scrollbackCharacters() const { return characterLimit_; }
  // Take effect with the next append. The line limit alone sets the
  // character limit to kScrollbackCharactersPerLine per line.
  void setScrollbackLines(qint64 lines);
  void setScrollbackLines(qint64 lines, qint64 characters);
  // Lines and characters in the pane, and lines that have left it since it
  // was last cleared.
  qint64 lines() const { return lines_; }
  qint64 characters() const { return characters_; }
  qint64 linesLeft() const { return linesLeft_; }

  // The notice that stands first in the pane once lines have left it.
  static QString trimNotice(qint64 lines, qint64 characters);

 private:
  void place(const OutputMerger::Piece& piece);
  // Shown text of one format at the pane's end.
  void insert(const QString& text, const QTextCharFormat& format);
  // A run of captured chunks begins (true) or ends. Its small pieces (a
  // script that switches streams at every line gives one per line) are
  // placed as one edit of the document of up to kRunCharacters, laid out
  // once at its end rather than once each. A trim ends it early: one edit
  // from the top to the end would lay out all the text kept.
  void run(bool begins);
  void openRunEdit();
  void closeRunEdit();
  static constexpr qsizetype kRunCharacters = 16 * 1024;
  void saved(const QString& path, bool ok, const QString& why);
  bool overLimit() const;
  // Whether anything left.
  bool trim();
  // After captured output was placed: the end into view, once per turn.
  void followEnd();

  QPlainTextEdit* const view_;
  const ConsoleStyles* const styles_;
  OutputMerger merger_;
  OutputSpill spill_;
  QTimer holdTimer_;
  qint64 limit_;
  qint64 characterLimit_;
  qint64 lines_ = 0;
  qint64 characters_ = 0;
  qint64 linesLeft_ = 0;
  qint64 charactersLeft_ = 0;
  bool hasTrimNotice_ = false;
  // The pane's last block and its last line, in units: only place() writes
  // at the end (a trim never takes the last block), so they are kept here
  // rather than read from the document for every piece.
  qsizetype lastBlockLength_ = 0;
  qsizetype lastLineLength_ = 0;
  // The line ends of each whole block after the trim notice, oldest first,
  // and of the last block so far: a trim reads them here rather than the
  // text of every block that leaves.
  std::deque<qint32> blockLineEnds_;
  qint32 lastBlockLineEnds_ = 0;
  bool scrollPending_ = false;
  int runs_ = 0;
  bool runEditOpen_ = false;
  qsizetype runCharacters_ = 0;
  QTextCursor runCursor_;
  OutputOrder order_;
  // Each captured stream's escape sequences and the style they set.
  OutputEscapes escapes_[2];
  // Reads spill_'s file; joined before anything here goes.
  std::thread saveThread_;
  // Last: they hand chunks to everything above, and go first.
  std::unique_ptr<OutputCapture> stdoutCapture_;
  std::unique_ptr<OutputCapture> stderrCapture_;
};
