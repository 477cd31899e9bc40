// The console pane as a terminal has it: everything up to and including its
// last line break is the read-only record; the last line holds a prompt,
// taken to be kLinePrefixFormat wide whatever it holds, and the input line
// after it. Ranges are the pane's document positions.
//
// This object is the one that changes the pane's text: it appends to the
// record, puts lines on the input line, and answers the edits and selections
// the user proposes (the rules below). What the user completes with a line
// break is entered: echoed, handed to `evaluate` one entry at a time (which
// shows the outcome at the end of the record), each followed by a new prompt.
//
// A paste of more than kPasteGroupLines lines is entered in groups of that
// many, as many groups per turn of the event loop as fit in about
// kPasteSliceMs, so that the window repaints and answers meanwhile: keys
// typed then are held (ConsoleKeys) and come after the paste, and Ctrl+C, a
// quit request or an interrupted line stops the rest of it (the output pane
// says how many lines were not entered). Each group goes to the history in
// one write, just before its lines are evaluated.
//
// Scrollback: the record keeps at most scrollbackLines() lines or
// scrollbackCharacters() characters, whichever comes first (a line longer
// than a block, kLongestConsoleBlock, counts once per block), so that a huge
// result or a long paste cannot grow the pane, and the text document's
// copies and relayouts that grow with it, without bound. Once the record
// holds more than either limit plus a sixteenth (the work goes in batches),
// its oldest blocks leave, at the next prompt, until it holds no more than
// both (of a line longer than a block, its oldest part may leave alone);
// the record's first line is then one notice, in the prompt style, of how
// many lines and characters have left. The prompt line never leaves.
//
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTextCharFormat>
#include <QTextDocumentFragment>
#include <QTimer>

#include <deque>
#include <functional>

#include "ConsoleTextView.h"

class ConsoleStyles;
class OutputPane;

class InputLine {
 public:
  using Evaluate = std::function<void(const QString& entry)>;
  // Told the lines of a paste just before they are evaluated, a group at a
  // time (to record them in the history in one write); an empty list when
  // the lines it was told of last will not be evaluated after all.
  using RecordAhead = std::function<void(const QStringList& lines)>;

  static constexpr int kPasteSliceMs = 15;
  static constexpr int kPasteGroupLines = 16;

  // `styles` is the owner's table in use, `output` (may be null) gets the
  // notices; both outlive this object.
  InputLine(ConsoleTextView* view, const ConsoleStyles* styles, OutputPane* output, Evaluate evaluate);
  ~InputLine();
  InputLine(const InputLine&) = delete;
  InputLine& operator=(const InputLine&) = delete;

  ConsoleTextView* view() const { return view_; }

  // Both optional; set before the first paste.
  void setRecordAhead(RecordAhead recordAhead) { recordAhead_ = std::move(recordAhead); }
  // Told when a paste of more than one slice begins to be entered in turns,
  // and when a paste has been entered or stopped (enteringPaste() tells
  // which).
  void setPasteChanged(std::function<void()> pasteChanged) { pasteChanged_ = std::move(pasteChanged); }

  // Whether a paste is being entered: lines of it wait for their turn.
  bool enteringPaste() const { return enteringPaste_; }
  // Drops the lines of the paste not entered yet, says so in the output
  // pane, and puts the insertion point at the end. Nothing without a paste.
  void stopPaste();

  // --- Where the input line is.

  // (line start, prompt width): the line start is just after the text's last
  // line break, 0 when there is none.
  TextRange prompt() const;
  // The input line's start, never past the end of the text.
  int start() const;
  // A copy of the input line with its formats; its range through `range` when
  // given. The input line begins after the prompt, or at the end of the text
  // when the last line is shorter than a prompt.
  QTextDocumentFragment line(TextRange* range = nullptr) const;

  // --- Changing the text directly (no edit rules).

  // Puts `line` in place of the input line, scrolls the output pane to its
  // end, brings the insertion point into view, and returns the input line as
  // it was.
  QTextDocumentFragment replace(const QTextDocumentFragment& line);
  // The same with plain text in the input style.
  QTextDocumentFragment replace(const QString& line);
  // Appends to the pane's text. Empty attributes: plain text in the pane's
  // own font and colour.
  void appendText(const QString& text, const QTextCharFormat& attrs = QTextCharFormat());
  // appendText(text, attrs) when `text` is not null, then a line break.
  void appendLine(const QString& text, const QTextCharFormat& attrs = QTextCharFormat());
  void appendFragment(const QTextDocumentFragment& fragment);
  // A new prompt at the end (the local time, in the prompt style).
  void appendPrompt();
  // Removes the text up to and including its last line break; the prompt
  // line, with whatever was typed on it, stays.
  void clearRecord();

  // --- Scrollback (see above); the limits take effect at the next prompt.
  static constexpr qint64 kDefaultScrollbackLines = 50000;
  static constexpr qint64 kScrollbackCharactersPerLine = 88;
  void setScrollback(qint64 lines, qint64 characters);
  qint64 scrollbackLines() const { return lineLimit_; }
  qint64 scrollbackCharacters() const { return characterLimit_; }
  // Lines and characters that have left the record since it was last
  // cleared.
  qint64 linesLeft() const { return linesLeft_; }
  qint64 charactersLeft() const { return charactersLeft_; }
  static QString trimNotice(qint64 lines, qint64 characters);
  // Insertion point at the end of the text.
  void moveToEnd();

  // --- The rules (the pane's delegate hands its proposals here).

  // Refused: anything at or before the last line break; an edit that begins
  // in the prompt (a deletion reaching into the input loses its input part,
  // done here); text without line breaks inserted into the prompt; any edit
  // while a script runs or a paste is entered (with a notice: typed keys are
  // held elsewhere).
  // Allowed: edits inside the input line without line breaks, and deletions
  // and replacements there. Text with line breaks is entered here instead: a
  // lone line break (Return) enters the whole input line as shown, selection
  // or not; complete lines (replacing a selection, if any) are echoed at the
  // end and entered one by one; what follows the last line break becomes the
  // new input line (a paste of more than one slice ends in later turns). The
  // console scrolls to its end 10 ms later, with the insertion point at the
  // end.
  bool shouldChangeText(TextRange range, const QString& replacement);

  // Inside the input line a selection is taken as proposed. An insertion
  // point proposed before the input start goes to the input start. A
  // selection that reaches into the record stays as it is, highlighted,
  // until the next edit or click; one that begins in the current prompt keeps
  // only its input part. When such a selection is finished, its text is
  // copied to the clipboard once, with "Copied selection to pasteboard\n" in
  // the output pane. Before an edit, a selection in the record gives way to
  // the insertion point the input line had, so typing goes on there.
  TextRange willChangeSelection(TextRange oldRange, TextRange proposed);
  void didFinishSelecting();
  void willEdit();

 private:
  void enterLines(TextRange range, const QString& replacement);
  // Enters pasted lines for one slice, then lets the event loop turn.
  void enterPasted();
  void finishEntering(bool pasted);
  // Lets the oldest lines go once the record is over its limits.
  void trimRecord();
  // LastLineBreakPosition of the pane, found once per change of its text:
  // each key asks for it several times, and finding it walks the whole
  // input line.
  int lastBreak() const;

  ConsoleTextView* const view_;
  const ConsoleStyles* const styles_;
  OutputPane* const output_;
  const Evaluate evaluate_;
  // The last proposed selection that began before the input start, copied
  // when the selection is finished; length 0 when there is none.
  TextRange pendingCopy_;
  // The input line's selection from before a selection in the record.
  TextRange inputSelection_{-1, 0};
  // The last answer moved an insertion point from the record to the input start.
  bool caretMovedOut_ = false;
  // lastBreak()'s answer, good while the text has not changed before it or
  // gained a line break since (told by the document), and while the text has
  // the length it had then (for changes whose signal waits for the end of an
  // edit block).
  mutable int lastBreak_ = -1;
  mutable int lastBreakLength_ = -1;
  QMetaObject::Connection textChanged_;

  qint64 lineLimit_ = kDefaultScrollbackLines;
  qint64 characterLimit_ = kDefaultScrollbackLines * kScrollbackCharactersPerLine;
  qint64 linesLeft_ = 0;
  qint64 charactersLeft_ = 0;

  RecordAhead recordAhead_;
  std::function<void()> pasteChanged_;
  // The paste being entered: its lines not entered yet, and what followed its
  // last line break (the input line once the lines are entered).
  bool enteringPaste_ = false;
  std::deque<QString> pasted_;
  // Lines of pasted_ told to recordAhead_ and not entered yet.
  size_t groupLeft_ = 0;
  QString pastedTail_;
  QTimer pasteTurn_;
  // The paste goes on in later turns (pasteChanged_ was told).
  bool inTurns_ = false;
};
