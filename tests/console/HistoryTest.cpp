// The input history store of the running application: recording, its limits,
// what counts as no history, forgetting, and the settings file's privacy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QSettings>

#include "AppDelegate.h"
#include "ConsoleTestSupport.h"

using ostrelle::test::Delegate;

namespace {

// The settings as another program (or another part of this one) sees them.
QSettings& OtherMeans() {
  static QSettings settings(QStringLiteral("Ostrelle"), QStringLiteral("Ostrelle"));
  settings.sync();
  return settings;
}

QStringList Numbered(int from, int count) {
  QStringList entries;
  for (int i = from; i < from + count; ++i) entries << QStringLiteral("entry %1").arg(i);
  return entries;
}

int FileMode(const QString& path) {
  struct stat status {};
  return stat(QFile::encodeName(path).constData(), &status) == 0 ? static_cast<int>(status.st_mode & 0777) : -1;
}

}  // namespace

TEST(History, RecordingFollowsTheNewestRepeatRuleAndTheCap) {
  const struct {
    const char* name;
    QVariant stored;  // invalid: nothing stored
    QStringList recorded;
    QStringList expected;
  } rows[] = {
      {"A A", {}, {"A", "A"}, {"A"}},
      {"A B A", {}, {"A", "B", "A"}, {"A", "B", "A"}},
      {"A B B A A", {}, {"A", "B", "B", "A", "A"}, {"A", "B", "A"}},
      {"same text, other white space", {}, {"a", "a "}, {"a", "a "}},
      {"1000 stored + 1", Numbered(0, 1000), {"new"}, Numbered(1, 999) << "new"},
      {"1005 stored + 1", Numbered(0, 1005), {"new"}, Numbered(6, 999) << "new"},
      {"999 stored + 1", Numbered(0, 999), {"new"}, Numbered(0, 999) << "new"},
      {"1000 stored, repeat of the newest", Numbered(0, 1000), {"entry 999"}, Numbered(0, 1000)},
      {"empty list stored", QStringList(), {"A"}, {"A"}},
      {"one entry stored as a string", QStringLiteral("solo"), {"A"}, {"solo", "A"}},
      {"a number", 42, {"A"}, {"A"}},
      {"a map", QVariantMap{{"x", 1}}, {"A"}, {"A"}},
      {"bytes", QByteArray("\x01\x02"), {"A"}, {"A"}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    OtherMeans().remove(QStringLiteral("history"));
    if (row.stored.isValid()) OtherMeans().setValue(QStringLiteral("history"), row.stored);
    OtherMeans().sync();
    for (const QString& entry : row.recorded) Delegate()->appendToInputHistory(entry);
    EXPECT_EQ(AppDelegate::storedInputHistory(), row.expected) << "row " << i << " " << row.name;
    EXPECT_EQ(OtherMeans().value(QStringLiteral("history")).toStringList(), row.expected)
        << "row " << i << " " << row.name << ": not written through";
  }
}

TEST(History, ValueThatIsNotAListIsNoHistory) {
  const QVariant values[] = {42, QVariantMap{{"a", 1}}, QByteArray("x"), QString(), QStringList()};
  for (size_t i = 0; i < std::size(values); ++i) {
    OtherMeans().setValue(QStringLiteral("history"), values[i]);
    OtherMeans().sync();
    EXPECT_EQ(AppDelegate::storedInputHistory(), QStringList()) << "row " << i;
  }
}

TEST(History, ClearHistoryForgetsTheStoreAndEndsBrowsing) {
  AppDelegate* delegate = Delegate();
  delegate->appendToInputHistory(QStringLiteral("1 + 1"));
  delegate->setHistoryCursor(1);
  delegate->setUncommitedHistoryEntry(QTextDocumentFragment::fromPlainText(QStringLiteral("half typed")));
  const QString console = delegate->textView()->toPlainText();

  delegate->window()->findChild<QAction*>(QStringLiteral("clearHistory"))->trigger();

  EXPECT_EQ(AppDelegate::storedInputHistory(), QStringList());
  EXPECT_FALSE(OtherMeans().contains(QStringLiteral("history")));
  EXPECT_EQ(delegate->historyCursor(), 0u);
  EXPECT_TRUE(delegate->uncommitedHistoryEntry().isEmpty());
  EXPECT_EQ(delegate->textView()->toPlainText(), console);

  delegate->appendToInputHistory(QStringLiteral("after"));
  EXPECT_EQ(AppDelegate::storedInputHistory(), QStringList{QStringLiteral("after")});
}

TEST(History, SettingsFileIsReadableByItsOwnerOnly) {
  const QString path = OtherMeans().fileName();
  const QString folder = QFileInfo(path).path();
  QFile::remove(path);
  QDir(folder).removeRecursively();

  Delegate()->appendToInputHistory(QStringLiteral("password = 'hunter2'"));
  EXPECT_EQ(FileMode(path), 0600);
  EXPECT_EQ(FileMode(folder), 0700);

  // A file another program left open to all is narrowed before it is written.
  ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                              QFileDevice::ReadOther));
  Delegate()->appendToInputHistory(QStringLiteral("token = 'abc'"));
  EXPECT_EQ(FileMode(path), 0600);
  Delegate()->window()->findChild<QAction*>(QStringLiteral("clearHistory"))->trigger();
  EXPECT_EQ(FileMode(path), 0600);
}
