#include "OutputMerger.h"

#include <algorithm>

namespace {

// The length of `text` up to and including its first line end ("\r\n" as
// one), or -1 when it has none.
qsizetype FirstLineLength(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (!IsOutputLineEnd(text.at(i))) continue;
    if (text.at(i) == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
    return i + 1;
  }
  return -1;
}

}  // namespace

void OutputMerger::feed(int stream, const QString& text, const QTextCharFormat& format) {
  if (text.isEmpty()) return;
  if (waiting_.empty() && (open_ < 0 || open_ == stream)) {
    placeAndFollow(Piece{stream, text, format});
    return;
  }
  waiting_.push_back(Piece{stream, text, format});
  drain();
}

void OutputMerger::placeAndFollow(Piece piece) {
  const bool ends = IsOutputLineEnd(piece.text.back());
  open_ = ends ? -1 : piece.stream;
  if (!ends) openFormat_ = piece.format;
  place_(piece);
}

void OutputMerger::drain() {
  while (!waiting_.empty()) {
    Piece& front = waiting_.front();
    if (open_ < 0 || front.stream == open_) {
      Piece piece = std::move(front);
      waiting_.pop_front();
      placeAndFollow(std::move(piece));
      continue;
    }
    // The open line's stream goes first, up to the end of that line.
    const auto owner = std::find_if(waiting_.begin(), waiting_.end(), [this](const Piece& p) { return p.stream == open_; });
    if (owner == waiting_.end()) return;  // held until it comes, or expire()
    const qsizetype length = FirstLineLength(owner->text);
    if (length < 0) {
      Piece piece = std::move(*owner);
      waiting_.erase(owner);
      placeAndFollow(std::move(piece));
      continue;
    }
    Piece head{owner->stream, owner->text.left(length), owner->format};
    owner->text.remove(0, length);
    if (owner->text.isEmpty()) waiting_.erase(owner);
    placeAndFollow(std::move(head));
  }
}

void OutputMerger::expire() {
  if (waiting_.empty() || open_ < 0) return;
  placeAndFollow(Piece{open_, QStringLiteral("\n"), openFormat_});
  drain();
}
