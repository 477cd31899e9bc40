// Reverse history search in the console pane, as in shells and node's REPL:
// Ctrl+R opens a search field at the pane's foot; what is typed there finds
// the newest stored entry holding it (a substring, case sensitive); Ctrl+R
// again finds the next older one; Return puts the match on the input line
// (on one line, as the arrows show entries); Escape, or leaving the field,
// closes it and leaves the input line as it was.
//
// The history is read once when the search opens and kept while it is open.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class ConsoleTextView;
class QLabel;
class QLineEdit;
class QWidget;

class HistorySearch : public QObject {
  Q_OBJECT
 public:
  using Accept = std::function<void(const QString& entry)>;
  // `history` answers the stored entries, oldest first; `accept` takes the
  // match chosen with Return.
  HistorySearch(ConsoleTextView* view, std::function<QStringList()> history, Accept accept);

  // The index in `history` (oldest first) of the newest entry before index
  // `before` that holds `query`; -1 when there is none or `query` is empty.
  static qsizetype find(const QStringList& history, const QString& query, qsizetype before);

  bool isOpen() const;
  QLineEdit* field() const { return field_; }
  // The match found, or a note that there is none.
  QLabel* matchLabel() const { return match_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void open();
  void close(bool accept);
  void search(qsizetype before);
  void place();

  ConsoleTextView* view_;
  std::function<QStringList()> history_;
  Accept accept_;
  QWidget* bar_;
  QLineEdit* field_;
  QLabel* match_;
  QStringList entries_;
  qsizetype found_ = -1;
  bool closing_ = false;
};
