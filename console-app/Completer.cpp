/*
 * Offers names for the identifier at the caret in a popup list and puts the chosen one in its
 * place. The event filter sees the view's keys before the view does and passes them to handleKey,
 * which opens the popup, moves through it or lets the key go on. start() asks the source once and
 * remembers the names, where the identifier begins and the text before it. Typing reaches the view
 * as usual; the caret move it causes runs refilter(), which narrows the remembered names or closes
 * the popup.
 */
#include "Completer.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <QScrollBar>
#include <QTextCursor>

#include <algorithm>

#include "ConsoleTextView.h"

namespace {

constexpr int kVisibleRows = 10;

bool IsIdentifierPart(QChar c) {
  // Surrogates pass because a letter outside the basic plane arrives as two QChars, neither of
  // which is a letter by itself.
  return c.isLetterOrNumber() || c == u'_' || c == u'$' || c.category() == QChar::Mark_NonSpacing ||
         c.category() == QChar::Mark_SpacingCombining || c.category() == QChar::Punctuation_Connector ||
         c.isSurrogate();
}

}  // namespace

Completer::Completer(ConsoleTextView* view, std::function<int()> inputStart, Source names)
    : QObject(view), view_(view), inputStart_(std::move(inputStart)), source_(std::move(names)),
      popup_(new QListWidget(view)) {
  popup_->setObjectName(QStringLiteral("completions"));
  popup_->setFocusPolicy(Qt::NoFocus);
  popup_->setSelectionMode(QAbstractItemView::SingleSelection);
  popup_->setUniformItemSizes(true);
  popup_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  popup_->setStyleSheet(QStringLiteral(
      "QListWidget { background: rgb(34, 37, 44); color: rgba(255, 255, 255, 204);"
      " border: 1px solid rgb(70, 74, 84); }"
      "QListWidget::item:selected { background: rgb(60, 90, 130); }"));
  popup_->hide();
  connect(popup_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    popup_->setCurrentItem(item);
    insertCurrent();
  });
  connect(view_, &ConsoleTextView::cursorPositionChanged, this, [this] {
    // inserting_ keeps the caret moves that insertCurrent() causes from filtering again.
    if (isShown() && !inserting_) refilter();
  });
  // The popup belongs to the view, not to the scrolled viewport, so it has to follow the caret
  // when the text scrolls.
  connect(view_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    if (isShown()) place();
  });
  view_->installEventFilter(this);
  // Mouse presses arrive at the viewport, keys and focus changes at the view, so both are watched.
  view_->viewport()->installEventFilter(this);
}

Completer::~Completer() = default;

bool Completer::isShown() const { return popup_->isVisible(); }

QString Completer::lineBeforeCaret() const {
  const int start = inputStart_();
  const int caret = view_->textCursor().position();
  // The null string tells refilter() that there is nothing to complete here, and it closes the
  // popup.
  if (caret < start || view_->textCursor().hasSelection()) return QString();
  return view_->plainText({start, caret - start});
}

bool Completer::start() {
  const int start = inputStart_();
  const int caret = view_->textCursor().position();
  if (caret < start || view_->textCursor().hasSelection()) {
    hide();
    return false;
  }
  const QString line = lineBeforeCaret();
  const Names found = source_(line);
  if (!found.valid || found.names.isEmpty()) {
    hide();
    return false;
  }
  names_ = found.names;
  // Positions count in the whole document. With the input line starting at 100, "process.ver"
  // typed and the caret at 111, the prefix "ver" gives prefixStart_ 108 and before_ "process.".
  prefixStart_ = caret - static_cast<int>(found.prefix.size());
  before_ = line.left(line.size() - found.prefix.size());
  show(names_);
  return true;
}

void Completer::refilter() {
  const int caret = view_->textCursor().position();
  const QString line = lineBeforeCaret();
  const int start = inputStart_();
  // The remembered names fit only the same path at the same place. If the input line moved from
  // 100 to 120, prefixStart_ 108 would give -12, and the popup closes.
  if (caret < prefixStart_ || line.isNull() || prefixStart_ - start < 0 ||
      line.left(prefixStart_ - start) != before_) {
    hide();
    return;
  }
  const QString prefix = line.mid(prefixStart_ - start);
  if (!std::all_of(prefix.begin(), prefix.end(), IsIdentifierPart)) {
    hide();
    return;
  }
  QStringList matching;
  // Filters the full list from start(), not the rows on show, so deleting a character brings names
  // back.
  for (const QString& name : names_) {
    if (name.startsWith(prefix)) matching.append(name);
  }
  if (matching.isEmpty()) {
    hide();
    return;
  }
  show(matching);
}

void Completer::show(const QStringList& names) {
  popup_->setUpdatesEnabled(false);
  popup_->clear();
  popup_->addItems(names);
  popup_->setCurrentRow(0);
  popup_->setUpdatesEnabled(true);
  place();
  popup_->show();
  popup_->raise();
}

void Completer::place() {
  popup_->setFont(view_->font());
  const QFontMetrics metrics(view_->font());
  int width = 160;
  // Only the first 200 names are measured, which bounds the work for a long list.
  for (int i = 0; i < std::min(popup_->count(), 200); ++i) {
    width = std::max(width, metrics.horizontalAdvance(popup_->item(i)->text()) + 32);
  }
  const int rows = std::min(popup_->count(), kVisibleRows);
  const int rowHeight = std::max(popup_->sizeHintForRow(0), metrics.height());
  const int height = rows * rowHeight + 2 * popup_->frameWidth() + 2;
  width = std::min(width, std::max(160, view_->width() - 8));

  const QRect caret = view_->cursorRect();
  QPoint below = view_->viewport()->mapTo(view_, caret.bottomLeft());
  QPoint above = view_->viewport()->mapTo(view_, caret.topLeft()) - QPoint(0, height);
  // Below the caret is preferred; above is taken only when below does not fit and above does. In a
  // view 400 high, with the caret from 335 to 350 and a popup of 200, below ends at 550 and above
  // starts at 135, so it goes above.
  QPoint at = below.y() + height <= view_->height() || above.y() < 0 ? below : above;
  // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow.
  at.setX(std::clamp(at.x(), 0, std::max(0, view_->width() - width)));
  popup_->setGeometry(at.x(), at.y(), width, height);
}

void Completer::hide() {
  popup_->hide();
  names_.clear();
}

void Completer::insertCurrent() {
  QListWidgetItem* item = popup_->currentItem();
  const int caret = view_->textCursor().position();
  // hide() clears names_ but not the list's rows, so the item can still be read afterwards.
  hide();
  if (!item || caret < prefixStart_) return;
  inserting_ = true;
  view_->proposeReplacement({prefixStart_, caret - prefixStart_}, item->text());
  inserting_ = false;
}

bool Completer::handleKey(QKeyEvent* event) {
  const bool control = event->modifiers() & Qt::ControlModifier;
  if (event->key() == Qt::Key_Space && control) {
    start();
    // Taken even when no popup opens, so the view never sees Ctrl+Space as typing.
    return true;
  }
  if (!isShown()) return false;
  const int row = popup_->currentRow();
  const int last = popup_->count() - 1;
  switch (event->key()) {
    case Qt::Key_Up:
      popup_->setCurrentRow(std::max(0, row - 1));
      return true;
    case Qt::Key_Down:
      popup_->setCurrentRow(std::min(last, row + 1));
      return true;
    case Qt::Key_PageUp:
      popup_->setCurrentRow(std::max(0, row - kVisibleRows));
      return true;
    case Qt::Key_PageDown:
      popup_->setCurrentRow(std::min(last, row + kVisibleRows));
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      insertCurrent();
      return true;
    case Qt::Key_Escape:
      hide();
      return true;
    default:
      return false;
  }
}

bool Completer::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
      if (watched == view_) return handleKey(static_cast<QKeyEvent*>(event));
      break;
    case QEvent::ShortcutOverride:
      // Keys the popup takes are not the window's shortcuts meanwhile.
      if (watched == view_ && isShown() && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) event->accept();
      break;
    case QEvent::FocusOut:
      if (watched == view_) hide();
      break;
    case QEvent::MouseButtonPress:
      if (watched == view_->viewport()) hide();
      break;
    case QEvent::Resize:
      if (watched == view_ && isShown()) place();
      break;
    default:
      break;
  }
  // Closing the popup does not use up the click or the focus change; the view still gets it.
  return false;
}
