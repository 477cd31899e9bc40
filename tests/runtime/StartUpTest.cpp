// What a Halvorn application's script gets from the way it was started: its
// arguments, argument 0, the module search order, the runtime's options, no
// debugger by signal, and the widgets of its .ui file. Each case is a real
// host process.
#include <gtest/gtest.h>
#include <signal.h>

#include <QFileInfo>
#include <QLibraryInfo>
#include <QTemporaryDir>

#include "TestHostBundle.h"
#include "support/Listening.h"
#include "support/Process.h"

using namespace halvorn::test;

namespace {

// The line of standard output that starts with `prefix`, without it.
QString Line(const ProcessResult& result, const QString& prefix) {
  for (const QString& line : QString::fromUtf8(result.out).split(QLatin1Char('\n'))) {
    if (line.startsWith(prefix)) return line.mid(prefix.size());
  }
  return QStringLiteral("<no line starting with %1>").arg(prefix);
}

TEST(Arguments, NoneReachesQtAndAllReachTheScript) {
  QTemporaryDir dir;
  const QString styleSheet = dir.filePath(QStringLiteral("red.qss"));
  WriteFile(styleSheet, "QWidget { color: red; }");
  const QStringList rows[] = {
      {},  // the state Qt has without arguments
      {QStringLiteral("-platform"), QStringLiteral("bogus")},
      {QStringLiteral("-style"), QStringLiteral("bogus")},
      {QStringLiteral("-reverse")},
      {QStringLiteral("-stylesheet"), styleSheet},
      {QStringLiteral("-stylesheet=") + styleSheet},
      {QStringLiteral("-display"), QStringLiteral(":4711")},
      {QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("-style"), QStringLiteral("windows"),
       QStringLiteral("-reverse"), QStringLiteral("-widgetcount")},
  };
  auto bundle = TestHostBundle(
      "console.log('argv=' + JSON.stringify(process.argv.slice(2)));"
      "console.log('qt=' + halvornTest.qtState());"
      "halvornTest.terminate();");
  QString baseline;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const ProcessResult result = RunProcess(bundle->program(), {.arguments = rows[i]});
    ASSERT_EQ(result.exitCode, 0) << "row " << i << ": " << result.describe().toStdString();
    QStringList quoted;
    for (const QString& argument : rows[i]) quoted << QLatin1Char('"') + argument + QLatin1Char('"');
    EXPECT_EQ(Line(result, QStringLiteral("argv=")), QLatin1Char('[') + quoted.join(QLatin1Char(',')) + QLatin1Char(']'))
        << "row " << i;
    const QString state = Line(result, QStringLiteral("qt="));
    if (i == 0) {
      baseline = state;
      EXPECT_TRUE(state.startsWith(QStringLiteral("platform=offscreen "))) << state.toStdString();
    } else {
      EXPECT_EQ(state, baseline) << "row " << i;
    }
  }
}

// argv[0] as the caller's exec gave it; execPath the real executable.
TEST(Arguments, ArgumentZeroIsTheCallersOwn) {
  auto bundle = TestHostBundle(
      "console.log('argv0=' + process.argv[0]); console.log('execPath=' + process.execPath);"
      "halvornTest.terminate();");
  const QString bin = QFileInfo(bundle->program()).path();
  const QString link = bundle->root() + QStringLiteral("/link-to-app");
  ASSERT_TRUE(QFile::link(bundle->program(), link));
  struct Row {
    QString command;  // run by /bin/sh, whose exec passes the name as argv[0]
    QString argv0;
  };
  const Row rows[] = {
      {QStringLiteral("cd '%1' && exec ./app").arg(bin), QStringLiteral("./app")},
      {QStringLiteral("PATH='%1':$PATH exec app").arg(bin), QStringLiteral("app")},
      {QStringLiteral("exec '%1'").arg(link), link},
      {QStringLiteral("cd '%1' && exec ../bin/../bin/app").arg(bin), QStringLiteral("../bin/../bin/app")},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const ProcessResult result = RunProcess(QStringLiteral("/bin/sh"), {.arguments = {QStringLiteral("-c"), rows[i].command}});
    ASSERT_EQ(result.exitCode, 0) << "row " << i << ": " << result.describe().toStdString();
    EXPECT_EQ(Line(result, QStringLiteral("argv0=")), rows[i].argv0) << "row " << i;
    EXPECT_EQ(Line(result, QStringLiteral("execPath=")), bundle->program()) << "row " << i;
  }
}

// The .ui loader leaves Qt Designer's plugins out unless the file has a class
// that only a plugin makes: such a class is still made by its plugin, and Qt's
// own widgets beside it as before. (Without the plugin the declared base class,
// a QWidget, would stand in for it.)
TEST(UserInterface, AWidgetOnlyADesignerPluginMakesIsMadeByIt) {
  const QString plugin = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/designer/libqquickwidget.so");
  if (!QFileInfo::exists(plugin)) GTEST_SKIP() << "no Qt Designer plugin for QQuickWidget at " << plugin.toStdString();
  auto bundle = TestHostBundle(
      "console.log('classes ' + halvornTest.widgetClass('quick') + ' ' + halvornTest.widgetClass('label'));"
      "halvornTest.terminate();");
  bundle->write(QStringLiteral("TestWindow.ui"), R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>Window</class>
 <widget class="QWidget" name="window">
  <property name="controller" stdset="0"><string>TestController</string></property>
  <property name="applicationDelegate" stdset="0"><bool>true</bool></property>
  <widget class="QLabel" name="label"/>
  <widget class="QQuickWidget" name="quick"/>
 </widget>
 <customwidgets>
  <customwidget>
   <class>QQuickWidget</class>
   <extends>QWidget</extends>
   <header location="global">QtQuickWidgets/QQuickWidget</header>
  </customwidget>
 </customwidgets>
</ui>
)");
  const ProcessResult result = RunProcess(bundle->program(), {});
  EXPECT_EQ(result.exitCode, 0) << result.describe().toStdString();
  EXPECT_EQ(Line(result, QStringLiteral("classes ")).toStdString(), "QQuickWidget QLabel") << result.describe().toStdString();
}

// Where each bare name comes from, with the same name in the bundle's lib, in
// node_modules folders above the bundle, in NODE_PATH and in a package's own
// node_modules.
TEST(Modules, BundleLibraryComesBeforeNodeModulesAndNodePath) {
  auto bundle = TestHostBundle(R"(
    const pkg = require('pkg');
    const found = {
      bare: require('bar'),
      relative: require('./bar'),
      againstNodePath: require('qux'),
      onlyInNodeModules: require('onlyup'),
      onlyInNodePath: require('np'),
      fromLibModule: require('libmod'),
      fromPackage: pkg.bar,
      packagesOwnDependency: pkg.dep,
      resolve: require.resolve('bar').endsWith('/lib/bar.js'),
    };
    console.log('found=' + JSON.stringify(found));
    halvornTest.terminate();
  )");
  const QString resources = bundle->resourcePath();
  const QString root = bundle->root();
  auto exportsText = [](const char* text) { return QByteArray("module.exports = '") + text + "';"; };
  WriteFile(resources + QStringLiteral("/lib/bar.js"), exportsText("lib"));
  WriteFile(resources + QStringLiteral("/lib/qux.js"), exportsText("lib"));
  WriteFile(resources + QStringLiteral("/lib/dep.js"), exportsText("lib"));
  WriteFile(resources + QStringLiteral("/lib/baz.js"), exportsText("lib"));
  WriteFile(resources + QStringLiteral("/lib/libmod.js"), "module.exports = require('baz');");
  WriteFile(resources + QStringLiteral("/bar.js"), exportsText("relative"));
  // A node_modules folder of the bundle's own and one of a checkout around it.
  WriteFile(resources + QStringLiteral("/node_modules/bar.js"), exportsText("bundle node_modules"));
  WriteFile(root + QStringLiteral("/node_modules/bar.js"), exportsText("ancestor node_modules"));
  WriteFile(root + QStringLiteral("/node_modules/baz.js"), exportsText("ancestor node_modules"));
  WriteFile(root + QStringLiteral("/node_modules/onlyup.js"), exportsText("ancestor node_modules"));
  WriteFile(root + QStringLiteral("/node_modules/pkg/index.js"),
            "module.exports = { bar: require('bar'), dep: require('dep') };");
  WriteFile(root + QStringLiteral("/node_modules/pkg/node_modules/dep.js"), exportsText("own dependency"));
  QTemporaryDir nodePath;
  WriteFile(nodePath.filePath(QStringLiteral("qux.js")), exportsText("NODE_PATH"));
  WriteFile(nodePath.filePath(QStringLiteral("np.js")), exportsText("NODE_PATH"));

  ProcessOptions options;
  options.environment[QStringLiteral("NODE_PATH")] = nodePath.path();
  const ProcessResult result = RunProcess(bundle->program(), options);
  ASSERT_EQ(result.exitCode, 0) << result.describe().toStdString();
  EXPECT_EQ(Line(result, QStringLiteral("found=")).toStdString(),
            R"({"bare":"lib","relative":"relative","againstNodePath":"lib",)"
            R"("onlyInNodeModules":"ancestor node_modules","onlyInNodePath":"NODE_PATH",)"
            R"("fromLibModule":"lib","fromPackage":"lib","packagesOwnDependency":"own dependency","resolve":true})");
}

TEST(NodeOptions, OnlyHalvornNodeOptionsReachTheRuntime) {
  QTemporaryDir dir;
  const QString preload = dir.filePath(QStringLiteral("a folder/preload.js"));
  WriteFile(preload, "console.log('preloaded');");
  auto bundle = TestHostBundle(
      "const limit = require('v8').getHeapStatistics().heap_size_limit / 1048576;"
      "console.log('small heap=' + (limit < 1000));"
      "console.log('NODE_OPTIONS=' + process.env.NODE_OPTIONS);"
      "halvornTest.terminate();");
  struct Row {
    const char* nodeOptions;  // nullptr: unset
    QString halvornNodeOptions;
    QByteArray expected;
    bool preloaded = false;
  };
  const Row rows[] = {
      // Valid for another node only: not this runtime's concern, and kept
      // in the environment for the node a script may start.
      {"--experimental-detect-module", {},
       "small heap=false\nNODE_OPTIONS=--experimental-detect-module\n"},
      {"--max-old-space-size=64", {}, "small heap=false\nNODE_OPTIONS=--max-old-space-size=64\n"},
      {nullptr, QStringLiteral("--max-old-space-size=64"), "small heap=true\nNODE_OPTIONS=undefined\n"},
      // NODE_OPTIONS syntax: a quoted value with a space.
      {"--max-old-space-size=64", QStringLiteral("--require \"%1\"").arg(preload),
       "small heap=false\nNODE_OPTIONS=--max-old-space-size=64\n", true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    ProcessOptions options;
    options.environment[QStringLiteral("NODE_OPTIONS")] =
        rows[i].nodeOptions ? QString::fromUtf8(rows[i].nodeOptions) : QString();
    options.environment[QStringLiteral("HALVORN_NODE_OPTIONS")] = rows[i].halvornNodeOptions;
    const ProcessResult result = RunProcess(bundle->program(), options);
    ASSERT_EQ(result.exitCode, 0) << "row " << i << ": " << result.describe().toStdString();
    EXPECT_TRUE(result.out.contains(rows[i].expected)) << "row " << i << ": " << result.describe().toStdString();
    EXPECT_EQ(result.out.startsWith("preloaded\n"), rows[i].preloaded) << "row " << i;
  }
}

TEST(NodeOptions, RefusedHalvornNodeOptionEndsTheStartWithNodesMessage) {
  auto bundle = TestHostBundle("console.log('main ran'); halvornTest.terminate();");
  const char* rows[] = {"--bogus-option", "--expose-internals"};
  for (const char* option : rows) {
    ProcessOptions options;
    options.environment[QStringLiteral("HALVORN_NODE_OPTIONS")] = QString::fromUtf8(option);
    const ProcessResult result = RunProcess(bundle->program(), options);
    EXPECT_EQ(result.exitCode, 9) << option << ": " << result.describe().toStdString();
    EXPECT_FALSE(result.out.contains("main ran")) << option;
    EXPECT_TRUE(result.err.contains(bundle->program().toUtf8() + ": " + option + " is not allowed in NODE_OPTIONS"))
        << option << ": " << result.describe().toStdString();
    EXPECT_TRUE(result.err.contains("HALVORN_NODE_OPTIONS")) << option << ": " << result.describe().toStdString();
  }
}

// Started where no window system can be opened: a message that says what is
// missing and status 1, not Qt's abort (a core dump, status 134) with its
// advice to reinstall. The script never runs.
TEST(NoWindowSystem, EndsWithAMessageThatSaysWhatIsMissing) {
  auto bundle = TestHostBundle("console.log('main ran'); halvornTest.terminate();");
  const struct {
    const char* platform;  // empty: unset (Qt's default, xcb here)
    const char* display;   // empty: unset
    QByteArray said;
  } rows[] = {
      {"", "", "cannot open a window: DISPLAY is not set"},
      {"xcb", "", "cannot open a window: DISPLAY is not set"},
      {"", ":65000", "cannot open a window: cannot connect to the X display \":65000\""},
      {"no-such-platform", ":65000", "cannot open a window: Qt's platform \"no-such-platform\""},
  };
  for (const auto& row : rows) {
    ProcessOptions options;
    options.environment[QStringLiteral("QT_QPA_PLATFORM")] = QString::fromLatin1(row.platform);
    options.environment[QStringLiteral("DISPLAY")] = QString::fromLatin1(row.display);
    options.environment[QStringLiteral("WAYLAND_DISPLAY")] = QString();
    const ProcessResult result = RunProcess(bundle->program(), options);
    const std::string why = std::string(row.platform) + "/" + row.display + ": " + result.describe().toStdString();
    EXPECT_FALSE(result.crashed) << why;
    EXPECT_EQ(result.exitCode, 1) << why;
    EXPECT_TRUE(result.err.contains(QFileInfo(bundle->program()).fileName().toUtf8() + ": " + row.said)) << why;
    EXPECT_FALSE(result.out.contains("main ran")) << why;
  }
}

// SIGUSR1 starts node's inspector in a plain node. Here it must do nothing.
TEST(Signals, DebugSignalOpensNothingAndChangesNothing) {
  auto bundle = TestHostBundle(R"(
    let ticks = 0;
    const timer = setInterval(() => {
      console.log('tick ' + ++ticks + ' inspector=' + require('inspector').url());
      if (ticks === 25) { clearInterval(timer); console.log('done'); }
    }, 100);
  )");
  RunningProcess host(bundle->program());
  ASSERT_TRUE(host.waitForOutput("tick 3 ")) << host.describe().toStdString();
  ASSERT_TRUE(ListeningPorts(host.pid()).isEmpty());
  for (int i = 0; i < 3; ++i) host.signal(SIGUSR1);
  ASSERT_TRUE(host.waitForOutput("done")) << host.describe().toStdString();
  EXPECT_TRUE(ListeningPorts(host.pid()).isEmpty()) << "listening after SIGUSR1";
  EXPECT_TRUE(host.out().contains("tick 25 inspector=undefined\n")) << host.describe().toStdString();
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(), 0) << host.describe().toStdString();
  EXPECT_FALSE(host.err().contains("Debugger")) << host.describe().toStdString();
}

}  // namespace
