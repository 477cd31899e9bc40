// The entry editor: an editing area under the console pane for an entry of
// several lines (Console › Edit Multi-line Entry, Ctrl+E). It takes any text,
// line breaks and pastes included; Ctrl+Return hands its whole text over as
// one entry (submitted) and empties it; Escape or Ctrl+E asks to close it
// (closeRequested), its text kept for next time. Up and Down move between its
// lines; Ctrl+Up and Ctrl+Down put older and newer history entries into it.
#pragma once

#include <QPlainTextEdit>
#include <QStringList>

#include <functional>

class EntryEditor : public QPlainTextEdit {
  Q_OBJECT
 public:
  // `history` answers the stored entries, oldest first, when they are needed.
  EntryEditor(std::function<QStringList()> history, QWidget* parent = nullptr);

 signals:
  void submitted(const QString& entry);
  void closeRequested();

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void recall(int step);

  std::function<QStringList()> history_;
  // 0: the editor's own text; k: the k-th newest entry is shown.
  int historyCursor_ = 0;
  QString ownText_;
};
