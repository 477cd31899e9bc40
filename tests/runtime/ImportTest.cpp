// Dynamic import() from every place code runs in a Halvorn application:
// main.js, a module it loads, NodeJS::eval and a NodeJSScript run from a Qt
// event. Each entry imports the same specifiers; relative ones resolve from
// its own file (eval'd code: from the working directory, as in node's REPL).
#include <gtest/gtest.h>
#include <signal.h>

#include <QStringList>
#include <QTemporaryDir>

#include "TestHostBundle.h"
#include "support/Process.h"

using namespace halvorn::test;

namespace {

// Imports every case and prints "<entry> <case> <outcome>" for each once
// they all settled. `entry` names the place; the import() calls stand in the
// text of that place's own code.
QByteArray ImportCases(const char* entry) {
  return QByteArray(R"(
    Promise.allSettled([
      import('node:fs').then((m) => typeof m.readFileSync),
      import('./x.mjs').then((m) => m.where),
      import('esm-pkg').then((m) => m.default),
      import('esm-pkg/feature').then((m) => m.feature),
      import('esm-pkg/private.js'),
      import('missing-pkg'),
      import('./broken.mjs'),
      import('./cjs.js').then((m) => m.default.kind),
    ]).then((outcomes) => {
      const names = ['builtin', 'relative', 'package', 'subpath', 'unexported', 'missing', 'broken', 'commonjs'];
      outcomes.forEach((o, i) => console.log(')") + entry + R"( ' + names[i] + ' ' +
        (o.status === 'fulfilled' ? o.value : 'rejected ' + (o.reason.code || o.reason.name))));
      console.log(')" + entry + R"( message ' + outcomes[5].reason.message);
    });
  )";
}

// The fixtures an entry's relative and bare specifiers find from `folder`.
void WriteFixtures(const QString& folder, const QByteArray& where) {
  WriteFile(folder + QStringLiteral("/x.mjs"),
            "import { basename } from 'node:path';\nexport const where = basename('/" + where + "');\n");
  WriteFile(folder + QStringLiteral("/broken.mjs"), "export const = ;\n");
  WriteFile(folder + QStringLiteral("/cjs.js"), "module.exports = { kind: 'commonjs' };\n");
}

void WritePackage(const QString& nodeModules) {
  const QString root = nodeModules + QStringLiteral("/esm-pkg");
  WriteFile(root + QStringLiteral("/package.json"),
            R"({"name": "esm-pkg", "type": "module", "exports": {".": "./main.js", "./feature": "./feature.js"}})");
  WriteFile(root + QStringLiteral("/main.js"), "export default 'esm-pkg main';\n");
  WriteFile(root + QStringLiteral("/feature.js"), "export const feature = 'esm-pkg feature';\n");
  WriteFile(root + QStringLiteral("/private.js"), "export const secret = 1;\n");
}

QStringList Expected(const QString& entry, const QString& where) {
  QStringList lines;
  for (const QString& line :
       {QStringLiteral("builtin function"), QStringLiteral("relative ") + where,
        QStringLiteral("package esm-pkg main"), QStringLiteral("subpath esm-pkg feature"),
        QStringLiteral("unexported rejected ERR_PACKAGE_PATH_NOT_EXPORTED"),
        QStringLiteral("missing rejected ERR_MODULE_NOT_FOUND"), QStringLiteral("broken rejected SyntaxError"),
        QStringLiteral("commonjs commonjs")}) {
    lines << entry + QLatin1Char(' ') + line;
  }
  return lines;
}

TEST(DynamicImport, WorksFromEveryEntryPointWithNodesResolutionAndErrors) {
  auto bundle = TestHostBundle(ImportCases("main") + R"(
    require('importer');
    // From a timer, once main.js is done: Qt events served while a script
    // runs long (a loaded machine) refuse evaluation.
    setTimeout(() => {
      halvornTest.evalLater()" + "`" + ImportCases("eval") + "`" + R"();
      halvornTest.scriptLater()" + "`" + ImportCases("script") + "`" + R"();
      // After a change of directory, eval'd code imports from the new one.
      halvornTest.evalLater('process.chdir(process.env.MOVE_TO)');
      halvornTest.evalLater()" + "`" + ImportCases("moved") + "`" + R"();
    }, 0);
  )");
  const QString resources = bundle->resourcePath();
  WriteFixtures(resources, "bundle");
  WriteFixtures(resources + QStringLiteral("/lib"), "lib");
  WriteFile(resources + QStringLiteral("/lib/importer.js"), ImportCases("module"));
  WritePackage(resources + QStringLiteral("/node_modules"));
  QTemporaryDir workingDirectory;
  WriteFixtures(workingDirectory.path(), "cwd");
  WritePackage(workingDirectory.filePath(QStringLiteral("node_modules")));
  const QString moved = workingDirectory.filePath(QStringLiteral("moved"));
  WriteFixtures(moved, "moved");  // its package comes from the folder above

  // The entries' lines come in any order; the process stays up (its loop
  // holds its own reference) until the test has read them all.
  RunningProcess host(bundle->program(), {.environment = {{QStringLiteral("MOVE_TO"), moved}},
                                          .workingDirectory = workingDirectory.path()});
  const struct {
    QString entry, where, referrer;
  } entries[] = {
      {QStringLiteral("main"), QStringLiteral("bundle"), resources + QStringLiteral("/main.js")},
      {QStringLiteral("module"), QStringLiteral("lib"), resources + QStringLiteral("/lib/importer.js")},
      {QStringLiteral("eval"), QStringLiteral("cwd"), workingDirectory.filePath(QStringLiteral("[eval]"))},
      {QStringLiteral("script"), QStringLiteral("cwd"), workingDirectory.filePath(QStringLiteral("[eval]"))},
      {QStringLiteral("moved"), QStringLiteral("moved"), moved + QStringLiteral("/[eval]")},
  };
  for (const auto& e : entries) {
    // Generous: the launch is among what is waited for.
    ASSERT_TRUE(host.waitForOutput((e.entry + QStringLiteral(" message")).toUtf8(), 60000))
        << host.describe().toStdString();
  }
  const QStringList lines = QString::fromUtf8(host.out()).split(QLatin1Char('\n'));
  for (const auto& e : entries) {
    for (const QString& line : Expected(e.entry, e.where)) {
      EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\n" << host.describe().toStdString();
    }
    // node's own message, naming the importing file.
    EXPECT_TRUE(lines.contains(
        QStringLiteral("%1 message Cannot find package 'missing-pkg' imported from %2").arg(e.entry, e.referrer)))
        << e.entry.toStdString() << "\n" << host.describe().toStdString();
  }
  EXPECT_FALSE(host.out().contains("later failed")) << host.describe().toStdString();
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(60000), 0) << host.describe().toStdString();
}

}  // namespace
