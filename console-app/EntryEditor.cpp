/*
 * A plain-text editor that keeps three groups of keys for itself and leaves the rest to
 * QPlainTextEdit. The same predicates test each key twice: as a shortcut override, so that Qt
 * delivers it here as a key press, and then as that press, which submits, asks to close or
 * recalls. Recalling works on a cursor into the history and a saved copy of the user's own text.
 */
#include "EntryEditor.h"

#include <QKeyEvent>

#include "ConsoleText.h"

namespace {

bool IsSubmit(const QKeyEvent* event) {
  return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
         (event->modifiers() & Qt::ControlModifier);
}

bool IsClose(const QKeyEvent* event) {
  return event->key() == Qt::Key_Escape ||
         (event->key() == Qt::Key_E && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier);
}

bool IsRecall(const QKeyEvent* event) {
  return (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) &&
         (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

}  // namespace

EntryEditor::EntryEditor(std::function<QStringList()> history, QWidget* parent)
    : QPlainTextEdit(parent), history_(std::move(history)) {
  setObjectName(QStringLiteral("entryEditor"));
  setTabChangesFocus(false);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  SetLeftToRight(document());
  setPlaceholderText(tr("A multi-line entry: Ctrl+Return evaluates it, Escape closes"));
}

bool EntryEditor::event(QEvent* event) {
  // These keys are the editor's, not the window's shortcuts (Ctrl+E is also
  // Console › Edit Multi-line Entry, which opens it).
  if (event->type() == QEvent::ShortcutOverride) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (IsSubmit(key) || IsClose(key) || IsRecall(key)) {
      event->accept();
      return true;
    }
  }
  return QPlainTextEdit::event(event);
}

void EntryEditor::keyPressEvent(QKeyEvent* event) {
  if (IsSubmit(event)) {
    // The text is taken before clear() and sent after it, so a connected slot finds the editor
    // already empty.
    const QString entry = toPlainText();
    historyCursor_ = 0;
    clear();
    emit submitted(entry);
  } else if (IsClose(event)) {
    emit closeRequested();
  } else if (IsRecall(event)) {
    recall(event->key() == Qt::Key_Up ? 1 : -1);
  } else {
    QPlainTextEdit::keyPressEvent(event);
    return;
  }
  event->accept();
}

void EntryEditor::recall(int step) {
  const QStringList history = history_ ? history_() : QStringList();
  const int cursor = std::clamp(historyCursor_ + step, 0, static_cast<int>(history.size()));
  if (cursor == historyCursor_) return;
  // Saved only on leaving the own text; changes made to a recalled entry are lost at the next
  // step.
  if (historyCursor_ == 0) ownText_ = toPlainText();
  historyCursor_ = cursor;
  // With a, b, c stored, cursor 1 gives at(3 - 1), which is c, and cursor 3 gives a; one more step
  // up is clamped to 3 and returns above.
  setPlainText(cursor == 0 ? ownText_ : history.at(history.size() - cursor));
  moveCursor(QTextCursor::End);
}
