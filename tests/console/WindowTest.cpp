// The main window as the real .ui file makes it: outlets, actions, the first
// prompt, the styles, the panes' fonts, insets and colours, and the console
// pane's appends and scrollback.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QMainWindow>
#include <QPlainTextDocumentLayout>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTime>

#include <cmath>

#include "AppDelegate.h"
#include "InputLine.h"
#include "ConsoleTestSupport.h"
#include "OutputPane.h"
#include "SteadyWidthWrap.h"

using ostrelle::test::Delegate;
using ostrelle::test::SpinUntil;
using ostrelle::test::TextFrom;
using ostrelle::test::TextInStyle;

namespace {

QAction* Action(const char* name) { return Delegate()->window()->findChild<QAction*>(QString::fromLatin1(name)); }

QTextDocument* Console() { return Delegate()->textView()->document(); }

// Relative luminance and contrast as WCAG 2 defines them, with `color`
// composited over the opaque `background` by its alpha.
double Luminance(double r, double g, double b) {
  auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

double Contrast(const QColor& color, const QColor& background) {
  const double a = color.alphaF();
  auto over = [a](double c, double bg) { return a * c + (1 - a) * bg; };
  const double front = Luminance(over(color.redF(), background.redF()), over(color.greenF(), background.greenF()),
                                 over(color.blueF(), background.blueF()));
  const double back = Luminance(background.redF(), background.greenF(), background.blueF());
  return (std::max(front, back) + 0.05) / (std::min(front, back) + 0.05);
}

// Where a pane draws its first character, from its top left corner (the
// panes have no frame).
QPoint FirstCharacterInset(QPlainTextEdit* pane) {
  const QRect caret = pane->cursorRect(QTextCursor(pane->document()));
  return pane->viewport()->mapTo(pane, caret.topLeft());
}

// Puts `pieces` into the console pane in place of its text: plain text, and
// "<prompt>" for a prompt. Returns the prompt's text.
QString SetConsoleText(const QStringList& pieces) {
  Console()->clear();
  const QTextDocumentFragment prompt = Delegate()->linePrefix();
  for (const QString& piece : pieces) {
    if (piece == QLatin1String("<prompt>")) {
      QTextCursor cursor(Console());
      cursor.movePosition(QTextCursor::End);
      cursor.insertFragment(prompt);
    } else {
      Delegate()->inputLine()->appendText(piece, Delegate()->styles().input());
    }
  }
  return prompt.toPlainText();
}

}  // namespace

TEST(Window, OutletsAndActionsAreConnectedByTheUiFile) {
  AppDelegate* delegate = Delegate();
  ASSERT_NE(delegate->window(), nullptr);
  EXPECT_EQ(delegate->window()->objectName(), QStringLiteral("window"));
  ASSERT_NE(delegate->textView(), nullptr);
  EXPECT_EQ(delegate->textView()->window(), delegate->window());
  EXPECT_EQ(delegate->scrollView(), delegate->textView());
  ASSERT_NE(delegate->outputTextView(), nullptr);
  EXPECT_NE(static_cast<QObject*>(delegate->outputTextView()), static_cast<QObject*>(delegate->textView()));
  EXPECT_TRUE(delegate->outputTextView()->isReadOnly());
  EXPECT_EQ(delegate->outputScrollView(), delegate->outputTextView());
  EXPECT_EQ(delegate->textView()->delegate(), static_cast<ConsoleTextViewDelegate*>(delegate));
  EXPECT_TRUE(delegate->window()->isVisible());

  const std::pair<const char*, const char*> actions[] = {
      {"clearScrollback", "Ctrl+Shift+K"}, {"clearHistory", ""}, {"terminate", "Ctrl+Q"}};
  for (const auto& [name, shortcut] : actions) {
    QAction* action = Action(name);
    ASSERT_NE(action, nullptr) << name;
    EXPECT_EQ(action->shortcut().toString(), QString::fromLatin1(shortcut)) << name;
    EXPECT_FALSE(action->associatedObjects().isEmpty()) << name << " is in no menu";
  }
}

TEST(Window, FirstPromptIsTheLaunchTimeInThePromptStyle) {
  const QString text = Console()->toPlainText();
  const QRegularExpressionMatch match =
      QRegularExpression(QStringLiteral("^(\\d\\d):(\\d\\d):(\\d\\d) > $")).match(text);
  ASSERT_TRUE(match.hasMatch()) << qPrintable(text);
  const QTime shown(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
  ASSERT_TRUE(shown.isValid()) << qPrintable(text);
  const int age = (shown.secsTo(QTime::currentTime()) + 86400) % 86400;
  EXPECT_LT(age, 120) << qPrintable(text);

  EXPECT_EQ(TextInStyle(Console(), 0, Delegate()->styles().prompt()), text);
  const QTextCharFormat format = Console()->begin().begin().fragment().charFormat();
  EXPECT_EQ(format.foreground().color(), QColor::fromRgbF(1, 1, 1, 0.4));
  EXPECT_EQ(format.fontPointSize(), 13);
  EXPECT_EQ(format.fontFamilies(), QVariant(UserFixedPitchFont(13).families()));
}

TEST(Window, StylesHaveTheirFontsAndColours) {
  const struct {
    const char* name;
    const QTextCharFormat& style;
    QColor color;
    qreal size;
  } rows[] = {
      {"prompt", Delegate()->styles().prompt(), QColor::fromRgbF(1.0, 1.0, 1.0, 0.4), 13},
      {"input", Delegate()->styles().input(), QColor::fromRgbF(1.0, 1.0, 1.0, 0.8), 13},
      {"result", Delegate()->styles().result(), QColor::fromRgbF(0.7, 0.9, 1.0, 0.8), 13},
      {"error", Delegate()->styles().error(), QColor::fromRgbF(1.0, 0.5, 0.5, 0.9), 13},
      {"stdout", Delegate()->styles().standardOutput(), QColor::fromRgbF(0.8, 1.0, 0.8, 0.8), 11},
      {"stderr", Delegate()->styles().standardError(), QColor::fromRgbF(1.0, 0.8, 0.8, 0.8), 11},
      {"meta", Delegate()->styles().meta(), QColor::fromRgbF(1.0, 1.0, 1.0, 0.4), 11},
  };
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  for (const auto& row : rows) {
    EXPECT_EQ(row.style.foreground().color(), row.color) << row.name;
    EXPECT_EQ(row.style.fontPointSize(), row.size) << row.name;
    const QFont font = row.style.font();
    if (!QFontDatabase::hasFamily(QStringLiteral("M+ 1m light"))) {
      EXPECT_EQ(font.family(), fixed.family()) << row.name;
    }
  }
  EXPECT_EQ(Delegate()->styles().inputLineColor(), QColor::fromRgbF(1, 1, 1, 0.8));
  EXPECT_EQ(Delegate()->styles().newline().toPlainText(), QStringLiteral("\n"));
}

TEST(Window, PanesHaveTheirFontsInsetsAndADarkBackground) {
  const struct {
    const char* name;
    QPlainTextEdit* pane;
    qreal fontSize;
  } rows[] = {{"console", Delegate()->textView(), 13}, {"output", Delegate()->outputTextView(), 11}};
  const ConsoleStyles& table = Delegate()->styles();
  const QTextCharFormat* styles[] = {&table.prompt(), &table.input(),          &table.result(), &table.error(),
                                     &table.standardOutput(), &table.standardError(), &table.meta()};
  for (const auto& row : rows) {
    EXPECT_EQ(row.pane->font().pointSizeF(), row.fontSize) << row.name;
    EXPECT_EQ(row.pane->font().family(), UserFixedPitchFont(row.fontSize).family()) << row.name;
    EXPECT_EQ(row.pane->frameShape(), QFrame::NoFrame) << row.name;
    EXPECT_EQ(FirstCharacterInset(row.pane), QPoint(2, 4)) << row.name;
    EXPECT_EQ(row.pane->palette().color(QPalette::Text), Delegate()->styles().inputLineColor()) << row.name;
    const QColor background = row.pane->palette().color(QPalette::Base);
    for (const QTextCharFormat* style : styles) {
      // 3:1, the least contrast for readable large text.
      EXPECT_GE(Contrast(style->foreground().color(), background), 3.0)
          << row.name << " " << qPrintable(style->foreground().color().name(QColor::HexArgb)) << " on "
          << qPrintable(background.name());
    }
  }
}

// Both panes wrap every line, anywhere if need be, so a horizontal scroll
// bar has nothing to scroll; yet while the window narrows the layout's
// widest line lags the new width and Qt showed and hid one, and under X each
// show or hide asks the server where the pointer is: a round trip per
// toggle inside a resize (68 in two 3-s resize storms).
TEST(Window, PanesShowNoHorizontalScrollBarWhileTheWindowNarrows) {
  struct Shows : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Show) ++count;
      return false;
    }
  };
  const QString line = QStringLiteral("words that wrap ").repeated(30) + QString(300, u'x');
  for (int i = 0; i < 40; ++i) Delegate()->inputLine()->appendText(line + u'\n', Delegate()->styles().input());
  Delegate()->outputPane()->appendCaptured(OutputPane::Stdout, (line + u'\n').toUtf8().repeated(40));
  QMainWindow* window = Delegate()->window();
  window->show();
  window->resize(1000, 700);
  QCoreApplication::processEvents();
  const struct {
    const char* name;
    QPlainTextEdit* pane;
  } rows[] = {{"console", Delegate()->textView()}, {"output", Delegate()->outputTextView()}};
  Shows shows[2];
  for (int i = 0; i < 2; ++i) rows[i].pane->horizontalScrollBar()->installEventFilter(&shows[i]);
  for (int width = 1000; width >= 400; width -= 8) {
    window->resize(width, 700);
    QCoreApplication::processEvents();
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(shows[i].count, 0) << rows[i].name;
    EXPECT_FALSE(rows[i].pane->horizontalScrollBar()->isVisible()) << rows[i].name;
    rows[i].pane->horizontalScrollBar()->removeEventFilter(&shows[i]);
  }
}

// While the window's width changes, a full output pane keeps the wrapping
// it has (Qt would lay out every block again at each width of a drag), and
// wraps to the width once it stays put, its end still in view; a small one
// wraps at once.
TEST(OutputPane, WrapsAFullScrollbackToANewWidthOnceTheWidthIsSteady) {
  QMainWindow* window = Delegate()->window();
  QPlainTextEdit* view = Delegate()->outputTextView();
  auto* wrap = view->findChild<SteadyWidthWrap*>();
  ASSERT_NE(wrap, nullptr);
  auto* layout = qobject_cast<QPlainTextDocumentLayout*>(view->document()->documentLayout());
  ASSERT_NE(layout, nullptr);
  // The width the layout wraps at (its frame is as wide, or wider where a
  // line could not wrap; these all can).
  auto wrapWidth = [&] { return layout->frameBoundingRect(view->document()->rootFrame()).width(); };
  // What a line's trailing space may stand out beyond it.
  constexpr qreal kSlack = 16;
  const QByteArray line = QByteArray("words that wrap ").repeated(12) + '\n';
  const struct {
    const char* name;
    int lines;
    bool held;
  } rows[] = {{"full", SteadyWidthWrap::kImmediateBlocks * 8, true}, {"small", 40, false}};
  window->show();
  for (const auto& row : rows) {
    Delegate()->outputPane()->clear();
    Delegate()->outputPane()->appendCaptured(OutputPane::Stdout, line.repeated(row.lines));
    ASSERT_EQ(view->document()->blockCount() > SteadyWidthWrap::kImmediateBlocks, row.held) << row.name;
    window->resize(1000, 700);
    wrap->setSteadyMs(0);
    ASSERT_TRUE(SpinUntil([&] { return !wrap->pending() && std::abs(wrapWidth() - view->viewport()->width()) < kSlack; }, 5000))
        << row.name;
    Delegate()->outputPane()->scrollToEnd();
    QCoreApplication::processEvents();
    const qreal wide = wrapWidth();
    const QTextBlock last = view->document()->lastBlock().previous();
    const qreal wideHeight = layout->blockBoundingRect(last).height();
    // Long enough not to end under a loaded machine before the checks.
    wrap->setSteadyMs(60000);
    for (int width = 1000; width >= 500; width -= 50) {
      window->resize(width, 700);
      QCoreApplication::processEvents();
    }
    ASSERT_LT(view->viewport()->width(), wide) << row.name;
    EXPECT_EQ(wrap->pending(), row.held) << row.name;
    EXPECT_NEAR(wrapWidth(), row.held ? wide : view->viewport()->width(), kSlack) << row.name;
    EXPECT_FALSE(view->horizontalScrollBar()->isVisible()) << row.name;
    wrap->setSteadyMs(0);
    ASSERT_TRUE(SpinUntil([&] { return !wrap->pending(); }, 5000)) << row.name;
    EXPECT_NEAR(wrapWidth(), view->viewport()->width(), kSlack) << row.name;
    // The last lines in more lines, and shown.
    EXPECT_GT(layout->blockBoundingRect(last).height(), wideHeight) << row.name;
    QScrollBar* bar = view->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum()) << row.name;
    EXPECT_GT(bar->maximum(), 0) << row.name;
  }
  wrap->setSteadyMs(SteadyWidthWrap::kSteadyMs);
  Delegate()->outputPane()->clear();
}

TEST(ConsolePane, AppendLineAddsTheTextThenALineBreakWithoutAttributes) {
  const struct {
    QString text;
    const QTextCharFormat* style;
    QString expected;
  } rows[] = {
      {QString(), &Delegate()->styles().result(), QStringLiteral("\n")},
      {QStringLiteral(""), &Delegate()->styles().result(), QStringLiteral("\n")},
      {QStringLiteral("[ 1, 2 ]"), &Delegate()->styles().result(), QStringLiteral("[ 1, 2 ]\n")},
      {QStringLiteral("plain"), nullptr, QStringLiteral("plain\n")},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const int mark = Console()->characterCount() - 1;
    if (rows[i].style) {
      Delegate()->inputLine()->appendLine(rows[i].text, *rows[i].style);
    } else {
      Delegate()->inputLine()->appendLine(rows[i].text);
    }
    EXPECT_EQ(TextFrom(Console(), mark), rows[i].expected) << "row " << i;
    if (rows[i].style) {
      EXPECT_EQ(TextInStyle(Console(), mark, *rows[i].style), rows[i].text) << "row " << i;
    }
    // The line break starts the new last block; its format carries nothing.
    const QTextCharFormat lineBreak = Console()->lastBlock().charFormat();
    EXPECT_FALSE(lineBreak.hasProperty(QTextFormat::ForegroundBrush)) << "row " << i;
    EXPECT_FALSE(lineBreak.hasProperty(QTextFormat::FontFamilies)) << "row " << i;
  }
}

TEST(ConsolePane, ClearScrollbackKeepsThePromptLine) {
  const struct {
    QStringList pieces;
    QString kept;  // "<prompt>" stands for the prompt's text
  } rows[] = {
      {{"<prompt>"}, "<prompt>"},
      {{"\n", "<prompt>"}, "\n<prompt>"},
      {{"1 + 1\n2\n", "<prompt>", "typed text"}, "<prompt>typed text"},
      {{"a\r\nb\rc\n", "<prompt>"}, "<prompt>"},
      {{"one line", QString(QChar(0x2028)), "<prompt>", "x"}, "<prompt>x"},
      {{"a", QString(QChar(0x0085)), "b", QString(QChar(0x000B)), "<prompt>"}, "<prompt>"},
      {{"a\f", "<prompt>"}, "<prompt>"},
      {{QString(QChar(0x2028)), "<prompt>"}, QString(QChar(0x2028)) + "<prompt>"},
      {{"earlier\n", "<prompt>", "typed", QString(QChar(0x2028)), "more"}, "more"},
  };
  const QString outputBefore = Delegate()->outputTextView()->toPlainText();
  for (size_t i = 0; i < std::size(rows); ++i) {
    const QString prompt = SetConsoleText(rows[i].pieces);
    QString expected = rows[i].kept;
    expected.replace(QLatin1String("<prompt>"), prompt);
    Action("clearScrollback")->trigger();
    EXPECT_EQ(TextFrom(Console(), 0), expected) << "row " << i;
    if (rows[i].kept.startsWith(QLatin1String("<prompt>"))) {
      EXPECT_EQ(TextInStyle(Console(), 0, Delegate()->styles().prompt()), prompt) << "row " << i;
    }
  }
  EXPECT_EQ(Delegate()->outputTextView()->toPlainText(), outputBefore);
}
