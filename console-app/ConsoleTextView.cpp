#include "ConsoleTextView.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextOption>

#include "ConsoleText.h"

#include <algorithm>
#include <cstdlib>

namespace {

TextRange RangeOf(const QTextCursor& cursor) {
  return {cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart()};
}

// Keys that only move the insertion point or grow the selection, and Copy:
// these QPlainTextEdit handles, and the view proposes what it did.
bool IsNavigation(const QKeyEvent* event) {
  static const QKeySequence::StandardKey kKeys[] = {
      QKeySequence::MoveToNextChar,       QKeySequence::MoveToPreviousChar,
      QKeySequence::MoveToNextWord,       QKeySequence::MoveToPreviousWord,
      QKeySequence::MoveToStartOfLine,    QKeySequence::MoveToEndOfLine,
      QKeySequence::MoveToStartOfBlock,   QKeySequence::MoveToEndOfBlock,
      QKeySequence::MoveToStartOfDocument, QKeySequence::MoveToEndOfDocument,
      QKeySequence::SelectNextChar,       QKeySequence::SelectPreviousChar,
      QKeySequence::SelectNextWord,       QKeySequence::SelectPreviousWord,
      QKeySequence::SelectStartOfLine,    QKeySequence::SelectEndOfLine,
      QKeySequence::SelectStartOfBlock,   QKeySequence::SelectEndOfBlock,
      QKeySequence::SelectStartOfDocument, QKeySequence::SelectEndOfDocument,
      QKeySequence::SelectNextPage,       QKeySequence::SelectPreviousPage,
      QKeySequence::Copy,
  };
  return std::any_of(std::begin(kKeys), std::end(kKeys), [event](auto key) { return event->matches(key); });
}

// Typed text, by the rule Qt's own text widgets use: Ctrl and Ctrl+Shift
// are commands, not text (AltGr, that is Ctrl+Alt, still types).
bool IsTyping(const QKeyEvent* event) {
  const QString text = event->text();
  if (text.isEmpty()) return false;
  const QChar first = text.at(0);
  if (first.category() == QChar::Other_Format) return true;
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if (modifiers == Qt::ControlModifier || modifiers == (Qt::ControlModifier | Qt::ShiftModifier)) return false;
  return first.isPrint() || first.category() == QChar::Other_PrivateUse ||
         (first.isHighSurrogate() && text.size() > 1 && text.at(1).isLowSurrogate());
}

// Ctrl+U and Ctrl+K, a shell's line deletions, whatever key scheme the
// platform's theme has (only X11's binds them).
bool IsControlKey(const QKeyEvent* event, Qt::Key key) {
  return event->key() == key && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
}
bool DeletesToLineStart(const QKeyEvent* event) {
  return event->matches(QKeySequence::DeleteCompleteLine) || IsControlKey(event, Qt::Key_U);
}
bool DeletesToLineEnd(const QKeyEvent* event) {
  return event->matches(QKeySequence::DeleteEndOfLine) || IsControlKey(event, Qt::Key_K);
}

// Keys that edit: before them the delegate may move the selection.
bool ChangesText(const QKeyEvent* event) {
  static const QKeySequence::StandardKey kKeys[] = {
      QKeySequence::Paste,           QKeySequence::Delete,          QKeySequence::Backspace,
      QKeySequence::DeleteStartOfWord, QKeySequence::DeleteEndOfWord, QKeySequence::DeleteEndOfLine,
      QKeySequence::DeleteCompleteLine,
  };
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return true;
  if (DeletesToLineStart(event) || DeletesToLineEnd(event)) return true;
  if (event->key() == Qt::Key_Backspace && !(event->modifiers() & ~Qt::ShiftModifier)) return true;
  return std::any_of(std::begin(kKeys), std::end(kKeys), [event](auto key) { return event->matches(key); });
}

// Where the line that `block` is part of begins and ends (before its line
// break), across soft breaks.
int LogicalLineStart(QTextBlock block) {
  while (IsContinuationBlock(block) && block.previous().isValid()) block = block.previous();
  return block.position();
}

int LogicalLineEnd(QTextBlock block) {
  while (IsContinuationBlock(block.next())) block = block.next();
  return block.position() + block.length() - 1;
}

}  // namespace

QTextCursor CursorOver(QTextDocument* document, TextRange range) {
  QTextCursor cursor(document);
  cursor.setPosition(range.location);
  cursor.setPosition(range.end(), QTextCursor::KeepAnchor);
  return cursor;
}

void ScrollToEndOfDocument(QAbstractScrollArea* scrollView) {
  if (!scrollView) return;
  QScrollBar* bar = scrollView->verticalScrollBar();
  bar->setValue(bar->maximum());
}


unsigned short ConsoleTextView::virtualKeyCode(const QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Up:
      return kKeyCodeUpArrow;
    case Qt::Key_Down:
      return kKeyCodeDownArrow;
    case Qt::Key_Escape:
      return kKeyCodeEscape;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return kKeyCodeTab;
    default:
      return 0;
  }
}

ConsoleTextView::ConsoleTextView(QWidget* parent) : QPlainTextEdit(parent) {
  setUndoRedoEnabled(false);
  // Tab is the delegate's: it must neither insert a tab nor move the focus.
  setTabChangesFocus(false);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Everything wraps; a line's rounding must not bring up a bar that scrolls
  // by a pixel.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// --- The text and the selection, directly.

int ConsoleTextView::textLength() const { return document()->characterCount() - 1; }

TextRange ConsoleTextView::clamped(TextRange range) const {
  const int length = textLength();
  const int location = std::clamp(range.location, 0, length);
  const int end = std::clamp(range.location + std::max(range.length, 0), location, length);
  return {location, end - location};
}

TextRange ConsoleTextView::selectedRange() const { return RangeOf(textCursor()); }

void ConsoleTextView::setSelectedRange(TextRange range) { applySelection(clamped(range), false, true); }

QString ConsoleTextView::plainText(TextRange range) const {
  range = clamped(range);
  return ConsoleTextOf(*document(), range.location, range.end());
}

void ConsoleTextView::applySelection(TextRange range, bool caretAtStart, bool scroll) {
  QTextCursor cursor(document());
  cursor.setPosition(caretAtStart ? range.end() : range.location);
  cursor.setPosition(caretAtStart ? range.location : range.end(), QTextCursor::KeepAnchor);
  // Setting the cursor scrolls it into view; a mouse selection keeps the view
  // where the user is pointing.
  const int vertical = verticalScrollBar()->value();
  const int horizontal = horizontalScrollBar()->value();
  setTextCursor(cursor);
  if (!scroll) {
    verticalScrollBar()->setValue(vertical);
    horizontalScrollBar()->setValue(horizontal);
  }
}

void ConsoleTextView::applyReplacement(TextRange range, const QString& replacement) {
  QTextCursor cursor = CursorOver(document(), range);
  if (replacement.isEmpty()) {
    cursor.removeSelectedText();
  } else {
    InsertConsoleText(cursor, replacement, typingFormat_.isValid() ? &typingFormat_ : nullptr);
  }
  proposeSelection({cursor.position(), 0});
  ensureCursorVisible();
}

// --- Proposals.

bool ConsoleTextView::proposeReplacement(TextRange range, const QString& replacement) {
  range = clamped(range);
  if (range.length == 0 && replacement.isEmpty()) return false;
  if (delegate_ && !delegate_->textViewShouldChangeTextInRange(this, range, replacement)) return false;
  // The delegate may have changed the text while it decided.
  applyReplacement(clamped(range), replacement);
  return true;
}

TextRange ConsoleTextView::proposeSelection(TextRange range, bool caretAtStart) {
  range = clamped(range);
  const QTextCursor current = textCursor();
  const TextRange old = RangeOf(current);
  if (range == old && (range.length == 0 || (current.position() < current.anchor()) == caretAtStart)) return old;
  TextRange answer = range;
  if (delegate_) answer = clamped(delegate_->textViewWillChangeSelection(this, old, range));
  const bool sameDirection = answer == range;
  applySelection(answer, sameDirection && caretAtStart, !mouseSelecting_);
  if (!mouseSelecting_ && delegate_) delegate_->textViewDidFinishSelecting(this, selectedRange());
  return answer;
}

void ConsoleTextView::notifyWillEdit() {
  if (delegate_) delegate_->textViewWillEdit(this);
}

void ConsoleTextView::proposeDeletion(QTextCursor extent) { proposeReplacement(RangeOf(extent), QString()); }

void ConsoleTextView::deleteSelection() { proposeReplacement(selectedRange(), QString()); }

void ConsoleTextView::cut() {
  // Copied first: a refused deletion still leaves the text on the clipboard,
  // like Copy.
  copy();
  deleteSelection();
}

void ConsoleTextView::paste() { pasteFromClipboard(QClipboard::Clipboard); }

void ConsoleTextView::selectAll() { proposeSelection({0, textLength()}); }

void ConsoleTextView::pasteFromClipboard(QClipboard::Mode mode) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (mode == QClipboard::Selection && !clipboard->supportsSelection()) return;
  const QMimeData* data = clipboard->mimeData(mode);
  if (!data || !data->hasText()) return;
  notifyWillEdit();
  const TextRange target = mode == QClipboard::Selection ? TextRange{textCursor().position(), 0} : selectedRange();
  proposeReplacement(target, data->text());
}

bool ConsoleTextView::canInsertFromMimeData(const QMimeData* source) const { return source && source->hasText(); }

void ConsoleTextView::insertFromMimeData(const QMimeData* source) {
  if (canInsertFromMimeData(source)) proposeReplacement(selectedRange(), source->text());
}

QMimeData* ConsoleTextView::createMimeDataFromSelection() const {
  // Plain text only: the pane's colours are made for its dark background.
  auto* data = new QMimeData;
  data->setText(plainText(selectedRange()));
  return data;
}

// --- Keys.

void ConsoleTextView::keyPressEvent(QKeyEvent* event) {
  // A mouse selection whose release never came (a popup took it) is over.
  mouseSelecting_ = false;
  // Every key this view knows is taken here, so none reaches the window.
  event->accept();
  if (virtualKeyCode(event)) {
    routeKey(event);
  } else if (handleEditingKey(event) || handleNavigationKey(event)) {
    // done
  } else if (IsTyping(event)) {
    notifyWillEdit();
    proposeReplacement(selectedRange(), event->text());
  } else {
    event->ignore();
  }
}

void ConsoleTextView::routeKey(QKeyEvent* event) {
  if (!delegate_) return;
  switch (virtualKeyCode(event)) {
    case kKeyCodeUpArrow:
      delegate_->consoleTextViewArrowUpKeyEvent(event);
      break;
    case kKeyCodeDownArrow:
      delegate_->consoleTextViewArrowDownKeyEvent(event);
      break;
    case kKeyCodeEscape:
      delegate_->consoleTextViewEscKeyEvent(event);
      break;
    case kKeyCodeTab:
      delegate_->consoleTextViewTabKeyEvent(event);
      break;
  }
  event->accept();
}

bool ConsoleTextView::handleEditingKey(QKeyEvent* event) {
  if (ChangesText(event)) notifyWillEdit();
  const QTextCursor caret = textCursor();
  const bool selection = caret.hasSelection();
  auto extent = [&caret](QTextCursor::MoveOperation move) {
    QTextCursor cursor = caret;
    cursor.movePosition(move, QTextCursor::KeepAnchor);
    return cursor;
  };

  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    proposeReplacement(RangeOf(caret), QStringLiteral("\n"));
  } else if (event->matches(QKeySequence::Paste)) {
    paste();
  } else if (event->matches(QKeySequence::Cut)) {
    cut();
  } else if (event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo)) {
    // No undo stack (see the class comment).
  } else if (event->matches(QKeySequence::SelectAll)) {
    selectAll();
  } else if (selection && (event->matches(QKeySequence::Delete) || event->matches(QKeySequence::Backspace) ||
                           event->matches(QKeySequence::DeleteStartOfWord) ||
                           event->matches(QKeySequence::DeleteEndOfWord) ||
                           DeletesToLineEnd(event) || DeletesToLineStart(event) ||
                           (event->key() == Qt::Key_Backspace && !(event->modifiers() & ~Qt::ShiftModifier)))) {
    deleteSelection();
  } else if (event->matches(QKeySequence::DeleteStartOfWord)) {
    proposeDeletion(extent(QTextCursor::PreviousWord));
  } else if (event->matches(QKeySequence::DeleteEndOfWord)) {
    proposeDeletion(extent(QTextCursor::NextWord));
  } else if (DeletesToLineEnd(event)) {
    // As in a shell: to the end of the line, soft breaks and wrapping
    // included; at its end, the line break.
    const int position = caret.position();
    const int end = LogicalLineEnd(caret.block());
    const int length = end > position ? end - position : (position < textLength() ? 1 : 0);
    proposeReplacement({position, length}, QString());
  } else if (DeletesToLineStart(event)) {
    // As in a shell (Ctrl+U): from the start of the line to the insertion
    // point, however many display lines and soft breaks that spans.
    const int start = LogicalLineStart(caret.block());
    proposeReplacement({start, caret.position() - start}, QString());
  } else if (event->matches(QKeySequence::Delete)) {
    QTextCursor next = extent(QTextCursor::NextCharacter);
    if (IsContinuationBlock(next.block()) && next.position() == next.block().position()) {
      next.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
    }
    proposeDeletion(next);
  } else if (event->matches(QKeySequence::Backspace) ||
             (event->key() == Qt::Key_Backspace && !(event->modifiers() & ~Qt::ShiftModifier))) {
    // One code point back, so that a combining mark typed last goes alone.
    const int position = caret.position();
    int start = position - 1;
    // A soft break is no character: the one before it goes.
    if (start > 0 && position == caret.block().position() && IsContinuationBlock(caret.block())) --start;
    if (start > 0 && document()->characterAt(start).isLowSurrogate() &&
        document()->characterAt(start - 1).isHighSurrogate()) {
      --start;
    }
    if (start >= 0) proposeReplacement({start, position - start}, QString());
  } else {
    return false;
  }
  return true;
}

bool ConsoleTextView::handleNavigationKey(QKeyEvent* event) {
  if (event->matches(QKeySequence::MoveToPreviousPage) || event->matches(QKeySequence::MoveToNextPage)) {
    // A console's Page Up and Page Down scroll the record; the insertion
    // point stays on the input line.
    QScrollBar* bar = verticalScrollBar();
    const int step = event->matches(QKeySequence::MoveToNextPage) ? bar->pageStep() : -bar->pageStep();
    bar->setValue(bar->value() + step);
    return true;
  }
  const bool toLineStart =
      event->matches(QKeySequence::MoveToStartOfLine) || event->matches(QKeySequence::SelectStartOfLine);
  const bool toLineEnd = event->matches(QKeySequence::MoveToEndOfLine) || event->matches(QKeySequence::SelectEndOfLine);
  if (toLineStart || toLineEnd) {
    // Home and End go to the ends of the line, as in a shell, not of the
    // display line the insertion point is on: a wrapped input line is one
    // line.
    const QTextCursor caret = textCursor();
    const int target = toLineEnd ? LogicalLineEnd(caret.block()) : LogicalLineStart(caret.block());
    if (event->matches(QKeySequence::SelectStartOfLine) || event->matches(QKeySequence::SelectEndOfLine)) {
      const int anchor = caret.anchor();
      proposeSelection({std::min(anchor, target), std::abs(target - anchor)}, target < anchor);
    } else {
      proposeSelection({target, 0});
    }
    return true;
  }
  if (!IsNavigation(event)) return false;
  // QPlainTextEdit moves the cursor; what it moved to is then proposed, and
  // the answer replaces it.
  const QTextCursor before = textCursor();
  QPlainTextEdit::keyPressEvent(event);
  const QTextCursor after = textCursor();
  if (after.position() == before.position() && after.anchor() == before.anchor()) return true;
  const TextRange proposed = RangeOf(after);
  applySelection(RangeOf(before), before.position() < before.anchor(), false);
  proposeSelection(proposed, after.position() < after.anchor());
  return true;
}

void ConsoleTextView::inputMethodEvent(QInputMethodEvent* event) {
  const bool commits = !event->commitString().isEmpty() || event->replacementLength() > 0;
  const bool composes = !event->preeditString().isEmpty();
  if (!commits && !composes) {
    QPlainTextEdit::inputMethodEvent(event);
    return;
  }
  notifyWillEdit();
  const QTextCursor caret = textCursor();
  if (commits) {
    TextRange target = RangeOf(caret);
    if (!caret.hasSelection()) {
      target = {caret.position() + event->replacementStart(), event->replacementLength()};
    }
    proposeReplacement(target, event->commitString());
  } else if (caret.hasSelection()) {
    // Composition starts by replacing the selection.
    deleteSelection();
  }
  // What is still composed is shown by QPlainTextEdit; it never changes the
  // document. Starting a composition would remove a selection unasked, so
  // whatever selection is left is dropped first.
  if (textCursor().hasSelection()) applySelection({textCursor().position(), 0}, false, false);
  QInputMethodEvent preedit(event->preeditString(), event->attributes());
  QPlainTextEdit::inputMethodEvent(&preedit);
  event->accept();
}

// --- Mouse.

int ConsoleTextView::positionAt(const QPoint& viewportPoint) const {
  return cursorForPosition(viewportPoint).position();
}

void ConsoleTextView::trackMouseSelection(int position) {
  TextRange proposal = mouseAnchor_;
  bool caretAtStart = false;
  if (position < mouseAnchor_.location) {
    proposal = {position, mouseAnchor_.end() - position};
    caretAtStart = true;
  } else if (position > mouseAnchor_.end()) {
    proposal = {mouseAnchor_.location, position - mouseAnchor_.location};
  }
  if (proposal == lastMouseProposal_) return;
  lastMouseProposal_ = proposal;
  proposeSelection(proposal, caretAtStart);
}

void ConsoleTextView::mousePressEvent(QMouseEvent* event) {
  event->accept();
  const QPoint point = event->position().toPoint();
  if (event->button() == Qt::MiddleButton) {
    pasteFromClipboard(QClipboard::Selection);
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  const int position = positionAt(point);
  const bool tripleClick = sinceDoubleClick_.isValid() &&
                           sinceDoubleClick_.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval() &&
                           (point - doubleClickPoint_).manhattanLength() < QApplication::startDragDistance();
  sinceDoubleClick_.invalidate();
  if (tripleClick) {
    QTextCursor line(document());
    line.setPosition(position);
    line.movePosition(QTextCursor::StartOfBlock);
    line.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    mouseAnchor_ = RangeOf(line);
  } else if (event->modifiers() & Qt::ShiftModifier) {
    // Shift-click grows the selection from its anchor.
    const int anchor = textCursor().anchor();
    mouseAnchor_ = {anchor, 0};
  } else {
    mouseAnchor_ = {position, 0};
  }
  lastMouseProposal_ = {-1, 0};
  mouseSelecting_ = true;
  trackMouseSelection(position);
}

void ConsoleTextView::mouseDoubleClickEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  const QPoint point = event->position().toPoint();
  QTextCursor word(document());
  word.setPosition(positionAt(point));
  word.select(QTextCursor::WordUnderCursor);
  mouseAnchor_ = RangeOf(word);
  lastMouseProposal_ = {-1, 0};
  mouseSelecting_ = true;
  sinceDoubleClick_.start();
  doubleClickPoint_ = point;
  trackMouseSelection(mouseAnchor_.location);
}

void ConsoleTextView::scrollTowards(const QPoint& viewportPoint) {
  QScrollBar* bar = verticalScrollBar();
  if (viewportPoint.y() < 0) {
    bar->setValue(bar->value() - bar->singleStep());
  } else if (viewportPoint.y() > viewport()->height()) {
    bar->setValue(bar->value() + bar->singleStep());
  }
}

void ConsoleTextView::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  if (!mouseSelecting_ || !(event->buttons() & Qt::LeftButton)) return;
  const QPoint point = event->position().toPoint();
  scrollTowards(point);
  trackMouseSelection(positionAt(point));
}

void ConsoleTextView::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton || !mouseSelecting_) return;
  mouseSelecting_ = false;
  if (delegate_) delegate_->textViewDidFinishSelecting(this, selectedRange());
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard->supportsSelection() && textCursor().hasSelection()) {
    clipboard->setText(plainText(selectedRange()), QClipboard::Selection);
  }
}

// --- Resizing.

bool ConsoleTextView::endOfTextInView(int viewportHeight) const {
  QTextCursor end(document());
  end.movePosition(QTextCursor::End);
  const QRect caret = cursorRect(end);
  return caret.bottom() >= 0 && caret.top() < viewportHeight;
}

void ConsoleTextView::resizeEvent(QResizeEvent* event) {
  // The viewport has its new size already; the view's contents do not yet.
  const int oldHeight = viewport()->height() + event->oldSize().height() - event->size().height();
  const bool inView = event->oldSize().isValid() && endOfTextInView(oldHeight);
  QPlainTextEdit::resizeEvent(event);
  if (!inView) return;
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
}

// --- Context menu and drops.

QMenu* ConsoleTextView::createConsoleContextMenu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  const bool selection = textCursor().hasSelection();
  const QMimeData* clipboard = QGuiApplication::clipboard()->mimeData();
  // The keys are shown, not bound: the view handles them itself.
  auto add = [menu](const QString& name, QString text, const QKeySequence& keys, bool enabled, auto slot) {
    if (!keys.isEmpty()) text += QLatin1Char('\t') + keys.toString(QKeySequence::NativeText);
    QAction* action = menu->addAction(text);
    action->setObjectName(name);
    action->setEnabled(enabled);
    QObject::connect(action, &QAction::triggered, slot);
    return action;
  };
  add(QStringLiteral("cut"), tr("Cu&t"), QKeySequence::Cut, selection, [this] { cut(); });
  add(QStringLiteral("copy"), tr("&Copy"), QKeySequence::Copy, selection, [this] { copy(); });
  add(QStringLiteral("paste"), tr("&Paste"), QKeySequence::Paste, canInsertFromMimeData(clipboard),
      [this] { paste(); });
  add(QStringLiteral("delete"), tr("Delete"), QKeySequence(), selection, [this] { deleteSelection(); });
  menu->addSeparator();
  add(QStringLiteral("selectAll"), tr("Select All"), QKeySequence::SelectAll, textLength() > 0,
      [this] { selectAll(); });
  return menu;
}

void ConsoleTextView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = createConsoleContextMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
  event->accept();
}

void ConsoleTextView::dropEvent(QDropEvent* event) {
  // Clears the drop caret that dragging showed.
  QDragLeaveEvent leave;
  QPlainTextEdit::dragLeaveEvent(&leave);
  if (!canInsertFromMimeData(event->mimeData())) {
    event->ignore();
    return;
  }
  // Always a copy: a move would have the source delete text this view may
  // refuse, and a move within the view would delete without asking.
  event->setDropAction(Qt::CopyAction);
  event->accept();
  setFocus(Qt::MouseFocusReason);
  proposeReplacement({positionAt(event->position().toPoint()), 0}, event->mimeData()->text());
}
