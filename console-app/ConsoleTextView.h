// The console pane: a plain-text view whose every user edit and selection
// change is first put to its delegate, and which hands four keys (the up and
// down arrows, Escape and Tab) to the delegate instead of interpreting them.
//
// Qt's text widgets apply edits as they see them; this view turns each way a
// user changes the text (typing, Backspace and Delete and their word and line
// forms, Return and Enter, paste from the clipboard or the X11 primary
// selection, cut, drops, input-method commits, the context menu) into one
// proposal: a range of the current text and the text to put there. The
// delegate answers; the view applies only what it allows. Selection changes
// made by the user (mouse, keyboard, select all) are proposed the same way and
// the range the delegate answers is selected.
//
// The document keeps no undo stack: undoing would change the text behind the
// delegate's back, so Undo and Redo do nothing here.
//
// Text goes in with soft breaks (ConsoleText.h), so a line of megabytes is
// shown at once; lines wrap at the view's width, inside a word when it has no
// room, so the view never scrolls sideways. Every applied edit brings the
// insertion point into view.
#pragma once

#include <QClipboard>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPoint>
#include <QTextCharFormat>

class ConsoleTextView;
class QAbstractScrollArea;
class QKeyEvent;
class QMenu;
class QMimeData;

// A range of the view's text: positions of the document, that is UTF-16 units
// of QString where a block boundary counts as one position (and reads as
// U+2029 in raw text).
struct TextRange {
  int location = 0;
  int length = 0;

  int end() const { return location + length; }
  bool operator==(const TextRange& other) const {
    return location == other.location && length == other.length;
  }
  bool operator!=(const TextRange& other) const { return !(*this == other); }
};

// A cursor of `document` selecting `range` (anchor at its start).
QTextCursor CursorOver(QTextDocument* document, TextRange range);

// Moves the vertical scroll bar of `scrollView` (may be null: nothing) to its
// maximum: the document's end in view.
void ScrollToEndOfDocument(QAbstractScrollArea* scrollView);

// What the view asks and tells. Every handler has a default: edits allowed,
// selections as proposed, the four keys ignored.
class ConsoleTextViewDelegate {
 public:
  virtual ~ConsoleTextViewDelegate() = default;

  // Asked before every edit the user makes. `range` lies within the text; an
  // empty `replacement` of a non-empty range is a deletion, an empty range an
  // insertion. `replacement` is the text as the user gave it: Return and Enter
  // give "\n", pasted text keeps its "\r\n" or "\r". Answer true to have the
  // view apply the edit; false drops it. The delegate may change the text
  // itself before answering false; the view then leaves text and selection as
  // the delegate left them.
  virtual bool textViewShouldChangeTextInRange(ConsoleTextView* /*view*/, TextRange /*range*/,
                                               const QString& /*replacement*/) {
    return true;
  }

  // Asked before every selection change the user makes. The answer is selected
  // (clamped to the text).
  virtual TextRange textViewWillChangeSelection(ConsoleTextView* /*view*/, TextRange /*oldRange*/,
                                                TextRange proposedRange) {
    return proposedRange;
  }

  // Told when a selection the user made is complete: at the mouse's release
  // after a press, drag or double click, and at once after every other
  // selection change (keys, select all). A drag that the view proposes in many
  // steps is finished once.
  virtual void textViewDidFinishSelecting(ConsoleTextView* /*view*/, TextRange /*range*/) {}

  // Told before the view turns a key, paste or input-method commit into an
  // edit proposal, before it reads the selection for it: the delegate may move
  // the selection to where the edit belongs.
  virtual void textViewWillEdit(ConsoleTextView* /*view*/) {}

  // The four intercepted keys, whatever modifiers are held.
  virtual void consoleTextViewArrowUpKeyEvent(QKeyEvent* /*event*/) {}
  virtual void consoleTextViewArrowDownKeyEvent(QKeyEvent* /*event*/) {}
  virtual void consoleTextViewEscKeyEvent(QKeyEvent* /*event*/) {}
  virtual void consoleTextViewTabKeyEvent(QKeyEvent* /*event*/) {}
};

class ConsoleTextView : public QPlainTextEdit {
  Q_OBJECT
 public:
  // Virtual key codes of the intercepted keys: they name the physical key,
  // whatever the layout and the modifiers.
  static constexpr unsigned short kKeyCodeTab = 48;
  static constexpr unsigned short kKeyCodeEscape = 53;
  static constexpr unsigned short kKeyCodeDownArrow = 125;
  static constexpr unsigned short kKeyCodeUpArrow = 126;

  // The code of an intercepted key (Shift+Tab counts as Tab), 0 for any other.
  static unsigned short virtualKeyCode(const QKeyEvent* event);

  explicit ConsoleTextView(QWidget* parent = nullptr);

  // Not owned. It must outlive the view or be reset to nullptr before it goes.
  void setDelegate(ConsoleTextViewDelegate* delegate) { delegate_ = delegate; }
  ConsoleTextViewDelegate* delegate() const { return delegate_; }

  // The character format of text the user enters. Invalid (the default):
  // the format at the insertion point, as QTextCursor gives it.
  void setTypingFormat(const QTextCharFormat& format) { typingFormat_ = format; }
  const QTextCharFormat& typingFormat() const { return typingFormat_; }

  // --- The text and the selection, directly: nothing here is proposed.

  // Number of positions, without the document's final block end.
  int textLength() const;
  TextRange selectedRange() const;
  // Selects `range`, clamped to the text, with the insertion point at its end.
  void setSelectedRange(TextRange range);
  // The text of `range`, clamped to the text, with line ends (block boundaries
  // and line separators) as "\n" and without soft breaks: the form for the
  // clipboard and for evaluation.
  QString plainText(TextRange range) const;
  // `range` clamped to [0, textLength()].
  TextRange clamped(TextRange range) const;

  // --- User actions, each put to the delegate. Keys, mouse and the context
  // menu end here.

  // Proposes replacing `range` with `replacement`; returns whether it was
  // applied. After an applied edit the insertion point is proposed at its end
  // and scrolled into view.
  bool proposeReplacement(TextRange range, const QString& replacement);
  // Proposes a selection; `caretAtStart` keeps the insertion point at the
  // range's start (a selection grown backwards). Returns the range selected.
  TextRange proposeSelection(TextRange range, bool caretAtStart = false);

  // These hide QPlainTextEdit's slots of the same names, which would change
  // the text without asking, so that string-based connections and callers
  // holding a ConsoleTextView go through the delegate too.
 public slots:
  void cut();
  void paste();
  void selectAll();
  void undo() {}
  void redo() {}
  // Proposes deleting the selection.
  void deleteSelection();

 public:
  // Proposes inserting the text of the clipboard `mode` in place of the
  // selection (Clipboard) or at the insertion point (Selection, the X11
  // primary selection).
  void pasteFromClipboard(QClipboard::Mode mode);

  // The pane's context menu: Cut, Copy, Paste, Delete, Select All, each
  // through the delegate (object names "cut", "copy", "paste", "delete",
  // "selectAll"). The caller owns it.
  QMenu* createConsoleContextMenu(QWidget* parent);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
  QMimeData* createMimeDataFromSelection() const override;
  // A resize keeps the end of the text in view when it was in view.
  void resizeEvent(QResizeEvent* event) override;

 private:
  void routeKey(QKeyEvent* event);
  bool handleEditingKey(QKeyEvent* event);
  bool handleNavigationKey(QKeyEvent* event);
  void proposeDeletion(QTextCursor extent);
  void applyReplacement(TextRange range, const QString& replacement);
  void applySelection(TextRange range, bool caretAtStart, bool scroll);
  int positionAt(const QPoint& viewportPoint) const;
  void trackMouseSelection(int position);
  void scrollTowards(const QPoint& viewportPoint);
  void notifyWillEdit();
  // Whether the end of the text is shown in a viewport `viewportHeight` high.
  bool endOfTextInView(int viewportHeight) const;

  ConsoleTextViewDelegate* delegate_ = nullptr;
  QTextCharFormat typingFormat_;

  // Mouse selection: the range the press (or double or triple click) fixed,
  // which every drag proposal keeps, and the last proposal of the drag.
  bool mouseSelecting_ = false;
  TextRange mouseAnchor_;
  TextRange lastMouseProposal_;
  // A press soon after a double click near it selects the whole line.
  QElapsedTimer sinceDoubleClick_;
  QPoint doubleClickPoint_;
};
