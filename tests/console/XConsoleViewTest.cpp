// The console pane under a real X server, with real keys from xdotool: a
// result of a million characters, copied with Ctrl+A, Ctrl+C and pasted back
// with Ctrl+V through the X clipboard, and the console answering afterwards;
// Ctrl+Space completion and the font zoom kept in the settings file.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <functional>

#include "OstrelleOnX.h"
#include "support/Process.h"
#include "support/XServer.h"

using halvorn::test::RunningProcess;
using halvorn::test::XServer;
using ostrelle::test::BrightShare;
using ostrelle::test::OstrelleOnX;
using ostrelle::test::WaitForFile;

TEST(OstrelleConsoleOnX, CtrlSpaceCompletesAndCtrlPlusZoomsForGood) {
  QString why;
  OstrelleOnX on(&why);
  if (!on.x) GTEST_SKIP() << why.toStdString();
  ASSERT_FALSE(on.window.isEmpty()) << on.app->describe().toStdString();
  const QString marker = on.home.filePath(QStringLiteral("completed"));
  ASSERT_TRUE(on.x->type(QStringLiteral("require('fs').writeFileSync('%1', String(process.versi").arg(marker)));
  ASSERT_TRUE(on.x->key(QStringLiteral("ctrl+space")));
  ASSERT_TRUE(on.x->key(QStringLiteral("Down")));
  const QString popupShot = QStringLiteral("/tmp/ostrelle-completion-%1.png").arg(on.app->pid());
  if (on.x->screenshot(popupShot, on.window)) std::printf("screenshot: %s\n", qPrintable(popupShot));
  ASSERT_TRUE(on.x->key(QStringLiteral("Return")));
  ASSERT_TRUE(on.enter(QStringLiteral(".node))")));
  EXPECT_FALSE(WaitForFile(marker, 20000).isEmpty()) << "process.versions.node written";

  ASSERT_TRUE(on.x->key(QStringLiteral("ctrl+plus")));
  ASSERT_TRUE(on.x->key(QStringLiteral("ctrl+plus")));
  ASSERT_TRUE(on.x->key(QStringLiteral("ctrl+minus")));
  const QString settings = on.home.filePath(QStringLiteral(".config/Ostrelle/Ostrelle.conf"));
  QElapsedTimer waited;
  waited.start();
  while (QSettings(settings, QSettings::IniFormat).value(QStringLiteral("fontZoom")).toInt() != 1 &&
         waited.elapsed() < 10000) {
    QThread::msleep(50);
  }
  EXPECT_EQ(QSettings(settings, QSettings::IniFormat).value(QStringLiteral("fontZoom")).toInt(), 1);
  const QString zoomShot = QStringLiteral("/tmp/ostrelle-zoom-%1.png").arg(on.app->pid());
  if (on.x->screenshot(zoomShot, on.window)) std::printf("screenshot: %s\n", qPrintable(zoomShot));
  on.app->signal(SIGKILL);
}

TEST(OstrelleConsoleOnX, AMillionCharacterLineIsShownCopiedPastedAndTheConsoleAnswers) {
  QString why;
  OstrelleOnX on(&why);
  if (!on.x) GTEST_SKIP() << why.toStdString();
  XServer* x = on.x.get();
  RunningProcess& app = *on.app;
  const QTemporaryDir& home = on.home;
  const QString& window = on.window;
  ASSERT_FALSE(window.isEmpty()) << app.describe().toStdString();
  const QString marker = home.filePath(QStringLiteral("answered"));
  const auto enter = [&](const QString& line) {
    ASSERT_TRUE(x->type(line));
    ASSERT_TRUE(x->key(QStringLiteral("Return")));
  };

  enter(QStringLiteral("require('util').inspect.defaultOptions.maxStringLength = null"));
  enter(QStringLiteral("'ab'.repeat(500000)"));
  // The whole console, the result line among it, to the X clipboard and back:
  // each line is evaluated (the prompts make errors), the last one, a prompt,
  // stays on the input line.
  ASSERT_TRUE(x->key(QStringLiteral("ctrl+a")));
  ASSERT_TRUE(x->key(QStringLiteral("ctrl+c")));
  QElapsedTimer pasted;
  pasted.start();
  ASSERT_TRUE(x->key(QStringLiteral("ctrl+v")));
  ASSERT_TRUE(x->run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--repeat"), QStringLiteral("11"),
                                                 QStringLiteral("BackSpace")}));
  enter(QStringLiteral("require('fs').writeFileSync('%1', String(1+1))").arg(marker));
  // A hang, not slowness, fails this: the paste evaluates every line of it.
  EXPECT_EQ(WaitForFile(marker, 90000), "2") << app.describe().toStdString();
  std::printf("pasted, then a typed line answered after %lld ms (typing included)\n",
              static_cast<long long>(pasted.elapsed()));

  const QString shot = QStringLiteral("/tmp/ostrelle-long-line-%1.png").arg(app.pid());
  if (x->screenshot(shot, window)) std::printf("screenshot: %s\n", qPrintable(shot));
  app.signal(SIGKILL);
}

TEST(OstrelleConsoleOnX, TheEntryEditorAndHistorySearchWithRealKeys) {
  QString why;
  OstrelleOnX on(&why);
  if (!on.x) GTEST_SKIP() << why.toStdString();
  ASSERT_FALSE(on.window.isEmpty()) << on.app->describe().toStdString();
  // A function typed line by line into the editor, evaluated as one entry.
  ASSERT_TRUE(on.x->key(QStringLiteral("ctrl+e")));
  for (const char* line : {"function g(n) {", "  let total = 0;", "  for (let i = 1; i <= n; ++i) total += i;",
                           "  return total;", "}"}) {
    ASSERT_TRUE(on.x->type(QString::fromLatin1(line)));
    ASSERT_TRUE(on.x->key(QStringLiteral("Return")));
  }
  ASSERT_TRUE(on.x->key(QStringLiteral("ctrl+Return")));
  ASSERT_TRUE(on.x->key(QStringLiteral("Escape")));
  const QString marker = on.home.filePath(QStringLiteral("summed"));
  ASSERT_TRUE(on.enter(QStringLiteral("require('fs').writeFileSync('%1', String(g(4)))").arg(marker)));
  EXPECT_EQ(WaitForFile(marker, 20000), "10") << on.app->describe().toStdString();
  const QString editorShot = QStringLiteral("/tmp/ostrelle-entry-editor-%1.png").arg(on.app->pid());
  if (on.x->screenshot(editorShot, on.window)) std::printf("screenshot: %s\n", qPrintable(editorShot));

  // Ctrl+R finds the function among the entries and Return brings it back;
  // with ".length" after it, it is evaluated again.
  const QString again = on.home.filePath(QStringLiteral("found"));
  ASSERT_TRUE(on.enter(QStringLiteral("globalThis.target = '%1'").arg(again)));
  ASSERT_TRUE(on.x->key(QStringLiteral("ctrl+r")));
  ASSERT_TRUE(on.x->type(QStringLiteral("g(4)")));
  const QString searchShot = QStringLiteral("/tmp/ostrelle-search-%1.png").arg(on.app->pid());
  if (on.x->screenshot(searchShot, on.window)) std::printf("screenshot: %s\n", qPrintable(searchShot));
  ASSERT_TRUE(on.x->key(QStringLiteral("Return")));
  ASSERT_TRUE(on.x->key(QStringLiteral("End")));
  ASSERT_TRUE(on.x->key(QStringLiteral("BackSpace")));
  ASSERT_TRUE(on.enter(QStringLiteral(" + '!'), require('fs').writeFileSync(target, 'again')")));
  EXPECT_EQ(WaitForFile(again, 20000), "again") << on.app->describe().toStdString();
  on.app->signal(SIGKILL);
}

TEST(OstrelleConsoleOnX, AHugePasteIsEnteredTurnByTurnAndCtrlCStopsIt) {
  QString why;
  OstrelleOnX on(&why);
  if (!on.x) GTEST_SKIP() << why.toStdString();
  ASSERT_FALSE(on.window.isEmpty()) << on.app->describe().toStdString();
  // A result of 20,000 lines "n = 1" … "n = 20000", copied with the rest of
  // the console and pasted back: every line is an entry of its own (the
  // prompt lines among them are errors), entered for many seconds.
  constexpr int kLines = 20000;
  ASSERT_TRUE(on.enter(QStringLiteral("({[require('util').inspect.custom]: () => Array.from({length: %1}, "
                                      "(_, i) => 'n = ' + (i + 1)).join('\\n')})")
                           .arg(kLines)));
  ASSERT_TRUE(on.x->key(QStringLiteral("ctrl+a")));
  ASSERT_TRUE(on.x->key(QStringLiteral("ctrl+c")));
  ASSERT_TRUE(on.x->key(QStringLiteral("ctrl+v")));
  // The window answers while the paste is entered: Ctrl+C stops it, and a
  // line typed meanwhile is entered after it, whole.
  ASSERT_TRUE(on.x->key(QStringLiteral("ctrl+c")));
  const QString marker = on.home.filePath(QStringLiteral("stopped"));
  ASSERT_TRUE(on.enter(QStringLiteral("require('fs').writeFileSync('%1', String(n))").arg(marker)));
  const QByteArray entered = WaitForFile(marker, 60000);
  const QString shot = QStringLiteral("/tmp/ostrelle-paste-%1.png").arg(on.app->pid());
  if (on.x->screenshot(shot, on.window)) std::printf("screenshot: %s\n", qPrintable(shot));
  ASSERT_FALSE(entered.isEmpty()) << on.app->describe().toStdString();
  bool number = false;
  const int last = entered.toInt(&number);
  EXPECT_TRUE(number && last > 0 && last < kLines) << "the last pasted line entered: " << entered.toStdString();
  on.app->signal(SIGKILL);
}

// Ctrl+L clears the console as in node's REPL, shells and browser consoles
// (Console › Clear Scrollback, whose own shortcut is Ctrl+Shift+K): the
// upper pane keeps only its prompt line, looked at on the screen.
TEST(OstrelleConsoleOnX, CtrlLClearsTheScrollback) {
  QString why;
  OstrelleOnX on(&why);
  if (!on.x) GTEST_SKIP() << why.toStdString();
  ASSERT_FALSE(on.window.isEmpty()) << on.app->describe().toStdString();
  // The band from a fifth to a half of the window's height: the console
  // pane below its first lines.
  const auto brightShareOfTheBand = [](const QString& png) {
    return BrightShare(png, {QStringLiteral("-gravity"), QStringLiteral("North"), QStringLiteral("-crop"),
                             QStringLiteral("100%x50%+0+0"), QStringLiteral("+repage"), QStringLiteral("-gravity"),
                             QStringLiteral("South"), QStringLiteral("-crop"), QStringLiteral("100%x60%+0+0"),
                             QStringLiteral("+repage")});
  };
  const auto shotUntil = [&on, &brightShareOfTheBand](const QString& png, const std::function<bool(double)>& done) {
    return on.shotUntil(png, brightShareOfTheBand, done);
  };
  ASSERT_TRUE(on.enter(QStringLiteral("({[require('util').inspect.custom]: () => 'a result line\\n'.repeat(40)})")));
  QTemporaryDir folder;
  const QString before = folder.filePath(QStringLiteral("before.png"));
  const double brightBefore = shotUntil(before, [](double share) { return share > 0.005; });
  ASSERT_TRUE(on.x->key(QStringLiteral("ctrl+l")));
  const QString after = QStringLiteral("/tmp/ostrelle-x-ctrl-l-%1.png").arg(on.app->pid());
  const double brightAfter = shotUntil(after, [&](double share) { return share >= 0 && share < brightBefore / 4; });
  std::printf("bright share of the console pane: %.4f before, %.4f after Ctrl+L (%s)\n", brightBefore, brightAfter,
              qPrintable(after));
  EXPECT_GT(brightBefore, 0.005) << "no result lines to be seen in " << qPrintable(before);
  EXPECT_LT(brightAfter, brightBefore / 4) << "the console still shows its record: " << qPrintable(after);
  // And the prompt line still takes input.
  const QString marker = on.home.filePath(QStringLiteral("after-clear"));
  ASSERT_TRUE(on.enter(QStringLiteral("require('fs').writeFileSync('%1', 'typed')").arg(marker)));
  EXPECT_EQ(WaitForFile(marker, 20000), "typed") << on.app->describe().toStdString();
  on.app->signal(SIGKILL);
}

// Ctrl+U deletes the whole input line before the insertion point, as in a
// shell, however many display lines it wraps over (it deleted the last
// display line only); Ctrl+K deletes what follows it.
TEST(OstrelleConsoleOnX, CtrlUAndCtrlKDeleteAcrossTheDisplayLinesOfAWrappedLine) {
  QString why;
  OstrelleOnX on(&why);
  if (!on.x) GTEST_SKIP() << why.toStdString();
  ASSERT_FALSE(on.window.isEmpty()) << on.app->describe().toStdString();
  // Two display lines at the window's width; not valid script.
  const QString junk = QStringLiteral("junk ").repeated(24);
  const QString marker = on.home.filePath(QStringLiteral("deleted"));
  const QString line = QStringLiteral("require('fs').writeFileSync('%1', 'clean')").arg(marker);
  ASSERT_TRUE(on.x->type(junk));
  ASSERT_TRUE(on.x->key(QStringLiteral("ctrl+u")));
  ASSERT_TRUE(on.x->type(line + QStringLiteral(" ") + junk));
  for (int i = 0; i < 1 + junk.size(); ++i) ASSERT_TRUE(on.x->key(QStringLiteral("Left")));
  ASSERT_TRUE(on.x->key(QStringLiteral("ctrl+k")));
  ASSERT_TRUE(on.x->key(QStringLiteral("Return")));
  EXPECT_EQ(WaitForFile(marker, 20000), "clean") << on.app->describe().toStdString();
  const QByteArray history = WaitForFile(on.home.filePath(QStringLiteral(".config/Ostrelle/history")), 5000);
  EXPECT_TRUE(history.contains(line.toUtf8()) && !history.contains("junk")) << history.toStdString();
  on.app->signal(SIGKILL);
}

// Typing after a click in the output pane goes to the console's input line,
// as in a terminal: the keys were lost in the read-only pane.
TEST(OstrelleConsoleOnX, TypingInTheOutputPaneGoesToTheInputLine) {
  QString why;
  OstrelleOnX on(&why);
  if (!on.x) GTEST_SKIP() << why.toStdString();
  ASSERT_FALSE(on.window.isEmpty()) << on.app->describe().toStdString();
  const std::optional<halvorn::test::WindowGeometry> geometry = on.x->geometry(on.window);
  ASSERT_TRUE(geometry);
  // Low in the window is the output pane.
  ASSERT_TRUE(on.x->clickIn(on.window, geometry->width / 2, geometry->height * 7 / 8));
  const QString marker = on.home.filePath(QStringLiteral("typed"));
  ASSERT_TRUE(on.enter(QStringLiteral("require('fs').writeFileSync('%1', 'from the output pane')").arg(marker)));
  EXPECT_EQ(WaitForFile(marker, 20000), "from the output pane") << on.app->describe().toStdString();
  on.app->signal(SIGKILL);
}
