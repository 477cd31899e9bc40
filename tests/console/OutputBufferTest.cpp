// The pieces of the capture that need no window: the buffer between a pipe's
// reader and the main thread, where a chunk of bytes may be cut, and how
// the streams' text is merged into the pane.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <cstdio>

#include <thread>
#include <vector>

#include "OutputPane.h"
#include "OutputBuffer.h"
#include "OutputCapture.h"
#include "OutputMerger.h"
#include "OutputSpill.h"

namespace {

QByteArray Pattern(qsizetype size, int seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return bytes;
}

// Takes everything, `chunk` bytes at a time.
QByteArray TakeAll(OutputBuffer& buffer, qsizetype chunk) {
  QByteArray all;
  bool drained = false;
  while (!drained) all += buffer.take(chunk, &drained);
  return all;
}

}  // namespace

TEST(OutputBuffer, KeepsTheOrderAcrossMemoryAndFile) {
  const struct {
    const char* name;
    qsizetype limit;
    std::vector<qsizetype> appends;  // sizes, in order
    qsizetype takeSize;
    int takeAfter;  // take everything after this many appends too (-1: only at the end)
  } rows[] = {
      {"all in memory", 1 << 20, {100, 200, 300}, 64, -1},
      {"past the limit into the file", 1000, {600, 600, 600, 5000}, 256, -1},
      {"file drained, then memory again", 1000, {600, 600, 600, 100, 100}, 700, 3},
      {"one append larger than the limit", 1000, {10, 50000, 10}, 4096, -1},
      {"takes larger than everything", 1000, {900, 900}, 1 << 20, 1},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    OutputBuffer buffer(row.limit);
    QByteArray written;
    QByteArray taken;
    for (size_t n = 0; n < row.appends.size(); ++n) {
      const QByteArray bytes = Pattern(row.appends[n], static_cast<int>(n));
      buffer.append(bytes.constData(), bytes.size());
      written += bytes;
      EXPECT_LE(buffer.sizeInMemory(), std::max(row.limit, row.appends[n])) << "row " << i << " " << row.name;
      if (static_cast<int>(n) + 1 == row.takeAfter) taken += TakeAll(buffer, row.takeSize);
    }
    EXPECT_EQ(buffer.size(), written.size() - taken.size()) << "row " << i << " " << row.name;
    taken += TakeAll(buffer, row.takeSize);
    EXPECT_TRUE(taken == written) << "row " << i << " " << row.name;
    EXPECT_EQ(buffer.size(), 0) << "row " << i << " " << row.name;
  }
}

TEST(OutputBuffer, TellsTheConsumerOnceUntilItDrained) {
  OutputBuffer buffer(16);
  EXPECT_TRUE(buffer.append("abc", 3));
  EXPECT_FALSE(buffer.append("def", 3));
  bool drained = true;
  EXPECT_EQ(buffer.take(4, &drained), QByteArray("abcd"));
  EXPECT_FALSE(drained);
  EXPECT_FALSE(buffer.append("g", 1));
  EXPECT_EQ(buffer.take(100, &drained), QByteArray("efg"));
  EXPECT_TRUE(drained);
  EXPECT_TRUE(buffer.append("h", 1));
  EXPECT_FALSE(buffer.append("", 0));
}

TEST(OutputBuffer, ConcurrentWriterAndTakerLoseNothing) {
  OutputBuffer buffer(64 * 1024);
  const QByteArray bytes = Pattern(8 * 1024 * 1024, 7);
  std::thread writer([&] {
    for (qsizetype at = 0; at < bytes.size(); at += 4099) {
      buffer.append(bytes.constData() + at, std::min<qsizetype>(4099, bytes.size() - at));
    }
  });
  QByteArray taken;
  while (taken.size() < bytes.size()) taken += buffer.take(100000, nullptr);
  writer.join();
  EXPECT_TRUE(taken == bytes);
}

TEST(OutputBuffer, WithoutAFileKeepsEverythingInMemory) {
  const QByteArray previous = qgetenv("TMPDIR");
  // A file where the folder should be: nothing can be made in it.
  QTemporaryFile notAFolder;
  ASSERT_TRUE(notAFolder.open());
  qputenv("TMPDIR", QFile::encodeName(notAFolder.fileName()));
  OutputBuffer buffer(10);
  const QByteArray bytes = Pattern(1000, 3);
  buffer.append(bytes.constData(), 600);
  buffer.append(bytes.constData() + 600, 400);
  EXPECT_EQ(buffer.sizeInMemory(), 1000);
  EXPECT_TRUE(TakeAll(buffer, 64) == bytes);
  qputenv("TMPDIR", previous);
}

TEST(Decoding, IncompleteUtf8TailAndStringFromData) {
  const struct {
    QByteArray bytes;
    qsizetype tail;
    QString decoded;  // OutputPane::decode of the whole
  } rows[] = {
      {"", 0, ""},
      {"plain", 0, "plain"},
      {"\xc3\xa9", 0, QStringLiteral("é")},
      {"a\xc3", 1, QStringLiteral("a\u00c3")},
      {"\xe2\x82", 2, QStringLiteral("\u00e2\u0082")},
      {"\xe2\x82\xac", 0, QStringLiteral("€")},
      {"\xf0\x9f\x98", 3, QStringLiteral("\u00f0\u009f\u0098")},
      {"\xf0\x9f\x98\x80", 0, QStringLiteral("\U0001F600")},
      {"\x80\x80", 0, QStringLiteral("\u0080\u0080")},
      {"\xff", 0, QStringLiteral("\u00ff")},
      {"\xc0", 0, QStringLiteral("\u00c0")},          // never a lead byte
      {"\xc0\xaf", 0, QStringLiteral("\u00c0\u00af")},  // overlong
      {"\xed\xa0\x80", 0, QStringLiteral("\u00ed\u00a0\u0080")},  // a surrogate
      {"\xf5\x80", 0, QStringLiteral("\u00f5\u0080")},  // past U+10FFFF
      {QByteArray("a\0b", 3), 0, QString::fromLatin1("a\0b", 3)},
      // Only the bytes that are not UTF-8 are taken as Latin-1: the valid
      // characters beside them (in the same chunk by chance) stay themselves.
      {"\xc3\xa9t\xc3\xa9 \xff \xe2\x82\xac", 0, QStringLiteral("\u00e9t\u00e9 \u00ff \u20ac")},
      {"caf\xe9 \xf0\x9f\x98\x80\xed\xa0\x80", 0, QStringLiteral("caf\u00e9 \U0001F600\u00ed\u00a0\u0080")},
      {"\xe2\x82\xe2\x82\xac", 0, QStringLiteral("\u00e2\u0082\u20ac")},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(IncompleteUtf8Tail(rows[i].bytes), rows[i].tail) << "row " << i;
    EXPECT_EQ(OutputPane::decode(rows[i].bytes), rows[i].decoded) << "row " << i;
  }
}

// Two streams (o, e) and notices (n) fed in turn; "|" in the expected text
// separates the pieces as placed, "#" stands for expire() (the hold ran out).
TEST(OutputMerger, NeverPlacesTextIntoAnotherStreamsUnfinishedLine) {
  const struct {
    const char* name;
    std::vector<std::pair<char, QString>> feeds;  // stream, text; '#' expires
    QString placed;
  } rows[] = {
      {"whole lines pass at once", {{'o', "a\n"}, {'e', "b\n"}, {'o', "c\n"}}, "o:a\n|e:b\n|o:c\n"},
      {"the other stream waits for the line end",
       {{'o', "par"}, {'e', "err\n"}, {'o', "tial\nnext"}},
       "o:par|o:tial\n|e:err\n|o:next"},
      {"the owner goes on without a line end while the other waits",
       {{'o', "a"}, {'e', "E\n"}, {'o', "b"}, {'o', "c\n"}},
       "o:a|o:b|o:c\n|e:E\n"},
      {"each stream's order is kept",
       {{'o', "o1"}, {'e', "e1\n"}, {'e', "e2"}, {'o', "o2\n"}, {'e', "e3\n"}},
       "o:o1|o:o2\n|e:e1\n|e:e2|e:e3\n"},
      {"after the hold the line ends and what waited follows",
       {{'o', "never ends"}, {'e', "E\n"}, {'#', ""}, {'o', " later\n"}},
       "o:never ends|o:\n|e:E\n|o: later\n"},
      {"an unfinished line of the other stream takes the pane in turn",
       {{'o', "o"}, {'e', "e"}, {'#', ""}, {'o', "o2\n"}, {'#', ""}},
       "o:o|o:\n|e:e|e:\n|o:o2\n"},
      {"\\r\\n ends one line, \\r alone too",
       {{'o', "a\r"}, {'e', "b\r\n"}, {'o', "c"}, {'e', "d\n"}, {'o', "\r\n"}},
       "o:a\r|e:b\r\n|o:c|o:\r\n|e:d\n"},
      {"a notice waits too", {{'o', "progress 50%"}, {'n', "Copied\n"}, {'o', "\n"}}, "o:progress 50%|o:\n|n:Copied\n"},
      {"expire with nothing waiting changes nothing", {{'o', "x"}, {'#', ""}, {'o', "y\n"}}, "o:x|o:y\n"},
      {"empty text is nothing", {{'o', "x"}, {'e', ""}, {'o', "\n"}}, "o:x|o:\n"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    QStringList placed;
    OutputMerger merger([&](const OutputMerger::Piece& piece) {
      placed << QString(QChar(piece.stream == 0 ? 'o' : piece.stream == 1 ? 'e' : 'n')) + ':' + piece.text;
    });
    for (const auto& [stream, text] : rows[i].feeds) {
      if (stream == '#') {
        merger.expire();
      } else {
        merger.feed(stream == 'o' ? 0 : stream == 'e' ? 1 : 2, text, QTextCharFormat());
      }
    }
    EXPECT_EQ(placed.join('|'), rows[i].placed) << "row " << i << " " << rows[i].name;
  }
}

namespace {

// The names in `folder`, sorted.
QStringList Names(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray Contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

}  // namespace

// Save Output As: the output replaces the target whole or not at all, and a
// target it cannot be saved to is refused with the reason, naming the target
// and, where the folder is the cause, the folder; never the temporary file
// the save writes first, and nothing is left behind.
TEST(OutputSpill, SaveReplacesTheTargetWholeOrRefusesWithTheReason) {
  OutputSpill spill;
  spill.append(QStringLiteral("first line\nsecond line \u00e9\n"));
  const QByteArray saved = "first line\nsecond line \xc3\xa9\n";

  QTemporaryDir temporary;
  ASSERT_TRUE(temporary.isValid());
  const QString root = temporary.path();
  // Reachable by the unprivileged user the refusals below are tried as.
  QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                  QFileDevice::ReadOther | QFileDevice::ExeOther);

  // Saved: a new file; an existing one replaced, keeping its permissions; a
  // link's target written, the link kept.
  const QString fresh = root + QStringLiteral("/saved output.txt");
  QString why;
  ASSERT_TRUE(spill.saveTo(fresh, &why)) << qPrintable(why);
  EXPECT_EQ(Contents(fresh), saved);
  const QString existing = root + QStringLiteral("/existing.txt");
  ASSERT_TRUE(QFile(existing).open(QIODevice::WriteOnly));
  ASSERT_EQ(chmod(QFile::encodeName(existing).constData(), 0640), 0);
  ASSERT_TRUE(spill.saveTo(existing, &why)) << qPrintable(why);
  EXPECT_EQ(Contents(existing), saved);
  struct stat status {};
  ASSERT_EQ(stat(QFile::encodeName(existing).constData(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  const QString link = root + QStringLiteral("/link.txt");
  const QString linked = root + QStringLiteral("/linked.txt");
  ASSERT_TRUE(QFile::link(linked, link));
  ASSERT_TRUE(spill.saveTo(link, &why)) << qPrintable(why);
  EXPECT_EQ(Contents(linked), saved);
  EXPECT_EQ(QFileInfo(link).symLinkTarget(), linked);
  EXPECT_EQ(Names(root), (QStringList{"existing.txt", "link.txt", "linked.txt", "saved output.txt"}));

  // Refused, whoever runs it.
  const QString folder = root + QStringLiteral("/a folder");
  ASSERT_TRUE(QDir(root).mkdir(QStringLiteral("a folder")));
  const QString fifo = root + QStringLiteral("/a pipe");
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  const struct {
    QString target;
    QString reason;  // what `why` says, after the target's own name
  } refused[] = {
      {QStringLiteral("/proc/version"), QStringLiteral("its folder /proc does not allow a new file")},
      {root + QStringLiteral("/no such folder/x.txt"),
       QStringLiteral("the folder %1/no such folder does not exist").arg(root)},
      {folder, QStringLiteral("it is a folder")},
      {fresh + QStringLiteral("/x.txt"), QStringLiteral("%1 is not a folder").arg(fresh)},
      // A special file of the temporary folder's (saving used to replace
      // /dev/null itself when root saved to it).
      {fifo, QStringLiteral("it is not a regular file")},
  };
  for (const auto& row : refused) {
    EXPECT_FALSE(spill.saveTo(row.target, &why)) << qPrintable(row.target);
    EXPECT_TRUE(why.startsWith(row.reason)) << qPrintable(row.target) << ": " << qPrintable(why);
  }
  struct stat pipe {};
  ASSERT_EQ(lstat(QFile::encodeName(fifo).constData(), &pipe), 0);
  EXPECT_TRUE(S_ISFIFO(pipe.st_mode));

  // Refused for want of permission, as a user without it (when this runs as
  // root, in a child process that has become the unprivileged user): a
  // folder that takes no new file, even where the target itself is writable
  // (saving never writes over a file in place, where a failure would leave
  // it half written).
  ASSERT_TRUE(QDir(root).mkdir(QStringLiteral("closed")));
  const QString closed = root + QStringLiteral("/closed");
  const QString writable = closed + QStringLiteral("/writable.txt");
  {
    QFile file(writable);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("kept\n");
  }
  QFile::setPermissions(writable, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther |
                                      QFileDevice::WriteOther);
  QFile::setPermissions(closed, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
  const auto refusedForPermission = [&] {
    const struct {
      QString target;
      QString reason;
    } rows[] = {
        {writable, QStringLiteral("its folder %1 does not allow a new file (Permission denied)").arg(closed)},
        {closed + QStringLiteral("/new.txt"),
         QStringLiteral("its folder %1 does not allow a new file (Permission denied)").arg(closed)},
    };
    int failures = 0;
    for (const auto& row : rows) {
      QString reason;
      const bool ok = spill.saveTo(row.target, &reason);
      if (ok || !reason.startsWith(row.reason)) {
        std::fprintf(stderr, "%s: saved %d, reason \"%s\"\n", qPrintable(row.target), ok, qPrintable(reason));
        ++failures;
      }
    }
    return failures;
  };
  if (geteuid() != 0) {
    EXPECT_EQ(refusedForPermission(), 0);
  } else {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const gid_t nobody = 65534;
      if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0) {
        _exit(100);
      }
      _exit(refusedForPermission());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failures as the unprivileged user (100: could not become it)";
  }
  EXPECT_EQ(Contents(writable), "kept\n");
  EXPECT_EQ(Names(closed), QStringList{"writable.txt"});
}
