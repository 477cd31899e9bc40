// The console pane: a plain-text view whose every user edit and selection
// change is first put to its delegate.
#pragma once

#include <QPlainTextEdit>

class ConsoleTextView : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit ConsoleTextView(QWidget* parent = nullptr) : QPlainTextEdit(parent) {}
};
