#include "HistoryWalk.h"

#include <utility>

#include "InputText.h"

HistoryWalk::HistoryWalk(ShowEntry showEntry, Restore restore)
    : showEntry_(std::move(showEntry)), restore_(std::move(restore)) {}

QTextDocumentFragment HistoryWalk::showCurrent(const QStringList& history) {
  const qsizetype index = history.size() - static_cast<qsizetype>(cursor_);
  if (index < 0 || index >= history.size()) return {};
  // Entries written by other means may hold line breaks; the input line is
  // the console's last line, so they are shown on one.
  return showEntry_(input_text::OnOneLine(history.at(index)));
}

void HistoryWalk::older(const QStringList& history) {
  const auto count = static_cast<quint64>(history.size());
  if (count >= cursor_ + 1) {
    const bool walkBegins = cursor_ == 0;
    ++cursor_;
    const QTextDocumentFragment shown = showCurrent(history);
    if (walkBegins) kept_ = shown;
  } else if (count == 0 && cursor_ > 0) {
    // The list was emptied elsewhere during the walk.
    restoreKept();
  } else {
    // At the oldest entry (or beyond it, when the list shrank elsewhere): what
    // is shown stays.
    cursor_ = count;
  }
}

void HistoryWalk::newer(const QStringList& history) {
  const auto count = static_cast<quint64>(history.size());
  // When the list shrank elsewhere, one step down from beyond its oldest
  // entry shows that entry.
  if (cursor_ > count + 1) cursor_ = count + 1;
  if (count > 0 && cursor_ > 1) {
    --cursor_;
    showCurrent(history);
  } else if (cursor_ >= 1) {
    restoreKept();
  }
}

void HistoryWalk::restoreKept() {
  restore_(kept_);
  forget();
}

void HistoryWalk::forget() {
  kept_ = QTextDocumentFragment();
  cursor_ = 0;
}
