// The input history store of the running application: recording, its limits,
// what another instance stored, the file's format, forgetting, and the
// file's privacy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMainWindow>
#include <cstdio>

#include "AppDelegate.h"
#include "InputLine.h"
#include "ConsoleTestSupport.h"
#include "HistoryStore.h"

using ostrelle::test::Delegate;

namespace {

// The path is asked of the running application's own store on each call, so the helpers below work
// on the same file that the store records to. The tests share that one store and file within a
// process: a test that depends on the starting contents has to set them itself, as
// StoreByOtherMeans() does by replacing the whole list.
QString HistoryFile() { return Delegate()->history().fileName(); }

// The history as another instance leaves it: a new file renamed into place.
void StoreByOtherMeans(const QStringList& entries) {
  // Beside the history file, because rename() replaces a file in one step only within one file
  // system.
  const QString temporary = HistoryFile() + QStringLiteral(".other");
  // The folder may be gone: HistoryFileIsReadableByItsOwnerOnly removes it.
  QDir().mkpath(QFileInfo(temporary).path());
  QFile file(temporary);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(HistoryStore::encode(entries));
  file.close();
  ASSERT_EQ(std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(HistoryFile()).constData()), 0);
}

// The file's entries as another program reads them.
QStringList ReadByOtherMeans() {
  QFile file(HistoryFile());
  // Failures come back as a one-entry list rather than an empty one, so a test that expects an
  // empty history cannot pass on a missing or undecodable file, and the mismatch prints the
  // reason.
  if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("<cannot read the file>")};
  return HistoryStore::decode(file.readAll()).value_or(QStringList{QStringLiteral("<not a history file>")});
}

// Covers from up to, but not including, from + count: Numbered(6, 999) runs from "entry 6" to
// "entry 1004".
QStringList Numbered(int from, int count) {
  QStringList entries;
  for (int i = from; i < from + count; ++i) entries << QStringLiteral("entry %1").arg(i);
  return entries;
}

// Identifies the file behind the path: a rename into place changes the inode even when the bytes
// stay the same. A missing file gives 0.
ino_t FileInode(const QString& path) {
  struct stat status {};
  return stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

// Permission bits only; -1 for a missing file matches no mode.
int FileMode(const QString& path) {
  struct stat status {};
  return stat(QFile::encodeName(path).constData(), &status) == 0 ? static_cast<int>(status.st_mode & 0777) : -1;
}

}  // namespace

TEST(History, RecordingFollowsTheNewestRepeatRuleAndTheCap) {
  // Only the newest entry counts as a repeat, so A B A stays whole. The cap is 1000 and the oldest
  // go first: 1005 stored plus "new" make 1006, so entries 0 to 5 are dropped and 6 to 1004 remain
  // before "new".
  const struct {
    const char* name;
    QStringList stored;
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
      {"one stored", {"solo"}, {"A"}, {"solo", "A"}},
      {"repeat of what another instance stored last", {"x", "y"}, {"y"}, {"x", "y"}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    // Also wipes what the previous row left: an empty list still writes a file with just the
    // header.
    StoreByOtherMeans(row.stored);
    const ino_t before = FileInode(HistoryFile());
    // Nothing tells the store that the file was replaced; it has to notice by itself before it
    // compares with the newest entry or appends.
    for (const QString& entry : row.recorded) Delegate()->history().record(entry);
    EXPECT_EQ(Delegate()->history().entries(), row.expected) << "row " << i << " " << row.name;
    EXPECT_EQ(ReadByOtherMeans(), row.expected) << "row " << i << " " << row.name << ": not written through";
    // A change that changes nothing leaves the file alone (every write
    // renames a new file into place).
    if (row.expected == row.stored) {
      // Reached by the two rows that repeat the newest stored entry; the other rows all change the
      // list.
      EXPECT_EQ(FileInode(HistoryFile()), before) << "row " << i << " " << row.name << ": rewritten";
    }
  }
}

// Entries that another instance added meanwhile are kept, and the list read
// for the arrow keys follows the file.
TEST(History, RecordingKeepsWhatAnotherInstanceAddedMeanwhile) {
  StoreByOtherMeans({"mine 1"});
  Delegate()->history().record(QStringLiteral("mine 2"));
  // Stands for an instance that read "mine 2" and added its own entry. A store that wrote back its
  // remembered list would lose "theirs" with the next record.
  StoreByOtherMeans({"mine 1", "mine 2", "theirs"});
  EXPECT_EQ(Delegate()->history().entries(), (QStringList{"mine 1", "mine 2", "theirs"}));
  Delegate()->history().record(QStringLiteral("mine 3"));
  EXPECT_EQ(ReadByOtherMeans(), (QStringList{"mine 1", "mine 2", "theirs", "mine 3"}));
}

TEST(History, FileFormatKeepsEveryEntryAndRefusesWhatIsNotAHistory) {
  // Each entry could break a line-based format: real line ends, a backslash followed by a literal
  // n that must not turn into a line end, an empty entry, the header's own text, and a final
  // backslash that could otherwise escape the line end.
  const QStringList tricky = {"1 + 1", "line one\nline two", "cr\r\nlf", "\\back\\slash\\n", "", "été ☃ \U0001F600",
                              "ostrelle-history 1", "trailing \\"};
  const QByteArray encoded = HistoryStore::encode(tricky);
  EXPECT_EQ(HistoryStore::decode(encoded), tricky);
  // Eight entries and the header give nine line ends; one more would mean that a line end inside
  // an entry was written raw.
  EXPECT_EQ(encoded.count('\n'), tricky.size() + 1) << "one line per entry";
  // An empty history is a valid file, distinct from the refusal that has no value.
  EXPECT_EQ(HistoryStore::decode(HistoryStore::encode({})), QStringList());

  // In order: no header, another format number, a cut-off last line, an unknown escape, a lone
  // backslash at a line's end, invalid UTF-8, a raw carriage return, and binary data. The last
  // needs its length of 10 given, since a plain string would end at the leading zero byte.
  const QByteArray refused[] = {
      "1 + 1\n", "ostrelle-history 2\nx\n", "ostrelle-history 1\nno line end", "ostrelle-history 1\nbad \\q\n",
      "ostrelle-history 1\nends in \\\n", "ostrelle-history 1\n\xff\xfe\n", "ostrelle-history 1\nbare \r\n",
      QByteArray("\x00\x01\x02garbage", 10)};
  for (size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_FALSE(HistoryStore::decode(refused[i]).has_value()) << "row " << i;
  }
}

TEST(History, ClearHistoryForgetsTheStoreAndEndsBrowsing) {
  AppDelegate* delegate = Delegate();
  delegate->history().record(QStringLiteral("1 + 1"));
  // Typed but not entered, so that the Up key has a line to keep while browsing.
  delegate->inputLine()->replace(QStringLiteral("half typed"));
  QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
  delegate->consoleTextViewArrowUpKeyEvent(&up);
  // One step back from the line being typed, which is cursor 0. These checks make sure browsing is
  // under way, or the resets expected below would prove nothing.
  ASSERT_EQ(delegate->historyWalk().cursor(), 1u);
  ASSERT_EQ(delegate->historyWalk().keptLine().toPlainText(), QStringLiteral("half typed"));
  // Taken after the Up key, so the later comparison shows the effect of clearing alone.
  const QString console = delegate->textView()->toPlainText();

  delegate->window()->findChild<QAction*>(QStringLiteral("clearHistory"))->trigger();

  EXPECT_EQ(Delegate()->history().entries(), QStringList());
  EXPECT_EQ(ReadByOtherMeans(), QStringList());
  EXPECT_EQ(delegate->historyWalk().cursor(), 0u);
  EXPECT_TRUE(delegate->historyWalk().keptLine().isEmpty());
  EXPECT_EQ(delegate->textView()->toPlainText(), console);

  // Clearing must leave the store usable, with the new entry as the whole list.
  delegate->history().record(QStringLiteral("after"));
  EXPECT_EQ(Delegate()->history().entries(), QStringList{QStringLiteral("after")});
}

TEST(History, HistoryFileIsReadableByItsOwnerOnly) {
  const QString path = HistoryFile();
  const QString folder = QFileInfo(path).path();
  // With the folder gone, recording has to create both folder and file, so the modes checked are
  // the ones the application gives them.
  QDir(folder).removeRecursively();

  Delegate()->history().record(QStringLiteral("password = 'hunter2'"));
  EXPECT_EQ(FileMode(path), 0600);
  EXPECT_EQ(FileMode(folder), 0700);

  // A file another program left open to all is replaced by a private one.
  ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                              QFileDevice::ReadOther));
  // The text must differ from the newest entry: a repeat would not rewrite the file, and the mode
  // would stay at 0644.
  Delegate()->history().record(QStringLiteral("token = 'abc'"));
  EXPECT_EQ(FileMode(path), 0600);
  Delegate()->window()->findChild<QAction*>(QStringLiteral("clearHistory"))->trigger();
  EXPECT_EQ(FileMode(path), 0600);
  // No temporary copy is left behind.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".history-")), QStringList());
}
