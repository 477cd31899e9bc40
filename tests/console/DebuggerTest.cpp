// Console › Start Debugger in the real Ostrelle: the inspector on a free port
// of 127.0.0.1, its URL shown and copied, the menu item saying it runs, and a
// `debugger;` statement that pauses only while a debugger is attached.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMainWindow>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "../../console-app/AppDelegate.h"
#include "../../console-app/ConsoleStyles.h"
#include "ConsoleTestSupport.h"
#include "support/Listening.h"

using namespace ostrelle::test;

namespace {

// The steps build on each other: the port list must be empty before the action is triggered, and
// the URL shown then is the one the client connects to. Nothing here stops the debugger again, so
// a check in the same process that no port is open has to run earlier.
TEST(StartDebugger, ListensOnLoopbackShowsAndCopiesTheUrlAndDebuggerPausesOnlyWhenAttached) {
  // Nothing listens until asked, and `debugger;` is passed over.
  EXPECT_TRUE(halvorn::test::ListeningPorts(getpid()).isEmpty());
  EXPECT_EQ(Evaluate(QStringLiteral("debugger; 'passed over'")), QStringLiteral("'passed over'"));

  QAction* action = Delegate()->window()->findChild<QAction*>(QStringLiteral("startDebugger"));
  ASSERT_NE(action, nullptr);
  // trigger() works on an action that no widget shows, so its place in a menu needs a check of its
  // own.
  EXPECT_FALSE(action->associatedObjects().isEmpty()) << "in no menu";
  const int mark = OutputMark();
  action->trigger();
  ASSERT_TRUE(SpinUntil([&] { return OutputSince(mark, Delegate()->styles().meta()).contains(QStringLiteral("DevTools")); }, 5000))
      << OutputSince(mark, Delegate()->styles().meta()).toStdString();
  const QString shown = OutputSince(mark, Delegate()->styles().meta());
  // Group 1 is the whole WebSocket URL, group 2 the port inside it, group 3 the DevTools URL. The
  // escaped parentheses around "copied to the clipboard" are literal text and capture nothing.
  static const QRegularExpression urls(QStringLiteral(
      "Debugger listening on (ws://127\\.0\\.0\\.1:(\\d+)/\\S+)\\nDevTools \\(copied to the clipboard\\): (devtools://\\S+)\\n"));
  const QRegularExpressionMatch match = urls.match(shown);
  ASSERT_TRUE(match.hasMatch()) << shown.toStdString();
  const QString webSocketUrl = match.captured(1);
  const int port = match.captured(2).toInt();
  EXPECT_EQ(match.captured(3), QStringLiteral("devtools://devtools/bundled/js_app.html?experiments=true&v8only=true&ws=") +
                                   webSocketUrl.mid(5));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), match.captured(3));
  EXPECT_EQ(halvorn::test::ListeningPorts(getpid()), QList<int>{port});
  EXPECT_TRUE(action->text().contains(QStringLiteral("Running on 127.0.0.1:%1").arg(port))) << action->text().toStdString();

  // Again: the same debugger, its URL shown again.
  action->trigger();
  // Comparing the whole list catches a second listener as well as a changed port.
  EXPECT_EQ(halvorn::test::ListeningPorts(getpid()), QList<int>{port});
  EXPECT_EQ(QGuiApplication::clipboard()->text(), match.captured(3));

  // Still passed over with no debugger attached.
  EXPECT_EQ(Evaluate(QStringLiteral("debugger; 'still passed over'")), QStringLiteral("'still passed over'"));

  // A DevTools-protocol client attaches; the statement then pauses until it resumes.
  QTemporaryDir dir;
  const QString client = dir.filePath(QStringLiteral("client.js"));
  QFile file(client);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // "attached" is printed only after Debugger.enable was answered, so once the test has read it,
  // the next debugger statement will pause. The client runs as its own process because the pause
  // holds this thread inside Evaluate, and the resume has to come from elsewhere.
  file.write("const cdp = require('" HALVORN_CDP_JS "');\n"
             "cdp.run(async (url) => {\n"
             "  const session = await cdp.connect(url);\n"
             "  await session.send('Debugger.enable');\n"
             "  console.log('attached');\n"
             "  const paused = await session.event('Debugger.paused');\n"
             "  console.log('paused for ' + paused.reason + ' at line ' + paused.callFrames[0].location.lineNumber);\n"
             "  await session.send('Debugger.resume');\n"
             "  await session.close();\n"
             "});\n");
  file.close();
  QProcess process;
  process.start(QStringLiteral(HALVORN_RUN_PLAIN_PATH), {client, webSocketUrl});
  QByteArray out;
  // Each read drains the process's buffer, so the pieces are gathered in out; the spin keeps the
  // application's loop served while the client connects.
  ASSERT_TRUE(SpinUntil([&] { out += process.readAllStandardOutput(); return out.contains("attached\n"); }, 15000))
      << out.toStdString() << process.readAllStandardError().toStdString();
  // Returns only after the client has sent its resume, and the value shows that the script ran on
  // to its end.
  EXPECT_EQ(Evaluate(QStringLiteral("'first line';\ndebugger; 'resumed'")), QStringLiteral("'resumed'"));
  ASSERT_TRUE(process.waitForFinished(10000));
  out += process.readAllStandardOutput();
  EXPECT_TRUE(out.contains("paused for other at line 1\n")) << out.toStdString();
}

}  // namespace
