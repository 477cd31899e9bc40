// The pieces of the capture that need no window: the buffer between a pipe's
// reader and the main thread, where a chunk of bytes may be cut, and how
// the streams' text is merged into the pane.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryFile>

#include <thread>
#include <vector>

#include "OutputPane.h"
#include "OutputBuffer.h"
#include "OutputCapture.h"
#include "OutputMerger.h"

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
