/*
 * Lays a one-line search bar over the foot of the console pane, driven by an event filter on the
 * pane and the field and by the field's textEdited signal. Ctrl+R in the pane calls open(), which
 * copies the history into entries_; typing and further Ctrl+R run search(), which moves found_,
 * the index in entries_ of the match shown. close() ends the search, and hands the match on only
 * for Return, once the bar is hidden.
 */
#include "HistorySearch.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include "ConsoleTextView.h"
#include "InputText.h"

namespace {

bool IsCtrlR(const QKeyEvent* event) {
  // The modifiers must be Ctrl alone, the keypad flag aside, so Ctrl+Shift+R does not count.
  return event->key() == Qt::Key_R && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
}

}  // namespace

HistorySearch::HistorySearch(ConsoleTextView* view, std::function<QStringList()> history, Accept accept)
    : QObject(view), view_(view), history_(std::move(history)), accept_(std::move(accept)), bar_(new QWidget(view)),
      field_(new QLineEdit(bar_)), match_(new QLabel(bar_)) {
  bar_->setObjectName(QStringLiteral("historySearch"));
  bar_->setAutoFillBackground(true);
  bar_->setStyleSheet(QStringLiteral(
      "QWidget#historySearch { background: rgb(34, 37, 44); border-top: 1px solid rgb(70, 74, 84); }"
      "QLabel, QLineEdit { color: rgba(255, 255, 255, 204); background: transparent; border: none; }"
      "QLineEdit { background: rgb(48, 52, 61); }"));
  auto* layout = new QHBoxLayout(bar_);
  layout->setContentsMargins(4, 2, 4, 2);
  auto* title = new QLabel(tr("reverse-i-search:"), bar_);
  layout->addWidget(title);
  field_->setObjectName(QStringLiteral("historySearchField"));
  layout->addWidget(field_, 1);
  match_->setObjectName(QStringLiteral("historySearchMatch"));
  match_->setTextFormat(Qt::PlainText);
  layout->addWidget(match_, 3);
  bar_->hide();
  // textEdited comes from typing and not from clear() in open(); each edit starts again from the
  // newest entry.
  connect(field_, &QLineEdit::textEdited, this, [this] { search(entries_.size()); });
  view_->installEventFilter(this);
  field_->installEventFilter(this);
}

qsizetype HistorySearch::find(const QStringList& history, const QString& query, qsizetype before) {
  if (query.isEmpty()) return -1;
  // With the entries ls a, cd, ls b and the query ls, before 3 gives 2, before 2 gives 0 and
  // before 0 gives -1.
  for (qsizetype i = std::min(before, history.size()) - 1; i >= 0; --i) {
    if (history.at(i).contains(query)) return i;
  }
  return -1;
}

bool HistorySearch::isOpen() const { return bar_->isVisible(); }

void HistorySearch::open() {
  entries_ = history_ ? history_() : QStringList();
  found_ = -1;
  field_->clear();
  match_->clear();
  place();
  bar_->show();
  bar_->raise();
  field_->setFocus(Qt::ShortcutFocusReason);
}

void HistorySearch::close(bool accept) {
  // Hiding the bar takes the focus from the field, whose FocusOut calls close(false) again;
  // closing_ stops that inner call.
  if (closing_ || !isOpen()) return;
  closing_ = true;
  // Copied before entries_ is cleared. A match holds a non-empty query and so is not null: a null
  // string means nothing to hand on.
  const QString chosen = accept && found_ >= 0 ? entries_.at(found_) : QString();
  bar_->hide();
  entries_.clear();
  view_->setFocus(Qt::OtherFocusReason);
  closing_ = false;
  if (!chosen.isNull() && accept_) accept_(chosen);
}

void HistorySearch::search(qsizetype before) {
  const qsizetype found = find(entries_, field_->text(), before);
  if (found >= 0) {
    found_ = found;
    match_->setText(input_text::OnOneLine(entries_.at(found)));
  } else if (!field_->text().isEmpty()) {
    // Ctrl+R past the oldest match keeps it; a query without one says so.
    if (before == entries_.size()) found_ = -1;
    if (found_ < 0) match_->setText(tr("(no match)"));
  } else {
    found_ = -1;
    match_->clear();
  }
}

void HistorySearch::place() {
  const int height = bar_->sizeHint().height();
  bar_->setGeometry(0, view_->height() - height, view_->width(), height);
}

bool HistorySearch::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (watched == view_ && IsCtrlR(key)) {
      open();
      return true;
    }
    if (watched == field_) {
      if (IsCtrlR(key)) {
        // find() looks strictly below the index it is given, so passing the match shown gives the
        // next older one.
        search(found_ >= 0 ? found_ : entries_.size());
        return true;
      }
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        close(true);
        return true;
      }
      if (key->key() == Qt::Key_Escape) {
        close(false);
        return true;
      }
    }
  } else if (event->type() == QEvent::ShortcutOverride && watched == field_) {
    // Escape and Return are the field's while it is open.
    const auto* key = static_cast<QKeyEvent*>(event);
    // Accepting the override makes Qt deliver the key to the field as a KeyPress, handled above,
    // instead of triggering a shortcut.
    if (key->key() == Qt::Key_Escape || IsCtrlR(key)) event->accept();
  } else if (event->type() == QEvent::FocusOut && watched == field_) {
    close(false);
  } else if (event->type() == QEvent::Resize && watched == view_ && isOpen()) {
    place();
  }
  return false;
}
