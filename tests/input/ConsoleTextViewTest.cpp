// ConsoleTextView with a delegate of the tests' own: the first `readOnly`
// positions refuse edits, and selections beginning there are moved out.
// Real widget, real key, mouse, drop and input-method events, real clipboard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QTextBlock>
#include <QVBoxLayout>

#include <functional>
#include <vector>

#include "ConsoleText.h"
#include "ConsoleTextView.h"

// Long texts show their length and ends.
void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << (text.size() > 40 ? (text.left(16) + "…" + text.right(16)).toStdString() : text.toStdString())
      << "\" (" << text.size() << ")";
}

// googletest finds this by argument-dependent lookup. Failures then show location and length, the
// order in which the rows write a range; the second number is not the end.
void PrintTo(const TextRange& range, std::ostream* os) { *os << "(" << range.location << ", " << range.length << ")"; }

namespace {

// One proposed change: the range to replace and the text to put there. An empty replacement is a
// deletion, an empty range an insertion. The comparison lets EXPECT_EQ take single edits and whole
// vectors of them.
struct Edit {
  TextRange range;
  QString replacement;
  bool operator==(const Edit& other) const { return range == other.range && replacement == other.replacement; }
};

void PrintTo(const Edit& edit, std::ostream* os) {
  *os << "(" << edit.range.location << ", " << edit.range.length << ") \"" << edit.replacement.toStdString() << "\"";
}

// Records what the view proposes, then answers by the position where the range begins. A test
// reads the records to see what was asked, and the view's text and selection to see what was made
// of the answer.
class ReadOnlyPrefixDelegate : public ConsoleTextViewDelegate {
 public:
  // The length of "ro> ", so position 4 is the first that takes edits.
  int readOnly = 4;
  std::vector<Edit> edits;
  std::vector<TextRange> oldSelections;
  std::vector<TextRange> proposedSelections;
  std::vector<int> keys;
  // Runs before the answer to an edit; may change the text and refuse.
  std::function<bool(ConsoleTextView*, TextRange, const QString&)> onEdit;

  bool textViewShouldChangeTextInRange(ConsoleTextView* view, TextRange range, const QString& replacement) override {
    // Recorded before the answer, so refused edits are on record too. An onEdit handler replaces
    // the rule about readOnly altogether.
    edits.push_back({range, replacement});
    if (onEdit) return onEdit(view, range, replacement);
    // The beginning decides for the whole range: {3, 1} is refused and {4, 0} allowed, and a range
    // from 2 that reaches past 4 is refused entirely, not trimmed.
    return range.location >= readOnly;
  }
  TextRange textViewWillChangeSelection(ConsoleTextView*, TextRange old, TextRange proposed) override {
    oldSelections.push_back(old);
    proposedSelections.push_back(proposed);
    if (proposed.location >= readOnly) return proposed;
    // Keeps the part of the selection behind the prefix: {0, 11} becomes {4, 7}. One that ends
    // inside the prefix, such as {1, 2}, would give 3 - 4 = -1, which max turns into the empty {4,
    // 0}.
    return {readOnly, std::max(0, proposed.end() - readOnly)};
  }
  // The four handlers share one list, so a single comparison shows that a press was reported
  // exactly once and with which code.
  void consoleTextViewArrowUpKeyEvent(QKeyEvent* event) override { keys.push_back(ConsoleTextView::virtualKeyCode(event)); }
  void consoleTextViewArrowDownKeyEvent(QKeyEvent* event) override { keys.push_back(ConsoleTextView::virtualKeyCode(event)); }
  void consoleTextViewEscKeyEvent(QKeyEvent* event) override { keys.push_back(ConsoleTextView::virtualKeyCode(event)); }
  void consoleTextViewTabKeyEvent(QKeyEvent* event) override { keys.push_back(ConsoleTextView::virtualKeyCode(event)); }
};

// The window around the view; it counts the keys that reach it (modifier
// keys on their own aside).
class Window : public QWidget {
 public:
  // Qt hands a key event that a widget ignores on to its parent, so a count above 0 means that the
  // view let a key through. reset() does not clear it.
  int keysReceived = 0;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    // QTest presses the modifier keys as events of their own when a click has modifiers; these may
    // pass through the view without counting.
    if (key != Qt::Key_Shift && key != Qt::Key_Control && key != Qt::Key_Alt && key != Qt::Key_Meta) ++keysReceived;
    QWidget::keyPressEvent(event);
  }
};

// Shows a real view in a window and gives it the recording delegate. The tests call reset() for a
// known state, play events, then compare the delegate's records with the view.
class ConsoleTextViewTest : public testing::Test {
 public:
  void SetUp() override {
    auto* layout = new QVBoxLayout(&window);
    // The window is the parent and deletes the view; the member is a plain pointer for the tests'
    // use.
    view = new ConsoleTextView(&window);
    layout->addWidget(view);
    window.resize(400, 300);
    window.show();
    // Positions on screen and focus need a window that is really shown, so the events wait for it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    view->setFocus();
    view->setDelegate(&delegate);
    reset(QStringLiteral("ro> abc def"), {11, 0});
  }

  // Text and selection set directly, and the delegate's record cleared.
  void reset(const QString& text, TextRange selection) {
    // The text goes first, because the selection's positions refer to it.
    view->setPlainText(text);
    view->setSelectedRange(selection);
    // Cleared last, so that nothing recorded while setting up counts as the gesture's. readOnly
    // and onEdit are left alone: a test that changes them keeps them over later resets.
    delegate.edits.clear();
    delegate.oldSelections.clear();
    delegate.proposedSelections.clear();
    delegate.keys.clear();
  }

  // A viewport point inside the left half of the character at `position`.
  QPoint pointAt(int position) {
    QTextCursor cursor(view->document());
    cursor.setPosition(position);
    const QRect rect = view->cursorRect(cursor);
    cursor.movePosition(QTextCursor::NextCharacter);
    const QRect next = view->cursorRect(cursor);
    // When the next position is on another line the difference says nothing about the width, so 8
    // stands in. A quarter of the width stays clear of the middle, past which a click would land
    // on the following position.
    const int width = next.top() == rect.top() ? next.left() - rect.left() : 8;
    return QPoint(rect.left() + width / 4, rect.center().y());
  }

  void key(const QKeySequence& sequence) {
    // Plays the first key combination of the sequence. For a standard key that is the first
    // binding on the platform.
    const QKeyCombination combination = sequence[0];
    QTest::keyClick(view, combination.key(), combination.keyboardModifiers());
  }
  void type(const QString& text) { QTest::keyClicks(view, text); }
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) { QTest::keyClick(view, key, modifiers); }

  Window window;
  ConsoleTextView* view = nullptr;
  ReadOnlyPrefixDelegate delegate;
};

// One gesture with its starting state, the single proposal expected of it and the state
// afterwards. For a refused edit textAfter is the starting text and caretAfter the starting
// position.
struct EditRow {
  const char* what;
  QString text;
  TextRange selection;
  QString clipboard;
  std::function<void(ConsoleTextViewTest&)> gesture;
  Edit proposed;
  QString textAfter;
  int caretAfter;
};

class EditGestures : public ConsoleTextViewTest {
 public:
  void run(const EditRow& row) {
    reset(row.text, row.selection);
    // A row written with {} has a null string here and leaves the clipboard as it was; an empty
    // but non-null string would be set.
    if (!row.clipboard.isNull()) QGuiApplication::clipboard()->setText(row.clipboard);
    row.gesture(*this);
  }
};

TEST_F(EditGestures, EachGestureIsOneProposalAppliedOnlyWhenAllowed) {
  const QString text = QStringLiteral("ro> abc def");
  // In "ro> abc def" the editable part is 4 to 10 and the end is 11. Backspace at 11 therefore
  // proposes {10, 1}. The pasted "p\r\nq" is proposed with its four characters but takes three
  // positions in the document, so the caret ends at 11 + 3 = 14. The emoji takes two UTF-16 units,
  // so Backspace at 7 has to propose {5, 2}; one unit would leave half a pair.
  const std::vector<EditRow> rows = {
      {"typing at the end", text, {11, 0}, {}, [](auto& t) { t.type("x"); }, {{11, 0}, "x"}, "ro> abc defx", 12},
      {"typing over a selection", text, {4, 3}, {}, [](auto& t) { t.type("z"); }, {{4, 3}, "z"}, "ro> z def", 5},
      {"Backspace", text, {11, 0}, {}, [](auto& t) { t.press(Qt::Key_Backspace); }, {{10, 1}, ""}, "ro> abc de", 10},
      {"Backspace over a selection", text, {8, 3}, {}, [](auto& t) { t.press(Qt::Key_Backspace); }, {{8, 3}, ""},
       "ro> abc ", 8},
      {"Delete", text, {4, 0}, {}, [](auto& t) { t.press(Qt::Key_Delete); }, {{4, 1}, ""}, "ro> bc def", 4},
      {"word before", text, {11, 0}, {}, [](auto& t) { t.key(QKeySequence::DeleteStartOfWord); }, {{8, 3}, ""},
       "ro> abc ", 8},
      {"word after", text, {4, 0}, {}, [](auto& t) { t.key(QKeySequence::DeleteEndOfWord); }, {{4, 4}, ""},
       "ro> def", 4},
      {"Return mid-line", text, {6, 0}, {}, [](auto& t) { t.press(Qt::Key_Return); }, {{6, 0}, "\n"},
       "ro> ab\nc def", 7},
      {"Enter on the keypad", text, {11, 0}, {}, [](auto& t) { t.press(Qt::Key_Enter, Qt::KeypadModifier); },
       {{11, 0}, "\n"}, "ro> abc def\n", 12},
      {"Shift+Return", text, {11, 0}, {}, [](auto& t) { t.press(Qt::Key_Return, Qt::ShiftModifier); },
       {{11, 0}, "\n"}, "ro> abc def\n", 12},
      {"paste keeps the clipboard's line breaks", text, {11, 0}, "p\r\nq", [](auto& t) { t.key(QKeySequence::Paste); },
       {{11, 0}, "p\r\nq"}, "ro> abc defp\nq", 14},
      {"Shift+Insert over a selection", text, {4, 3}, "xy",
       [](auto& t) { t.press(Qt::Key_Insert, Qt::ShiftModifier); }, {{4, 3}, "xy"}, "ro> xy def", 6},
      {"cut", text, {8, 3}, {}, [](auto& t) { t.key(QKeySequence::Cut); }, {{8, 3}, ""}, "ro> abc ", 8},
      {"Backspace into the read-only part", text, {4, 0}, {}, [](auto& t) { t.press(Qt::Key_Backspace); },
       {{3, 1}, ""}, text, 4},
      {"typing in the read-only part", text, {2, 0}, {}, [](auto& t) { t.type("x"); }, {{2, 0}, "x"}, text, 2},
      {"Backspace after a surrogate pair", QStringLiteral("ro> a\U0001F600"), {7, 0}, {},
       [](auto& t) { t.press(Qt::Key_Backspace); }, {{5, 2}, ""}, "ro> a", 5},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const EditRow& row = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.what);
    run(row);
    // One proposal even where a selection is replaced: a deletion followed by an insertion would
    // count two. It is an ASSERT because the next line reads the first element.
    ASSERT_EQ(delegate.edits.size(), 1u);
    EXPECT_EQ(delegate.edits[0], row.proposed);
    EXPECT_EQ(view->toPlainText(), row.textAfter);
    // Checks the caret and that no selection is left, since the expected length is 0.
    EXPECT_EQ(view->selectedRange(), (TextRange{row.caretAfter, 0}));
  }
}

TEST_F(EditGestures, CutCopiesTheSelectionEvenWhenTheDeletionIsRefused) {
  reset(QStringLiteral("ro> abc def"), {8, 3});
  key(QKeySequence::Cut);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "def");
  delegate.onEdit = [](auto...) { return false; };
  // Selects "abc" this time, because the clipboard still holds "def" from the first cut and would
  // hide a copy that did not happen.
  reset(QStringLiteral("ro> abc def"), {4, 3});
  key(QKeySequence::Cut);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "abc");
  EXPECT_EQ(view->toPlainText(), "ro> abc def");
}

TEST_F(ConsoleTextViewTest, ARefusingDelegateKeepsWhatItDidItself) {
  // The way a console answers Return: it appends on its own and refuses.
  delegate.onEdit = [](ConsoleTextView* v, TextRange, const QString&) {
    QTextCursor end(v->document());
    end.movePosition(QTextCursor::End);
    end.insertText(QStringLiteral("\n= 1\nro> "));
    // The delegate moves the caret to the new end, position 20. The view must leave it there,
    // although Return was pressed at 6 and refused.
    v->setSelectedRange({v->textLength(), 0});
    return false;
  };
  reset(QStringLiteral("ro> abc def"), {6, 0});
  QTest::keyClick(view, Qt::Key_Return);
  EXPECT_EQ(view->toPlainText(), "ro> abc def\n= 1\nro> ");
  EXPECT_EQ(view->selectedRange(), (TextRange{view->textLength(), 0}));
}

TEST_F(ConsoleTextViewTest, UndoAndRedoChangeNothing) {
  // Gives undo something to take back; without an edit the checks below would prove nothing.
  QTest::keyClicks(view, "xy");
  ASSERT_EQ(view->toPlainText(), "ro> abc defxy");
  for (auto sequence : {QKeySequence::Undo, QKeySequence::Redo}) {
    // Goes through all bindings of the platform, since key() with the standard key would play the
    // first one alone.
    for (const QKeySequence& binding : QKeySequence::keyBindings(sequence)) {
      SCOPED_TRACE(binding.toString().toStdString());
      key(binding);
      EXPECT_EQ(view->toPlainText(), "ro> abc defxy");
    }
  }
  view->undo();
  // QPlainTextEdit::undo is not virtual, so the cast calls the base class's own slot whatever
  // ConsoleTextView declares under that name.
  static_cast<QPlainTextEdit*>(view)->undo();
  EXPECT_EQ(view->toPlainText(), "ro> abc defxy");
  EXPECT_FALSE(view->document()->isUndoAvailable());
}

TEST_F(ConsoleTextViewTest, TheFourKeysGoToTheDelegateAndNowhereElse) {
  struct Row {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int code;
  };
  // The code depends on the key and not on the modifiers. Qt reports Shift+Tab as Key_Backtab,
  // which has to give the same 48 as Tab.
  const Row rows[] = {
      {Qt::Key_Up, Qt::NoModifier, 126},         {Qt::Key_Up, Qt::ShiftModifier, 126},
      {Qt::Key_Up, Qt::AltModifier, 126},        {Qt::Key_Up, Qt::KeypadModifier, 126},
      {Qt::Key_Down, Qt::NoModifier, 125},       {Qt::Key_Down, Qt::ControlModifier, 125},
      {Qt::Key_Escape, Qt::NoModifier, 53},      {Qt::Key_Tab, Qt::NoModifier, 48},
      {Qt::Key_Tab, Qt::ControlModifier, 48},    {Qt::Key_Backtab, Qt::ShiftModifier, 48},
  };
  for (bool withDelegate : {true, false}) {
    // Without a delegate the keys must still be swallowed and not fall back to moving the caret or
    // the focus.
    view->setDelegate(withDelegate ? &delegate : nullptr);
    for (size_t i = 0; i < std::size(rows); ++i) {
      SCOPED_TRACE(testing::Message() << "row " << i << (withDelegate ? "" : " without a delegate"));
      // Two lines with the caret in the first, so that a Down handled by the editor itself would
      // show as a moved caret.
      reset(QStringLiteral("ro> abc\ndef"), {6, 0});
      QTest::keyClick(view, rows[i].key, rows[i].modifiers);
      EXPECT_EQ(view->toPlainText(), "ro> abc\ndef");
      EXPECT_EQ(view->selectedRange(), (TextRange{6, 0}));
      EXPECT_EQ(delegate.keys, withDelegate ? std::vector<int>{rows[i].code} : std::vector<int>{});
      EXPECT_TRUE(delegate.edits.empty());
      EXPECT_TRUE(delegate.proposedSelections.empty());
      EXPECT_EQ(window.keysReceived, 0);
      // Tab and Backtab are the keys with which Qt normally moves the focus to another widget.
      EXPECT_TRUE(view->hasFocus());
    }
  }
  // Everything else works as ever without a delegate.
  QTest::keyClicks(view, "x");
  // The last pass of the loop left the view without a delegate. The x goes in at 6 and puts the
  // caret at 7, and Left takes it back to 6.
  QTest::keyClick(view, Qt::Key_Left);
  EXPECT_EQ(view->toPlainText(), "ro> abxc\ndef");
  EXPECT_EQ(view->selectedRange(), (TextRange{6, 0}));
}

TEST_F(ConsoleTextViewTest, KeyboardSelectionIsProposedAndTheAnswerSelected) {
  struct Row {
    const char* what;
    TextRange start;
    std::vector<QKeySequence> keys;
    TextRange lastProposal;
    TextRange selected;
    int caret;
  };
  // The range {-1, -1} marks a row that expects no proposal. Shift+Left twice proposes {10, 1} and
  // then {9, 2}, both allowed, and the caret stays at the front, 9. Shift+Home proposes {0, 11},
  // which the delegate turns into {4, 7}; the caret is then expected at the end, 11, though the
  // key went backwards.
  const std::vector<Row> rows = {
      {"Left at the input start", {4, 0}, {QKeySequence(Qt::Key_Left)}, {3, 0}, {4, 0}, 4},
      {"Home", {9, 0}, {QKeySequence(Qt::Key_Home)}, {0, 0}, {4, 0}, 4},
      {"Shift+Left twice grows backwards", {11, 0}, {QKeySequence::SelectPreviousChar, QKeySequence::SelectPreviousChar},
       {9, 2}, {9, 2}, 9},
      {"Shift+Home into the read-only part", {11, 0}, {QKeySequence::SelectStartOfLine}, {0, 11}, {4, 7}, 11},
      {"select all", {6, 0}, {QKeySequence::SelectAll}, {0, 11}, {4, 7}, 11},
      {"Right at the end proposes nothing", {11, 0}, {QKeySequence(Qt::Key_Right)}, {-1, -1}, {11, 0}, 11},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.what);
    reset(QStringLiteral("ro> abc def"), row.start);
    for (const QKeySequence& sequence : row.keys) key(sequence);
    if (row.lastProposal.location < 0) {
      EXPECT_TRUE(delegate.proposedSelections.empty());
    } else {
      // One proposal for each key. The old selection is compared for the first key alone, as later
      // ones start from what the delegate answered before.
      ASSERT_EQ(delegate.proposedSelections.size(), row.keys.size());
      EXPECT_EQ(delegate.proposedSelections.back(), row.lastProposal);
      EXPECT_EQ(delegate.oldSelections.front(), row.start);
    }
    EXPECT_EQ(view->selectedRange(), row.selected);
    // selectedRange() does not tell the direction of a selection, so the caret's side is checked
    // on its own.
    EXPECT_EQ(view->textCursor().position(), row.caret);
    EXPECT_TRUE(delegate.edits.empty());
  }
}

TEST_F(ConsoleTextViewTest, MouseSelectionKeepsThePressedPointAsItsAnchor) {
  // A click in the read-only part is proposed where it landed.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, pointAt(1));
  ASSERT_EQ(delegate.proposedSelections.size(), 1u);
  EXPECT_EQ(delegate.proposedSelections[0], (TextRange{1, 0}));
  EXPECT_EQ(view->selectedRange(), (TextRange{4, 0}));

  // A drag from there: every step is proposed from the pressed point, though
  // the view never showed a selection there.
  reset(QStringLiteral("ro> abc def"), {11, 0});
  QTest::mousePress(view->viewport(), Qt::LeftButton, {}, pointAt(1));
  QTest::mouseMove(view->viewport(), pointAt(3));
  QTest::mouseMove(view->viewport(), pointAt(6));
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, pointAt(6));
  // The answers were {4, 0}, {4, 0} and {4, 2}. An anchor taken from the shown selection would be
  // 4 and give the same final selection, so the proposals themselves are compared. The release
  // adds none.
  EXPECT_EQ(delegate.proposedSelections, (std::vector<TextRange>{{1, 0}, {1, 2}, {1, 5}}));
  EXPECT_EQ(view->selectedRange(), (TextRange{4, 2}));

  // Backwards inside the input line: the insertion point stays at the front.
  reset(QStringLiteral("ro> abc def"), {11, 0});
  QTest::mousePress(view->viewport(), Qt::LeftButton, {}, pointAt(9));
  QTest::mouseMove(view->viewport(), pointAt(5));
  QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, pointAt(5));
  EXPECT_EQ(view->selectedRange(), (TextRange{5, 4}));
  EXPECT_EQ(view->textCursor().position(), 5);

  // Double click selects the word, triple click the line.
  reset(QStringLiteral("ro> abc def\nxy"), {14, 0});
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, pointAt(9));
  EXPECT_EQ(view->selectedRange(), (TextRange{8, 3}));
  // Qt takes a click soon after a double click near the same point as the third, so this has to
  // follow directly. The line proposed, {0, 11}, leaves out its line break.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, pointAt(9));
  EXPECT_EQ(delegate.proposedSelections.back(), (TextRange{0, 11}));
  EXPECT_TRUE(delegate.edits.empty());
}

TEST_F(ConsoleTextViewTest, ContextMenuActionsArePutToTheDelegate) {
  reset(QStringLiteral("ro> abc def"), {11, 0});
  // Made without a parent, so the unique_ptr is the sole owner.
  std::unique_ptr<QMenu> menu(view->createConsoleContextMenu(nullptr));
  // Captures the unique_ptr by reference and so looks in the current menu after each reset() in
  // the loop below.
  auto action = [&menu](const char* name) { return menu->findChild<QAction*>(name); };
  for (const char* name : {"cut", "copy", "delete"}) EXPECT_FALSE(action(name)->isEnabled()) << name;

  // The menu that a right click opens, with Cut.
  view->setSelectedRange({8, 3});
  delegate.edits.clear();
  QContextMenuEvent event(QContextMenuEvent::Mouse, pointAt(9), view->viewport()->mapToGlobal(pointAt(9)));
  QApplication::sendEvent(view->viewport(), &event);
  // The menu is still open when sendEvent returns, which lets the test reach it as the active
  // popup.
  auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(popup, nullptr);
  popup->findChild<QAction*>("cut")->trigger();
  // trigger() does not close the menu, and an open popup would stay in the way of what follows.
  popup->close();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "def");
  EXPECT_EQ(view->toPlainText(), "ro> abc ");

  struct Row {
    const char* action;
    TextRange selection;
    Edit proposed;  // range (-1, -1): a selection proposal instead
    QString textAfter;
  };
  // The paste rows rely on the "def" that the cut above left on the clipboard. The paste at 1 is
  // proposed like the others, but begins before 4 and changes nothing.
  const Row rows[] = {
      {"paste", {4, 3}, {{4, 3}, "def"}, "ro> def def"},
      {"delete", {4, 4}, {{4, 4}, ""}, "ro> def"},
      {"paste", {1, 0}, {{1, 0}, "def"}, "ro> abc def"},
      {"selectAll", {6, 0}, {{-1, -1}, ""}, "ro> abc def"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].action);
    reset(QStringLiteral("ro> abc def"), rows[i].selection);
    // Made anew after the selection is set, since Cut, Copy and Delete are disabled without one
    // and triggering a disabled QAction does nothing.
    menu.reset(view->createConsoleContextMenu(nullptr));
    action(rows[i].action)->trigger();
    if (rows[i].proposed.range.location < 0) {
      EXPECT_TRUE(delegate.edits.empty());
      EXPECT_EQ(delegate.proposedSelections, (std::vector<TextRange>{{0, 11}}));
    } else {
      EXPECT_EQ(delegate.edits, (std::vector<Edit>{rows[i].proposed}));
    }
    EXPECT_EQ(view->toPlainText(), rows[i].textAfter);
  }
}

TEST_F(ConsoleTextViewTest, DropsArePutToTheDelegateAsCopies) {
  struct Row {
    int position;
    QString textAfter;
  };
  // A drop at 6 falls between b and c; one at 1 is in the read-only part and is refused, yet is
  // still proposed where it landed.
  const Row rows[] = {{6, "ro> abzzc def"}, {1, "ro> abc def"}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i);
    reset(QStringLiteral("ro> abc def"), {11, 0});
    QMimeData data;
    data.setText(QStringLiteral("zz"));
    const QPoint point = pointAt(rows[i].position);
    // The source offers a move as well. The view must settle on a copy, because after a move the
    // source would remove its own text.
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
    // Enter, move and drop are sent in the order of a real drag, straight to the viewport, whose
    // coordinates pointAt() gives.
    QDragEnterEvent enter(point, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &enter);
    QDragMoveEvent move(point, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &move);
    QDropEvent drop(QPointF(point), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &drop);
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
    EXPECT_EQ(delegate.edits, (std::vector<Edit>{{{rows[i].position, 0}, "zz"}}));
    EXPECT_EQ(view->toPlainText(), rows[i].textAfter);
  }
}

TEST_F(ConsoleTextViewTest, InputMethodCommitsAreProposedAndCompositionChangesNothing) {
  // A commit that replaces the character before the insertion point.
  reset(QStringLiteral("ro> abc def"), {11, 0});
  QInputMethodEvent commit;
  // The start is relative to the caret: -1 with length 1 at 11 means the range {10, 1}, replaced
  // in one proposal.
  commit.setCommitString(QStringLiteral("\u00e9"), -1, 1);
  QApplication::sendEvent(view, &commit);
  EXPECT_EQ(delegate.edits, (std::vector<Edit>{{{10, 1}, "\u00e9"}}));
  EXPECT_EQ(view->toPlainText(), "ro> abc de\u00e9");

  // Composition over a selection proposes deleting it; what is composed
  // stays out of the document.
  reset(QStringLiteral("ro> abc def"), {8, 3});
  QInputMethodEvent preedit(QStringLiteral("k"), {});
  QApplication::sendEvent(view, &preedit);
  EXPECT_EQ(delegate.edits, (std::vector<Edit>{{{8, 3}, ""}}));
  // The k is shown as preedit text by the layout and is not part of the document, so it must not
  // appear here.
  EXPECT_EQ(view->toPlainText(), "ro> abc ");

  // Refused: the selection is dropped, not deleted behind the delegate's back.
  delegate.onEdit = [](auto...) { return false; };
  reset(QStringLiteral("ro> abc def"), {8, 3});
  QApplication::sendEvent(view, &preedit);
  EXPECT_EQ(view->toPlainText(), "ro> abc def");
  EXPECT_FALSE(view->textCursor().hasSelection());
}

TEST_F(ConsoleTextViewTest, TypedTextTakesTheTypingFormatAndCopiesArePlainLines) {
  QTextCharFormat red;
  red.setForeground(Qt::red);
  view->setTypingFormat(red);
  QTest::keyClicks(view, "x");
  QTextCursor typed(view->document());
  // The x fills position 11, and charFormat() describes the character before the cursor, so the
  // cursor goes to 12.
  typed.setPosition(12);
  EXPECT_EQ(typed.charFormat().foreground().color(), QColor(Qt::red));

  // Takes in the prefix and a line break. A selection set directly is not moved by the delegate,
  // so the copy begins at 0.
  reset(QStringLiteral("ro> ab\ncd"), {0, 9});
  view->copy();
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  EXPECT_EQ(data->text(), "ro> ab\ncd");
  // The base class would offer the selection as HTML too, which would carry the formats into other
  // programs.
  EXPECT_FALSE(data->hasHtml());
}

}  // namespace

int main(int argc, char** argv) {
  // Has to be set before QApplication is constructed, which loads the platform plugin. With
  // offscreen the tests need no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // Takes googletest's own flags out of argv. The tests below main run as well, since they
  // register themselves during static initialisation.
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Text longer than a block may be goes in with soft breaks; copied, it is
// exactly what went in, and Backspace and Delete take a character each.
TEST_F(ConsoleTextViewTest, LongTextGoesInWithSoftBreaksAndComesBackExactly) {
  const QString emoji = QStringLiteral("\U0001F600");
  const struct {
    const char* what;
    QString before;  // the text already there; the paste goes at its middle
    QString pasted;
  } rows[] = {
      {"a run of 5000", "ro> ", QString(5000, u'x')},
      {"surrogate pairs across every boundary", "ro> ", QString(1023, u'a') + emoji.repeated(2000)},
      {"lines of every ending", "ro> ", QString(3000, u'b') + "\r\n" + QString(2000, u'c') + "\r" + "d\n\u2029e"},
      {"into the middle of a line", "ro> " + QString(1000, u'y'), QString(3000, u'z')},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    reset(rows[i].before, {0, 0});
    // The middle is taken behind the prompt: 4 for "ro> ", and 504 for the line of 1004, which has
    // 500 characters on either side.
    view->setSelectedRange({static_cast<int>((rows[i].before.size() + 4) / 2), 0});
    const int at = view->selectedRange().location;
    QGuiApplication::clipboard()->setText(rows[i].pasted);
    key(QKeySequence::Paste);
    QString expected = rows[i].before;
    // "\r\n" is replaced first, so that it becomes one line break; the other order would make two
    // of it.
    expected.insert(at, QString(rows[i].pasted).replace("\r\n", "\n").replace(u'\r', u'\n').replace(u'\u2029', u'\n'));
    EXPECT_EQ(view->plainText({0, view->textLength()}), expected);
    int longest = 0;
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
      // The length of a QTextBlock includes its separator, hence the 1 taken off.
      longest = std::max(longest, block.length() - 1);
      // No block begins with the second half of a pair.
      EXPECT_FALSE(block.length() > 1 && block.text().at(0).isLowSurrogate());
    }
    // A pasted piece can share its block with text already on the line, so blocks may exceed
    // kLongestConsoleBlock. The bound allows twice that and the four characters of the prompt.
    EXPECT_LE(longest, 2 * kLongestConsoleBlock + 4);
    key(QKeySequence::SelectAll);
    key(QKeySequence::Copy);
    // The delegate moves the selection out of the read-only prefix, so the copy lacks the first
    // four characters.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), expected.mid(4));
  }

  // Backspace just after a soft break, and Delete just before one.
  for (const Qt::Key key : {Qt::Key_Backspace, Qt::Key_Delete}) {
    reset("ro> ", {4, 0});
    QGuiApplication::clipboard()->setText(QString(kLongestConsoleBlock + 10, u'q'));
    // The loop variable hides the method of the same name, hence this->.
    this->key(QKeySequence::Paste);
    const QTextBlock second = view->document()->begin().next();
    ASSERT_TRUE(IsContinuationBlock(second));
    // Backspace starts at the first position of the second block, Delete at the last one of the
    // first. Both stand next to the soft break, and either must take a q: 10 over the limit
    // becomes 9, not merely a break less.
    view->setSelectedRange({second.position() - (key == Qt::Key_Delete ? 1 : 0), 0});
    press(key);
    EXPECT_EQ(view->plainText({0, view->textLength()}), "ro> " + QString(kLongestConsoleBlock + 9, u'q'));
  }
}

// Ctrl+U and Ctrl+K as in a shell: from the start of the line to the
// insertion point, and from it to the line's end (its line break when at the
// end), across the display lines of a wrapped line and across soft breaks.
TEST_F(ConsoleTextViewTest, LineDeletionsReachAcrossWrappingAndSoftBreaks) {
  // Ctrl+U deletes from the start of the line, prompt included, which the usual prefix of 4 would
  // refuse.
  delegate.readOnly = 0;
  const QString wrapped = QStringLiteral("ro> ") + QString(200, u'w');  // several display lines at 400 px
  const QString long_ = QStringLiteral("ro> ") + QString(3000, u'x');   // several blocks
  // Where the insertion point goes, given the first line's blocks.
  enum Caret { LineEnd, InSecondBlock, AfterPrompt };
  const struct {
    const char* what;
    QString line;
    Caret caret;
    QKeySequence keys;
    QString after;  // the text as copied, the line "next" after it
  } rows[] = {
      {"Ctrl+U at the end of a wrapped line", wrapped, LineEnd, QKeySequence(Qt::CTRL | Qt::Key_U), "\nnext"},
      {"Ctrl+U at the end of a line of soft breaks", long_, LineEnd, QKeySequence(Qt::CTRL | Qt::Key_U), "\nnext"},
      {"Ctrl+U inside a later block", long_, InSecondBlock, QKeySequence(Qt::CTRL | Qt::Key_U),
       QString(3004 - 1524, u'x') + "\nnext"},
      {"Ctrl+K after the prompt of a line of soft breaks", long_, AfterPrompt, QKeySequence(Qt::CTRL | Qt::Key_K),
       "ro> \nnext"},
      {"Ctrl+K at the end of a line", long_, LineEnd, QKeySequence(Qt::CTRL | Qt::Key_K), long_ + "next"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    reset(QString(), {0, 0});
    // Goes in by way of a paste, because that is what splits a long line into blocks with soft
    // breaks.
    QGuiApplication::clipboard()->setText(rows[i].line + "\nnext");
    key(QKeySequence::Paste);
    const QTextBlock lastBlock = view->document()->lastBlock();
    // The last block is "next", so the position before it is the end of the first line, before its
    // line break. The other two places are 500 characters into the second block and just after
    // "ro> ".
    const int caret = rows[i].caret == LineEnd         ? lastBlock.position() - 1
                      : rows[i].caret == InSecondBlock ? view->document()->begin().next().position() + 500
                                                       : 4;
    view->setSelectedRange({caret, 0});
    key(rows[i].keys);
    // For the caret in the second block, 1024 characters lie in the first and 500 before the
    // caret, so 1524 of 3004 go and 1480 stay. Ctrl+K at the end takes the line break and joins
    // the two lines.
    EXPECT_EQ(view->plainText({0, view->textLength()}), rows[i].after);
  }
}

// Home and End (and with Shift) go to the ends of the line, as in a shell,
// across the display lines of a wrapped line and across soft breaks; they
// went to the ends of the display line.
TEST_F(ConsoleTextViewTest, HomeAndEndGoToTheEndsOfTheWholeLine) {
  const QString wrapped = QStringLiteral("ro> ") + QString(200, u'w');  // several display lines at 400 px
  const QString long_ = QStringLiteral("ro> ") + QString(3000, u'x');   // several blocks
  const struct {
    const char* what;
    QString line;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool fromEnd;  // the insertion point starts at the line's end, else in its second display line or block
    bool toEnd;
    bool selects;
  } rows[] = {
      {"Home on a wrapped line", wrapped, Qt::Key_Home, Qt::NoModifier, true, false, false},
      {"Home on a line of soft breaks", long_, Qt::Key_Home, Qt::NoModifier, true, false, false},
      {"Shift+Home on a line of soft breaks", long_, Qt::Key_Home, Qt::ShiftModifier, true, false, true},
      {"End on a wrapped line", wrapped, Qt::Key_End, Qt::NoModifier, false, true, false},
      {"Shift+End on a line of soft breaks", long_, Qt::Key_End, Qt::ShiftModifier, false, true, true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << rows[i].what);
    reset(QString(), {0, 0});
    // The paste goes in at position 0, which a prefix of 4 would refuse. It is set in each row
    // because the one before left it at 4.
    delegate.readOnly = 0;
    QGuiApplication::clipboard()->setText(rows[i].line + "\nnext");
    key(QKeySequence::Paste);
    const int lineEnd = view->document()->lastBlock().position() - 1;
    const QTextBlock second = view->document()->begin().next();
    // The wrapped line of 204 characters is a single block, so the block after it is already
    // "next"; 150 is a place further along the same line. The long line starts from 10 characters
    // into its second block.
    const int inside = rows[i].line.size() < kLongestConsoleBlock ? 150 : second.position() + 10;
    const int caret = rows[i].fromEnd ? lineEnd : inside;
    view->setSelectedRange({caret, 0});
    // Restored before the key, so that Home, which proposes position 0, is answered with 4.
    delegate.readOnly = 4;
    press(rows[i].key, rows[i].modifiers);
    const int target = rows[i].toEnd ? lineEnd : 4;  // the line's start, moved out of the read-only part
    if (rows[i].selects) {
      // Holds for both directions: Shift+Home gives {4, lineEnd - 4}, and Shift+End gives the
      // range from the caret to lineEnd. Soft breaks count as positions here, unlike in the copied
      // text.
      EXPECT_EQ(view->selectedRange(), (TextRange{std::min(caret, target), std::abs(caret - target)}));
    } else {
      EXPECT_EQ(view->selectedRange(), (TextRange{target, 0}));
    }
  }
}
