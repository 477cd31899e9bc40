#include "OutputPane.h"

#include <QByteArrayView>
#include <QLocale>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cstddef>
#include <cstdio>
#include <deque>

#include "ConsoleStyles.h"
#include "OutputCapture.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"

namespace {

// The pane keeps consecutive lines together in blocks of about
// kOutputBlockSize units, separated inside a block by U+2028 LINE SEPARATOR:
// Qt's text document spends about as much on each block as on a kilobyte of
// text, so a block per line would halve how fast output can be shown. A line
// separator is drawn as a line break and copied as "\n", like a block end.
constexpr qsizetype kOutputBlockSize = 1024;

// `text` as it goes into the pane after a block of `*blockLength` units whose
// last line has `*lineLength` (both then set to the new last block's and
// line's): line ends ("\r\n" as one) as line separators
// or, once the block is long enough, block ends; and a line end after every
// kLongestOutputLine units of one line, never inside a surrogate pair.
// `lines` counts the line ends it made; `*blockLineEnds` counts those of the
// last block, and each block it ends goes to the back of `endedBlocks` with
// its count, its own end included.
QString ForOutputPane(const QString& text, qsizetype* lastBlockLength, qsizetype* lastLineLength, qint64* lines,
                      qint32* blockLineEnds, std::deque<qint32>* endedBlocks) {
  qsizetype blockLength = *lastBlockLength;
  qsizetype lineLength = *lastLineLength;
  QString result;
  result.reserve(text.size() + text.size() / kLongestOutputLine + 1);
  qsizetype runStart = 0;
  auto endRun = [&](qsizetype end) { result.append(QStringView(text).mid(runStart, end - runStart)); };
  auto endBlock = [&] {
    result += u'\n';
    blockLength = 0;
    lineLength = 0;
    ++*lines;
    endedBlocks->push_back(*blockLineEnds + 1);
    *blockLineEnds = 0;
  };
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar character = text.at(i);
    if (IsOutputLineEnd(character)) {
      endRun(i);
      if (character == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
      if (blockLength >= kOutputBlockSize) {
        endBlock();
      } else {
        result += QChar::LineSeparator;
        ++blockLength;
        lineLength = 0;
        ++*lines;
        ++*blockLineEnds;
      }
      runStart = i + 1;
      continue;
    }
    if (lineLength >= kLongestOutputLine && !character.isLowSurrogate()) {
      endRun(i);
      endBlock();
      runStart = i;
    }
    ++blockLength;
    ++lineLength;
  }
  endRun(text.size());
  *lastBlockLength = blockLength;
  *lastLineLength = lineLength;
  return result;
}

// The length of the well-formed UTF-8 sequence that starts at `at` in
// `data` (no overlong forms, surrogates or code points past U+10FFFF), or 0.
qsizetype Utf8SequenceAt(const QByteArray& data, qsizetype at) {
  const auto byte = [&data](qsizetype i) { return static_cast<unsigned char>(data.at(i)); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  qsizetype length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > data.size()) return 0;
  for (qsizetype i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

QTextCursor EndOf(QTextDocument* document) {
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::End);
  return cursor;
}

}  // namespace

OutputPane::OutputPane(QPlainTextEdit* view, qint64 scrollbackLines, const ConsoleStyles* styles)
    : OutputPane(view, scrollbackLines, scrollbackLines * kScrollbackCharactersPerLine, styles) {}

OutputPane::OutputPane(QPlainTextEdit* view, qint64 scrollbackLines, qint64 scrollbackCharacters,
                       const ConsoleStyles* styles)
    : view_(view),
      styles_(styles),
      merger_([this](const OutputMerger::Piece& piece) { place(piece); }),
      limit_(std::max<qint64>(1, scrollbackLines)),
      characterLimit_(std::max<qint64>(1, scrollbackCharacters)) {
  holdTimer_.setSingleShot(true);
  holdTimer_.setInterval(kSpliceHoldMs);
  connect(&holdTimer_, &QTimer::timeout, this, [this] { merger_.expire(); });
}

OutputPane::~OutputPane() {
  if (saveThread_.joinable()) saveThread_.join();
}

void OutputPane::startCapture(const std::function<void()>& openWriters) {
  stdoutCapture_ = std::make_unique<OutputCapture>(
      fileno(stdout), [this](const QByteArray& data) { appendCaptured(Stdout, data); });
  stderrCapture_ = std::make_unique<OutputCapture>(
      fileno(stderr), [this](const QByteArray& data) { appendCaptured(Stderr, data); });
  for (OutputCapture* capture : {stdoutCapture_.get(), stderrCapture_.get()}) {
    capture->setRunHandler([this](bool begins) { run(begins); });
    capture->setStepHandler([this] { return trim(); });
  }
  // A pipe would make the C library buffer standard output in blocks; native
  // code's lines show as they are printed, as on a terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  order_.setCapture(Stdout, stdoutCapture_->isCapturing() ? stdoutCapture_.get() : nullptr);
  order_.setCapture(Stderr, stderrCapture_->isCapturing() ? stderrCapture_.get() : nullptr);
  if (openWriters) openWriters();
  stdoutCapture_->makeWriteEndBlocking();
  stderrCapture_->makeWriteEndBlocking();
  order_.orderScriptWrites();
}

void OutputPane::synchronizeCapture() {
  if (stdoutCapture_) stdoutCapture_->synchronize();
  if (stderrCapture_) stderrCapture_->synchronize();
  order_.cut();
}

void OutputPane::notify(const QString& text) {
  order_.cut([this, text] { append(Notice, text, styles_->meta()); });
}

void OutputPane::scrollToEnd() {
  QScrollBar* bar = view_->verticalScrollBar();
  bar->setValue(bar->maximum());
}

bool OutputPane::save(const QString& path) {
  if (saving()) {
    notify(QStringLiteral("Not saved to %1: the output is still being saved; try again when that has finished\n").arg(path));
    return false;
  }
  saveThread_ = std::thread([this, path, kept = spill_.kept()] {
    QString why;
    const bool ok = OutputSpill::saveTo(kept, path, &why);
    QMetaObject::invokeMethod(this, [this, path, ok, why] { saved(path, ok, why); }, Qt::QueuedConnection);
  });
  return true;
}

void OutputPane::saved(const QString& path, bool ok, const QString& why) {
  saveThread_.join();
  if (!ok) {
    halvorn::Log("Save Output As: cannot save to %s: %s", qPrintable(path), qPrintable(why));
    notify(QStringLiteral("Cannot save the output to %1: %2\n").arg(path, why));
    return;
  }
  notify(QStringLiteral("Saved the output since the launch to %1\n").arg(path));
}

void OutputPane::appendCaptured(Stream stream, const QByteArray& data) {
  append(stream, decode(data), stream == Stderr ? styles_->standardError() : styles_->standardOutput());
}

QString OutputPane::decode(const QByteArray& data) {
  if (QByteArrayView(data).isValidUtf8()) return QString::fromUtf8(data);
  QString text;
  text.reserve(data.size());
  qsizetype run = 0;  // where the current stretch of valid UTF-8 began
  for (qsizetype at = 0; at < data.size();) {
    if (const qsizetype length = Utf8SequenceAt(data, at)) {
      at += length;
      continue;
    }
    text += QString::fromUtf8(data.constData() + run, at - run);
    text += QChar(static_cast<unsigned char>(data.at(at)));
    run = ++at;
  }
  text += QString::fromUtf8(data.constData() + run, data.size() - run);
  return text;
}

void OutputPane::setScrollbackLines(qint64 lines) {
  setScrollbackLines(lines, std::max<qint64>(1, lines) * kScrollbackCharactersPerLine);
}

void OutputPane::setScrollbackLines(qint64 lines, qint64 characters) {
  limit_ = std::max<qint64>(1, lines);
  characterLimit_ = std::max<qint64>(1, characters);
}

void OutputPane::append(Stream stream, const QString& text, const QTextCharFormat& format) {
  merger_.feed(stream, text, format);
  if (!merger_.holding()) {
    holdTimer_.stop();
  } else if (!holdTimer_.isActive()) {
    holdTimer_.start();
  }
}

void OutputPane::place(const OutputMerger::Piece& piece) {
  spill_.append(piece.text);
  if (piece.stream == Stdout || piece.stream == Stderr) {
    for (const coloured_result::Run& run : escapes_[piece.stream].decode(piece.text, piece.format)) {
      insert(run.text, run.format);
    }
  } else {
    insert(piece.text, piece.format);
  }
  // Inside a run the trim is a step of its own between two chunks, after
  // the runtime's turn (the captures' step handler): added to the chunk that
  // set it off, it would keep node's timers waiting for both.
  if (runs_ == 0) trim();
  if (piece.stream != Notice) followEnd();
}

void OutputPane::insert(const QString& shown, const QTextCharFormat& format) {
  QTextCursor cursor = EndOf(view_->document());
  const QString text =
      ForOutputPane(shown, &lastBlockLength_, &lastLineLength_, &lines_, &lastBlockLineEnds_, &blockLineEnds_);
  characters_ += text.size();
  // Small pieces of a run are one edit, laid out once; a large one is laid
  // out on its own, as before (so that no layout waits for a later piece
  // and then takes the time of two).
  const bool small = text.size() < kRunCharacters / 4;
  if (runs_ > 0 && small) openRunEdit();
  if (!small) closeRunEdit();
  cursor.insertText(text, format);
  if (runEditOpen_ && (runCharacters_ += text.size()) >= kRunCharacters) closeRunEdit();
}

void OutputPane::run(bool begins) {
  runs_ += begins ? 1 : -1;
  if (runs_ == 0) closeRunEdit();
}

void OutputPane::openRunEdit() {
  if (runEditOpen_) return;
  runCursor_ = QTextCursor(view_->document());
  runCursor_.beginEditBlock();
  runEditOpen_ = true;
  runCharacters_ = 0;
}

void OutputPane::closeRunEdit() {
  if (!runEditOpen_) return;
  runEditOpen_ = false;
  runCursor_.endEditBlock();
  runCursor_ = QTextCursor();
}

void OutputPane::followEnd() {
  if (scrollPending_) return;
  scrollPending_ = true;
  // Once for all the text placed in this turn of the loop; node's due timers
  // go first, and one that fell due during the scroll goes before the paint
  // it set off.
  QMetaObject::invokeMethod(this, [this] {
    halvorn::NodeJS::takeTurnIfDue();
    scrollPending_ = false;
    QScrollBar* bar = view_->verticalScrollBar();
    bar->setValue(bar->maximum());
    halvorn::NodeJS::takeTurnIfDue();
  }, Qt::QueuedConnection);
}

QString OutputPane::trimNotice(qint64 lines, qint64 characters) {
  const QLocale locale = QLocale::system();
  return QStringLiteral("%1 earlier lines (%2 characters) have left the pane. File \u203a Save Output As\u2026 "
                        "saves all the output since the launch.")
      .arg(locale.toString(lines), locale.toString(characters));
}

bool OutputPane::overLimit() const {
  return lines_ > limit_ + limit_ / 16 || characters_ > characterLimit_ + characterLimit_ / 16;
}

bool OutputPane::trim() {
  if (!overLimit()) return false;
  QTextDocument* document = view_->document();
  const QTextBlock first = hasTrimNotice_ ? document->begin().next() : document->begin();
  QTextBlock block = first;
  qint64 lines = 0;
  qint64 units = 0;       // what leaves the document, line ends included
  qint64 characters = 0;  // what the notice counts: the lines' own
  // Whole blocks, as long as either limit's worth stays; the last block
  // stays too: it may hold a line still being written.
  std::size_t blocks = 0;
  while (blocks < blockLineEnds_.size() && block.isValid() && block.next().isValid()) {
    const qint32 lineEnds = blockLineEnds_[blocks];
    if (lines_ - lines - lineEnds < limit_ && characters_ - units - block.length() < characterLimit_) break;
    lines += lineEnds;
    units += block.length();
    characters += block.length() - lineEnds;
    block = block.next();
    ++blocks;
  }
  blockLineEnds_.erase(blockLineEnds_.begin(), blockLineEnds_.begin() + static_cast<std::ptrdiff_t>(blocks));
  if (lines == 0) return false;
  closeRunEdit();
  QTextCursor cursor(document);
  cursor.setPosition(first.position());
  cursor.setPosition(block.position(), QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  lines_ -= lines;
  characters_ -= units;
  linesLeft_ += lines;
  charactersLeft_ += characters;

  QTextCursor notice(document);
  if (hasTrimNotice_) {
    notice.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    notice.insertText(trimNotice(linesLeft_, charactersLeft_), styles_->meta());
  } else {
    notice.insertText(trimNotice(linesLeft_, charactersLeft_) + u'\n', styles_->meta());
    hasTrimNotice_ = true;
  }
  return true;
}

void OutputPane::clear() {
  view_->document()->clear();
  lastBlockLength_ = 0;
  lastLineLength_ = 0;
  lastBlockLineEnds_ = 0;
  blockLineEnds_.clear();
  lines_ = 0;
  characters_ = 0;
  linesLeft_ = 0;
  charactersLeft_ = 0;
  hasTrimNotice_ = false;
}

bool OutputPane::saveTo(const QString& path, QString* why) { return spill_.saveTo(path, why); }
