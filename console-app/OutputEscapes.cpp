/*
 * Splits a stream's chunks into styled runs: decode() finds each escape, SequenceEnd() measures
 * it, and apply() folds a style sequence into format_, which current() hands out for the text that
 * follows. pending_ carries an unfinished sequence into the next decode() call, so a stream's
 * chunks must come in order. sequences_ is the history from which current() rebuilds format_ when
 * the base changes.
 */
#include "OutputEscapes.h"

namespace {

constexpr char16_t kEscape = u'\x1b';
constexpr char16_t kBell = u'\x07';

bool InRange(QChar character, char16_t low, char16_t high) {
  return character.unicode() >= low && character.unicode() <= high;
}

}  // namespace

qsizetype OutputEscapes::SequenceEnd(const QString& text, qsizetype at) {
  const qsizetype size = text.size();
  if (at + 1 >= size) return -1;
  const QChar kind = text.at(at + 1);
  qsizetype i = at + 2;
  if (kind == u'[') {  // CSI: parameters, intermediates, a final unit
    while (i < size && InRange(text.at(i), 0x30, 0x3f)) ++i;
    while (i < size && InRange(text.at(i), 0x20, 0x2f)) ++i;
    return i < size ? i : -1;
  }
  if (kind == u']') {  // OSC: up to BEL or ESC backslash
    for (; i < size; ++i) {
      if (text.at(i) == kBell) return i;
      if (text.at(i) == kEscape && i + 1 < size && text.at(i + 1) == u'\\') return i + 1;
    }
    return -1;
  }
  if (InRange(kind, 0x20, 0x2f)) {  // ESC ( B and the like: intermediates, a final unit
    // The unit after the escape is itself an intermediate, so the scan steps back to it: for ESC (
    // B it stops at B, at + 2.
    i = at + 1;
    while (i < size && InRange(text.at(i), 0x20, 0x2f)) ++i;
    return i < size ? i : -1;
  }
  return at + 1;  // ESC 7, ESC c, …
}

void OutputEscapes::apply(QStringView sequence, const QTextCharFormat& base) {
  // Only ESC [ digits-and-semicolons m is a style; a private one ("ESC [ ? …")
  // is not.
  if (sequence.size() < 3 || sequence.at(1) != u'[' || sequence.back() != u'm') return;
  QVector<int> parameters;
  int value = 0;
  // Without ESC [ and the m: "1;31" gives {1, 31}, and an empty list gives {0} through the append
  // after the loop.
  for (QChar character : sequence.mid(2, sequence.size() - 3)) {
    if (character == u';') {
      parameters.append(value);
      value = 0;
    } else if (character.isDigit()) {
      // The cap keeps a long digit string from overflowing: the next step reaches at most 655369.
      value = qMin(value * 10 + character.digitValue(), 1 << 16);
    } else {
      return;
    }
  }
  parameters.append(value);
  format_ = current(base);
  coloured_result::ApplySgr(parameters, format_, base);
  if (format_ == base) {
    sequences_.clear();
  } else {
    // Dropping the oldest leaves format_ as it is; its effect is lost only when current() next
    // replays for another base.
    if (sequences_.size() == kReplayedSequences) sequences_.removeFirst();
    sequences_.append(parameters);
  }
}

QTextCharFormat OutputEscapes::current(const QTextCharFormat& base) {
  if (base != base_) {
    base_ = base;
    format_ = base;
    for (const QVector<int>& parameters : sequences_) coloured_result::ApplySgr(parameters, format_, base);
  }
  return sequences_.isEmpty() ? base : format_;
}

QVector<coloured_result::Run> OutputEscapes::decode(const QString& chunk, const QTextCharFormat& base) {
  QVector<coloured_result::Run> runs;
  if (pending_.isEmpty() && !chunk.contains(kEscape)) {
    if (!chunk.isEmpty()) runs.append({chunk, current(base)});
    return runs;
  }
  const QString text = pending_ + chunk;
  pending_.clear();
  qsizetype runStart = 0;
  const auto endRun = [&](qsizetype end) {
    if (end > runStart) runs.append({text.mid(runStart, end - runStart), current(base)});
  };
  for (qsizetype i = text.indexOf(kEscape); i >= 0 && i < text.size(); i = text.indexOf(kEscape, i)) {
    const qsizetype end = SequenceEnd(text, i);
    if (end < 0 && text.size() - i <= kLongestSequence) {
      endRun(i);
      pending_ = text.mid(i);
      return runs;
    }
    if (end < 0 || end - i >= kLongestSequence) {
      // runStart stays put, so the escape joins the run around it.
      ++i;  // no sequence: the escape shows as it is
      continue;
    }
    // Must come before apply(): endRun() reads the current style, which has to be the one ahead of
    // this sequence.
    endRun(i);
    apply(QStringView(text).mid(i, end - i + 1), base);
    i = end + 1;
    runStart = i;
  }
  endRun(text.size());
  return runs;
}
