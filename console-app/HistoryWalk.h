// Walking the stored history with the arrow keys: which entry the input line
// shows, and the line kept when the walk began. The walk shows what it walks
// to through the two functions it is made with (the input line's), and owns
// nothing else.
//
// Cursor: 0 while the line the user types is shown, k while the k-th newest
// entry is (1 = newest). The kept line stays for as long as the walk lasts,
// also when it was empty. The list is given afresh at every step (oldest
// first); when it shrank elsewhere during a walk, the cursor is clamped to it.
#pragma once

#include <QString>
#include <QStringList>
#include <QTextDocumentFragment>

#include <functional>

class HistoryWalk {
 public:
  // Puts an entry on the input line and returns the line it replaced.
  using ShowEntry = std::function<QTextDocumentFragment(const QString& entry)>;
  // Puts a kept line back on the input line.
  using Restore = std::function<void(const QTextDocumentFragment& line)>;

  HistoryWalk(ShowEntry showEntry, Restore restore);

  quint64 cursor() const { return cursor_; }
  const QTextDocumentFragment& keptLine() const { return kept_; }

  // Up: one entry older (the line being typed is kept when the walk begins);
  // at the oldest, nothing changes.
  void older(const QStringList& history);
  // Down: one entry newer; from the newest, the kept line comes back and the
  // walk ends.
  void newer(const QStringList& history);
  // Ends the walk and forgets the kept line; the input line stays as it is.
  void forget();

 private:
  // Shows the entry at cursor_ and returns the line it replaced; shows
  // nothing when the cursor is outside the list.
  QTextDocumentFragment showCurrent(const QStringList& history);
  void restoreKept();

  ShowEntry showEntry_;
  Restore restore_;
  quint64 cursor_ = 0;
  QTextDocumentFragment kept_;
};
