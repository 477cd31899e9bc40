// What the process writes to descriptors 1 and 2 arrives in the output pane,
// whole, in order per stream, each stream in its style.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QLocale>
#include <QSet>
#include <QTemporaryDir>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextDocument>
#include <QThread>

#include <cerrno>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "AppDelegate.h"
#include "ColouredResult.h"
#include "ConsoleTestSupport.h"
#include "OutputEscapes.h"
#include "OutputCapture.h"
#include "OutputPane.h"
#include "halvorn/NodeJS.h"

using ostrelle::test::Delegate;
using ostrelle::test::Evaluate;
using ostrelle::test::OutputMark;
using ostrelle::test::OutputSince;
using ostrelle::test::SpinFor;
using ostrelle::test::SpinUntil;

namespace {

// The descriptors the process was started with and where they pointed, taken
// before main(): not the application's own (ctest leaves its log open in the
// tests it starts, below the temporary folder when the build is there).
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> open;
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return open;
  const int own = dirfd(folder);
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t size = readlink(link.c_str(), target, sizeof target);
    if (size > 0) open[std::atoi(entry->d_name)] = std::string(target, static_cast<size_t>(size));
  }
  closedir(folder);
  return open;
}
const std::map<int, std::string> kInheritedDescriptors = OpenDescriptors();

bool Inherited(const QFileInfo& link, const QString& target) {
  const auto found = kInheritedDescriptors.find(link.fileName().toInt());
  return found != kInheritedDescriptors.end() && QString::fromStdString(found->second) == target;
}

void WriteAll(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    ASSERT_GT(n, 0) << "write to descriptor " << fd << " failed: " << std::strerror(errno);
    done += n;
  }
}

// Lines of 64 bytes: `tag`, the line's number, padding.
QByteArray Lines(char tag, qsizetype bytes) {
  QByteArray text;
  text.reserve(bytes);
  for (int line = 0; text.size() < bytes; ++line) {
    text += tag + QByteArray::number(line).rightJustified(7, '0') + QByteArray(55, '.') + '\n';
  }
  return text;
}

// The same lines made by a script, into a global of that name.
QString ScriptLines(const char* variable, char tag, qsizetype bytes) {
  return QStringLiteral("globalThis.%1 = ''; for (let i = 0; %1.length < %2; i++) "
                        "%1 += '%3' + String(i).padStart(7, '0') + '.'.repeat(55) + '\\n';")
      .arg(QLatin1String(variable))
      .arg(bytes)
      .arg(QLatin1Char(tag));
}

bool ArrivedInStyle(int mark, const QTextCharFormat& style, const QString& expected, int timeoutMs = 20000) {
  return SpinUntil([&] { return OutputSince(mark, style).size() >= expected.size(); }, timeoutMs);
}

}  // namespace

TEST(Capture, EachWriterReachesTheOutputPaneInItsStreamsStyle) {
  // The launch's last log line may still be on its way; it is not a row's.
  SpinUntil([] { return OutputSince(0, Delegate()->styles().standardError()).contains("applicationDidFinishLaunching"); }, 5000);
  SpinFor(20);
  const struct {
    const char* name;
    std::function<void()> write;
    bool toStdout;
    QString expected;
  } rows[] = {
      {"console.log", [] { Evaluate("console.log('from %s', 'script', 'é')"); }, true,
       QStringLiteral("from script é\n")},
      {"console.error", [] { Evaluate("console.error('warn ☃')"); }, false, QStringLiteral("warn ☃\n")},
      {"process.stdout.write without a line end", [] { Evaluate("process.stdout.write('partial')"); }, true,
       QStringLiteral("partial")},
      {"printf, no fflush", [] { std::printf("native %d\n", 42); }, true, QStringLiteral("native 42\n")},
      {"fprintf to stderr", [] { std::fprintf(stderr, "native error %s\n", "é"); }, false,
       QStringLiteral("native error é\n")},
      {"write(2) from another thread",
       [] { std::thread([] { WriteAll(2, "thread\n"); }).join(); }, false, QStringLiteral("thread\n")},
      {"a child process that inherits descriptor 1",
       [] { Evaluate("require('child_process').spawnSync('/bin/echo', ['from a child'], {stdio: 'inherit'})"); },
       true, QStringLiteral("from a child\n")},
      {"invalid UTF-8 is shown as ISO Latin 1", [] { WriteAll(1, "caf\xe9 \xff\n"); }, true,
       QStringLiteral("caf\u00e9 \u00ff\n")},
      {"a stray byte leaves the valid characters beside it alone", [] { WriteAll(1, "\xc3\xa9t\xc3\xa9 \xff\n"); },
       true, QStringLiteral("\u00e9t\u00e9 \u00ff\n")},
      {"empty writes add nothing",
       [] {
         WriteAll(1, "");
         Evaluate("process.stdout.write(''); process.stdout.write(Buffer.alloc(0))");
         WriteAll(1, "after empty writes\n");
       },
       true, QStringLiteral("after empty writes\n")},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    const QTextCharFormat& style = row.toStdout ? Delegate()->styles().standardOutput() : Delegate()->styles().standardError();
    const QTextCharFormat& other = row.toStdout ? Delegate()->styles().standardError() : Delegate()->styles().standardOutput();
    const int mark = OutputMark();
    row.write();
    EXPECT_TRUE(ArrivedInStyle(mark, style, row.expected, 5000)) << "row " << i << " " << row.name;
    SpinFor(50);
    EXPECT_EQ(OutputSince(mark, style), row.expected) << "row " << i << " " << row.name;
    EXPECT_EQ(OutputSince(mark, other), QString()) << "row " << i << " " << row.name;
  }
}

// node makes a pipe non-blocking when it opens a stream on it; a native
// writer (stdio) would then drop what meets a full pipe.
TEST(Capture, DescriptorsStayBlockingAfterNodeOpenedItsStreams) {
  EXPECT_EQ(Evaluate("process.stdout.writable && process.stderr.writable"), QStringLiteral("true"));
  for (int fd : {1, 2}) {
    const int flags = fcntl(fd, F_GETFL);
    ASSERT_GE(flags, 0) << fd;
    EXPECT_EQ(flags & O_NONBLOCK, 0) << "descriptor " << fd;
  }
}

TEST(Capture, CharacterSplitBetweenTwoWritesIsShownWhole) {
  const struct {
    QByteArray first;
    QByteArray second;
    QString expected;
  } rows[] = {
      {"euro \xe2\x82", "\xac\n", QStringLiteral("euro €\n")},
      {"\xc3", "\xa9t\xc3\xa9\n", QStringLiteral("été\n")},
      {"emoji \xf0\x9f", "\x98\x80\n", QStringLiteral("emoji \U0001F600\n")},
      {"emoji \xf0\x9f\x98", "\x80\n", QStringLiteral("emoji \U0001F600\n")},
      // A start of a character whose rest is not UTF-8: that chunk is Latin-1.
      {"bad \xe2\x82", "x\n", QStringLiteral("bad \u00e2\u0082x\n")},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const int mark = OutputMark();
    const QString head = QString::fromUtf8(rows[i].first.left(rows[i].first.size() - IncompleteUtf8Tail(rows[i].first)));
    WriteAll(1, rows[i].first);
    // The first part has been handed over once what comes before the split
    // character shows (at once, when there is nothing before it).
    SpinUntil([&] { return OutputSince(mark, Delegate()->styles().standardOutput()).size() >= head.size(); }, 5000);
    SpinFor(head.isEmpty() ? 20 : 0);
    WriteAll(1, rows[i].second);
    EXPECT_TRUE(ArrivedInStyle(mark, Delegate()->styles().standardOutput(), rows[i].expected, 5000)) << "row " << i;
    EXPECT_EQ(OutputSince(mark, Delegate()->styles().standardOutput()), rows[i].expected) << "row " << i;
  }
}

TEST(Capture, StartOfACharacterWhoseRestNeverComesIsShownAsLatin1) {
  const int mark = OutputMark();
  WriteAll(1, "cut \xe2\x82");
  const QString expected = QStringLiteral("cut \u00e2\u0082");
  EXPECT_TRUE(ArrivedInStyle(mark, Delegate()->styles().standardOutput(), expected, 5000));
  EXPECT_EQ(OutputSince(mark, Delegate()->styles().standardOutput()), expected);
}

// Megabytes written at once while the main thread is busy: no writer hangs,
// every byte arrives, each stream in order. 12 MiB exceeds what the capture
// keeps in memory, so the rest waits in its file.
TEST(Capture, LargeWritesWhileTheLoopIsBusyArriveWholeAndInOrder) {
  constexpr qsizetype MiB = 1024 * 1024;
  // All of it stays in the pane, to be compared.
  OutputPane* outputPane = Delegate()->outputPane();
  const qint64 scrollback = outputPane->scrollbackLines();
  outputPane->setScrollbackLines(10'000'000);
  const struct {
    const char* name;
    qsizetype scriptStdout;
    qsizetype scriptStderr;
    qsizetype nativeStdout;
    qsizetype nativeStderr;
  } rows[] = {
      {"script, standard output", MiB, 0, 0, 0},
      {"script, standard error", 0, MiB, 0, 0},
      {"native, standard output", 0, 0, MiB, 0},
      {"native, standard error", 0, 0, 0, MiB},
      {"script and native, both streams", MiB, MiB, MiB, MiB},
      {"more than is kept in memory", 0, 0, 12 * MiB, 0},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    Evaluate(ScriptLines("scriptOut", 'S', row.scriptStdout));
    Evaluate(ScriptLines("scriptErr", 's', row.scriptStderr));
    const QByteArray nativeOut = Lines('N', row.nativeStdout);
    const QByteArray nativeErr = Lines('n', row.nativeStderr);
    const int mark = OutputMark();

    // All of it from one stretch of the main thread, which serves nothing
    // meanwhile and ends busy for a while.
    const QString written = Evaluate("process.stdout.write(scriptOut), process.stderr.write(scriptErr)");
    EXPECT_FALSE(written.startsWith(QLatin1String("threw"))) << "row " << i << ": " << qPrintable(written);
    std::fwrite(nativeOut.constData(), 1, static_cast<size_t>(nativeOut.size()), stdout);
    std::fflush(stdout);
    WriteAll(2, nativeErr);
    QThread::msleep(200);

    const QString wantOut = QString::fromLatin1(Lines('S', row.scriptStdout) + nativeOut);
    const QString wantErr = QString::fromLatin1(Lines('s', row.scriptStderr) + nativeErr);
    // Counting is cheap; looking at the styles of megabytes is not.
    QTextDocument* pane = Delegate()->outputTextView()->document();
    EXPECT_TRUE(SpinUntil([&] { return pane->characterCount() - 1 - mark >= wantOut.size() + wantErr.size(); }, 60000))
        << "row " << i << " " << row.name;
    SpinFor(50);
    EXPECT_TRUE(OutputSince(mark, Delegate()->styles().standardOutput()) == wantOut) << "row " << i << " " << row.name;
    EXPECT_TRUE(OutputSince(mark, Delegate()->styles().standardError()) == wantErr) << "row " << i << " " << row.name;
  }
  Evaluate("delete globalThis.scriptOut; delete globalThis.scriptErr");
  // Megabytes over the limit: cleared, so that the next text placed does
  // not trim them and move the positions later tests mark.
  Delegate()->clearOutput();
  outputPane->setScrollbackLines(scrollback);
}

TEST(Capture, OutputPaneFollowsTheEnd) {
  QScrollBar* bar = Delegate()->outputTextView()->verticalScrollBar();
  const int mark = OutputMark();
  const QByteArray lines = Lines('L', 64 * 400);
  WriteAll(1, lines);
  ASSERT_TRUE(ArrivedInStyle(mark, Delegate()->styles().standardOutput(), QString::fromLatin1(lines)));
  EXPECT_GT(bar->maximum(), 0);
  // Scrolled once per turn of the loop, after the turn's text.
  EXPECT_TRUE(SpinUntil([bar] { return bar->value() == bar->maximum(); }, 5000))
      << bar->value() << " of " << bar->maximum();
}

TEST(Capture, VeryLongLineContinuesOnNewLinesOfThePane) {
  const int mark = OutputMark();
  const QByteArray line = QByteArray(kLongestOutputLine * 2 + 10, 'x') + '\n';
  WriteAll(1, line);
  QString expected = QString::fromLatin1(line);
  expected.insert(2 * kLongestOutputLine, u'\n');
  expected.insert(kLongestOutputLine, u'\n');
  EXPECT_TRUE(ArrivedInStyle(mark, Delegate()->styles().standardOutput(), expected));
  EXPECT_EQ(OutputSince(mark, Delegate()->styles().standardOutput()), expected);
}

TEST(Capture, ExceptionThrownLaterShowsItsStackAndTheConsoleGoesOn) {
  const struct {
    const char* source;
    const char* shown;
  } rows[] = {
      {"setTimeout(function throwsLater() { throw new Error('x') })", "Uncaught Error: x\n    at Timeout.throwsLater"},
      {"setImmediate(() => { throw { code: 7 } })", "Uncaught { code: 7 }"},
      {"Promise.reject(new RangeError('nope'))", "RangeError: nope\n    at "},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const int mark = OutputMark();
    Evaluate(rows[i].source);
    EXPECT_TRUE(SpinUntil([&] { return OutputSince(mark, Delegate()->styles().standardError()).contains(rows[i].shown); }, 5000))
        << "row " << i << ": " << qPrintable(OutputSince(mark, Delegate()->styles().standardError()));
    EXPECT_EQ(Evaluate("6 * 7"), QStringLiteral("42")) << "row " << i;
  }
}

TEST(Capture, OutputPaneShowsAndCopiesEveryLineEndAsALineBreak) {
  QPlainTextEdit* pane = Delegate()->outputTextView();
  const int mark = OutputMark();
  WriteAll(1, "one\ntwo\r\nthree\rfour\n");
  ASSERT_TRUE(ArrivedInStyle(mark, Delegate()->styles().standardOutput(), QStringLiteral("one\ntwo\nthree\nfour\n")));
  // Found by its text: nothing says the pane holds nothing else after the mark.
  const int one = static_cast<int>(pane->document()->toRawText().indexOf(QStringLiteral("one\u2028two"), mark));
  ASSERT_GE(one, mark);
  const QTextBlock block = pane->document()->findBlock(one + 5);
  EXPECT_EQ(block.layout()->lineForTextPosition(one + 5 - block.position()).textStart(), one + 4 - block.position());

  pane->selectAll();
  pane->copy();
  pane->setTextCursor(QTextCursor(pane->document()));
  const QString copied = QGuiApplication::clipboard()->text();
  EXPECT_TRUE(copied.endsWith(QStringLiteral("one\ntwo\nthree\nfour\n"))) << qPrintable(copied.right(40));
  EXPECT_FALSE(copied.contains(QChar::LineSeparator));
}

namespace {

// A loaded machine may keep a line's rest away for longer than the pane
// holds the other stream back: that line then ends early and its rest has a
// line of its own. Text compared without its line ends allows for that.
QString Unbroken(QString text) { return text.remove(u'\n'); }

// The pane's lines since `mark` that hold text of more than one style.
QStringList LinesOfTwoStyles(int mark) {
  QStringList spliced;
  QString line;
  QSet<QRgb> colors;
  auto endLine = [&] {
    if (colors.size() > 1) spliced << line;
    line.clear();
    colors.clear();
  };
  const QTextDocument* document = Delegate()->outputTextView()->document();
  for (QTextBlock block = document->findBlock(mark); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      const int skip = std::max(0, mark - fragment.position());
      const QString text = fragment.text().mid(skip);
      const QRgb color = fragment.charFormat().foreground().color().rgba();
      for (const QChar c : text) {
        if (c == QChar::LineSeparator) {
          endLine();
        } else {
          line += c;
          colors.insert(color);
        }
      }
    }
    endLine();
  }
  return spliced;
}

}  // namespace

// Pieces of lines written to both streams in turn: a stream's unfinished line
// is never cut by the other's text; each stream's text arrives whole and in
// order; a line whose end never comes gives way after a short hold.
TEST(Capture, StreamsNeverSpliceIntoEachOthersUnfinishedLine) {
  const struct {
    const char* name;
    std::vector<std::pair<int, QByteArray>> writes;  // descriptor, bytes; a pause after each
    int pauseMs;
  } rows[] = {
      {"an error line while a line of output is half written",
       {{1, "out: start "}, {2, "error line\n"}, {1, "and end\n"}}, 5},
      {"both streams half way through lines, in turn",
       {{1, "O1 "}, {2, "E1 "}, {1, "O2\n"}, {2, "E2\n"}, {1, "O3 "}, {2, "E3 "}, {2, "E4\n"}, {1, "O4\n"}}, 3},
      {"a line whose end never comes", {{1, "waiting... "}, {2, "error meanwhile\n"}}, 300},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const int mark = OutputMark();
    QByteArray out, err;
    for (const auto& [fd, bytes] : rows[i].writes) {
      WriteAll(fd, bytes);
      (fd == 1 ? out : err) += bytes;
      QThread::msleep(rows[i].pauseMs);
    }
    if (!out.endsWith('\n')) {
      ASSERT_TRUE(ArrivedInStyle(mark, Delegate()->styles().standardError(), QString::fromLatin1(err), 5000)) << "row " << i;
      WriteAll(1, "done\n");
      out += "\n";  // the hold's line end
      out += "done\n";
    }
    EXPECT_TRUE(ArrivedInStyle(mark, Delegate()->styles().standardOutput(), QString::fromLatin1(out), 5000)) << "row " << i;
    EXPECT_TRUE(ArrivedInStyle(mark, Delegate()->styles().standardError(), QString::fromLatin1(err), 5000)) << "row " << i;
    SpinFor(OutputPane::kSpliceHoldMs * 2);
    EXPECT_EQ(Unbroken(OutputSince(mark, Delegate()->styles().standardOutput())), Unbroken(QString::fromLatin1(out)))
        << "row " << i << " " << rows[i].name;
    EXPECT_EQ(Unbroken(OutputSince(mark, Delegate()->styles().standardError())), Unbroken(QString::fromLatin1(err)))
        << "row " << i << " " << rows[i].name;
    EXPECT_EQ(LinesOfTwoStyles(mark), QStringList()) << "row " << i << " " << rows[i].name;
  }

  // Megabytes of alternating pieces from two threads at full speed.
  const int mark = OutputMark();
  QByteArray out, err;
  for (int line = 0; line < 4000; ++line) {
    out += "O" + QByteArray::number(line).rightJustified(6, '0') + QByteArray(200, 'o') + '\n';
    err += "E" + QByteArray::number(line).rightJustified(6, '0') + QByteArray(200, 'e') + '\n';
  }
  auto writer = [](int fd, const QByteArray& bytes) {
    for (qsizetype at = 0; at < bytes.size(); at += 37) {
      const QByteArray piece = bytes.mid(at, 37);
      if (write(fd, piece.constData(), piece.size()) != piece.size()) return;
    }
  };
  std::thread first(writer, 1, out);
  std::thread second(writer, 2, err);
  first.join();
  second.join();
  QTextDocument* pane = Delegate()->outputTextView()->document();
  EXPECT_TRUE(SpinUntil([&] { return pane->characterCount() - 1 - mark >= out.size() + err.size(); }, 60000));
  SpinFor(OutputPane::kSpliceHoldMs * 2);
  EXPECT_TRUE(Unbroken(OutputSince(mark, Delegate()->styles().standardOutput())) == Unbroken(QString::fromLatin1(out)));
  EXPECT_TRUE(Unbroken(OutputSince(mark, Delegate()->styles().standardError())) == Unbroken(QString::fromLatin1(err)));
  const QStringList spliced = LinesOfTwoStyles(mark);
  EXPECT_EQ(spliced.size(), 0) << qPrintable(spliced.mid(0, 3).join(u'\n'));
}

// The pane keeps its scrollback; what left it is counted in one notice at
// its top, and Save Output As… still has everything since the launch, kept
// in a file no other process can open. Clear Output empties the pane only.
TEST(Capture, ScrollbackLimitSaveOutputAndClearOutput) {
  OutputPane* outputPane = Delegate()->outputPane();
  const qint64 scrollback = outputPane->scrollbackLines();
  outputPane->setScrollbackLines(1000);
  const QByteArray lines = Lines('S', 64 * 5000);
  WriteAll(1, lines);
  QPlainTextEdit* view = Delegate()->outputTextView();
  ASSERT_TRUE(SpinUntil([&] { return view->toPlainText().endsWith(QStringLiteral("S0004999") + QString(55, u'.') + u'\n'); },
                        20000));
  SpinFor(50);
  EXPECT_LE(outputPane->lines(), 1000 + 1000 / 16);
  EXPECT_GE(outputPane->lines(), 1000);
  EXPECT_GE(outputPane->linesLeft() + outputPane->lines(), 5000);
  // One notice, first, in the meta style, of what left.
  const QTextBlock first = view->document()->begin();
  EXPECT_TRUE(first.text().startsWith(QLocale::system().toString(outputPane->linesLeft()) + " earlier lines ("))
      << qPrintable(first.text());
  EXPECT_EQ(first.begin().fragment().charFormat().foreground().color(), Delegate()->styles().meta().foreground().color());
  EXPECT_EQ(view->toPlainText().count(QStringLiteral("have left the pane")), 1);
  // The rest are the newest lines, whole.
  const QString kept = view->toPlainText().section(u'\n', 1).replace(QChar::LineSeparator, u'\n');
  EXPECT_TRUE(QString::fromLatin1(lines).endsWith(kept.mid(kept.indexOf(u'S')))) << "not the newest lines";
  EXPECT_EQ(kept.count(u'\n'), outputPane->lines()) << "the lines it counts are the lines it shows";

  // Saved: everything, from the launch's own output on.
  QTemporaryDir folder;
  const QString saved = folder.filePath(QStringLiteral("all output.txt"));
  // It runs on a thread of its own: one at a time, and what is written
  // meanwhile is not in it.
  const auto savedUntilNow = [&](const QString& path) {
    if (!outputPane->save(path)) return false;
    WriteAll(1, "written while it saves\n");
    EXPECT_FALSE(outputPane->save(folder.filePath(QStringLiteral("second.txt"))));
    return SpinUntil([&] { return !outputPane->saving(); }, 60000);
  };
  ASSERT_TRUE(savedUntilNow(saved));
  QFile file(saved);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray all = file.readAll();
  EXPECT_TRUE(all.contains("applicationDidFinishLaunching")) << all.left(200).constData();
  EXPECT_TRUE(all.contains(lines));
  EXPECT_FALSE(all.contains("written while it saves"));
  file.close();
  EXPECT_TRUE(SpinUntil([&] { return view->toPlainText().contains(QStringLiteral("Saved the output since the launch to ") + saved); }, 5000));
  EXPECT_TRUE(view->toPlainText().contains(QStringLiteral("Not saved to %1: the output is still being saved")
                                               .arg(folder.filePath(QStringLiteral("second.txt")))));
  EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("second.txt"))));

  // A name that cannot be written: said in the pane, nothing else changes.
  const QString bad = folder.filePath(QStringLiteral("no such folder/x.txt"));
  EXPECT_TRUE(savedUntilNow(bad));
  EXPECT_TRUE(SpinUntil([&] { return view->toPlainText().contains(QStringLiteral("Cannot save the output to ") + bad); }, 5000));
  // The log's line on it comes through the capture's pipe, later: it is
  // waited for, so that it does not land in the pane after the clearing.
  EXPECT_TRUE(SpinUntil([&] { return view->toPlainText().contains(QStringLiteral("Save Output As: cannot save to ") + bad); },
                        60000));

  // Kept where no other process can open it: every file of ours in the
  // temporary folder has no name and is private.
  for (const QFileInfo& link : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files)) {
    const QString target = link.symLinkTarget();
    if (!target.startsWith(QDir::tempPath() + u'/') || Inherited(link, target)) continue;
    EXPECT_TRUE(target.endsWith(QStringLiteral(" (deleted)"))) << qPrintable(target);
    struct stat status {};
    ASSERT_EQ(stat(QFile::encodeName(link.filePath()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << qPrintable(target);
  }

  // Clear Output, through its menu's action.
  QAction* clear = Delegate()->window()->findChild<QAction*>(QStringLiteral("clearOutput"));
  ASSERT_NE(clear, nullptr);
  EXPECT_FALSE(clear->associatedObjects().isEmpty()) << "in no menu";
  clear->trigger();
  EXPECT_EQ(view->toPlainText(), QString());
  EXPECT_EQ(outputPane->lines(), 0);
  WriteAll(1, "after clearing\n");
  EXPECT_TRUE(SpinUntil([&] { return view->toPlainText() == QStringLiteral("after clearing\n"); }, 5000))
      << qPrintable(view->toPlainText());
  ASSERT_TRUE(outputPane->save(saved));
  ASSERT_TRUE(SpinUntil([&] { return !outputPane->saving(); }, 60000));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray again = file.readAll();
  EXPECT_TRUE(again.startsWith(all.left(all.indexOf(lines)))) << "what was saved before is still there";
  EXPECT_TRUE(again.contains(lines));
  EXPECT_TRUE(again.endsWith("after clearing\n")) << again.right(100).constData();
  outputPane->setScrollbackLines(scrollback);
}

// Long lines: the character limit (88 a line of the line limit unless set)
// binds before the line limit, so that the pane's text, which Qt's document
// copies whole when it compacts, stays bounded however long the lines.
TEST(Capture, ScrollbackCharacterLimitBoundsLongLines) {
  OutputPane* outputPane = Delegate()->outputPane();
  QPlainTextEdit* view = Delegate()->outputTextView();
  const qint64 scrollback = outputPane->scrollbackLines();
  const qint64 scrollbackCharacters = outputPane->scrollbackCharacters();
  const struct {
    qint64 lines, characters;  // characters 0: the line limit alone
    qsizetype lineLength;
  } cases[] = {{1000, 0, 2000}, {1000, 0, 3 * kLongestOutputLine + 5}, {100000, 50000, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lines << " lines, " << c.characters << " characters, lines of " << c.lineLength);
    Delegate()->clearOutput();
    if (c.characters > 0) {
      outputPane->setScrollbackLines(c.lines, c.characters);
    } else {
      outputPane->setScrollbackLines(c.lines);
    }
    const qint64 limit = c.characters > 0 ? c.characters : c.lines * OutputPane::kScrollbackCharactersPerLine;
    EXPECT_EQ(outputPane->scrollbackCharacters(), limit);
    QByteArray text;
    for (int i = 0; text.size() < 4 * limit; ++i) {
      text += 'W' + QByteArray::number(i).rightJustified(7, '0') + QByteArray(c.lineLength - 9, '-') + '\n';
    }
    const QByteArray newest = text.mid(text.lastIndexOf('\n', text.size() - 2) + 1);
    WriteAll(1, text);
    ASSERT_TRUE(SpinUntil([&] { return Unbroken(view->toPlainText()).endsWith(Unbroken(QString::fromLatin1(newest))); }, 20000));
    SpinFor(50);
    EXPECT_LE(outputPane->characters(), limit + limit / 16);
    EXPECT_GE(outputPane->characters(), limit - 2 * kLongestOutputLine);
    EXPECT_LT(outputPane->lines(), c.lines);
    EXPECT_GT(outputPane->linesLeft(), 0);
    // What the pane holds is what it counts, besides the one notice.
    const QString shown = view->toPlainText();
    EXPECT_EQ(shown.count(QStringLiteral("have left the pane")), 1);
    EXPECT_NEAR(shown.section(u'\n', 1).size(), outputPane->characters(), 2);
  }
  Delegate()->clearOutput();
  outputPane->setScrollbackLines(scrollback, scrollbackCharacters);
}

namespace {

// Runs `body` in a function that has log/error (console) and out/err
// (process.stdout/stderr.write) at hand, each also adding what it writes to
// `all`, and returns `all`: everything written, in the order written.
QString WriteInOrder(const QString& body) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  const QString source = QStringLiteral(
      "(() => { let all = '';"
      "  const log = (s) => { console.log(s); all += s + '\\n'; }, error = (s) => { console.error(s); all += s + '\\n'; };"
      "  const out = (s) => { process.stdout.write(s); all += s; }, err = (s) => { process.stderr.write(s); all += s; };"
      "  %1; return all; })()").arg(body);
  halvorn::NodeJSError error;
  const v8::Local<v8::Value> written = halvorn::NodeJS::eval(source, QStringLiteral("<test>"), {}, &error);
  if (written.IsEmpty() || !written->IsString()) return QStringLiteral("threw: ") + error.localizedDescription();
  return QString::fromUtf8(*v8::String::Utf8Value(isolate, written));
}

// Where `shown` first differs from `expected`, with some text around it.
std::string FirstDifference(const QString& shown, const QString& expected) {
  qsizetype at = 0;
  while (at < shown.size() && at < expected.size() && shown.at(at) == expected.at(at)) ++at;
  const qsizetype from = std::max<qsizetype>(0, at - 40);
  return QStringLiteral("at %1 of %2: shown \"%3\", written \"%4\"")
      .arg(at)
      .arg(expected.size())
      .arg(shown.mid(from, 100), expected.mid(from, 100))
      .toStdString();
}

}  // namespace

// What the main thread writes to standard output and standard error shows in
// the pane in the order it was written, as on a terminal, however the two
// streams' pipes and readers are served: script writes through console and
// process.stdout/stderr, the console's own notices, and native writes that
// say which stream they go to.
TEST(Capture, MainThreadWritesToBothStreamsShowInTheOrderWritten) {
  OutputPane* outputPane = Delegate()->outputPane();
  const qint64 scrollback = outputPane->scrollbackLines();
  outputPane->setScrollbackLines(10'000'000);  // positions after the mark stay put
  QTextDocument* pane = Delegate()->outputTextView()->document();
  const auto shownSince = [pane](int mark, qsizetype size) {
    EXPECT_TRUE(SpinUntil([&] { return pane->characterCount() - 1 - mark >= size; }, 60000));
    SpinFor(OutputPane::kSpliceHoldMs * 2);
    return ostrelle::test::TextFrom(pane, mark).replace(QChar::LineSeparator, u'\n');
  };
  const struct {
    const char* name;
    const char* body;
  } rows[] = {
      {"console.log and console.error in turn", "for (let i = 0; i < 500; i++) { log('log ' + i); error('error ' + i); }"},
      {"runs of one to four writes of each stream",
       "for (let i = 0; i < 300; i++) {"
       "  for (let k = 0; k <= i % 4; k++) out(`o${i}.${k}\\n`);"
       "  for (let k = 0; k <= (i + 2) % 3; k++) err(`e${i}.${k}\\n`); }"},
      {"a megabyte of output between error lines",
       "const big = ('x'.repeat(63) + '\\n').repeat(16384);"
       "for (let i = 0; i < 3; i++) { error('before ' + i); out(big); error('after ' + i); log('then ' + i); }"},
      {"standard error first, through console.warn and console.info",
       "for (let i = 0; i < 300; i++) { console.warn('warn ' + i); all += `warn ${i}\\n`;"
       "  console.info('info ' + i); all += `info ${i}\\n`; }"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int mark = OutputMark();
    const QString written = WriteInOrder(QString::fromUtf8(row.body));
    ASSERT_FALSE(written.startsWith(QLatin1String("threw"))) << qPrintable(written);
    const QString shown = shownSince(mark, written.size());
    EXPECT_TRUE(shown == written) << FirstDifference(shown, written);
  }

  // The console's notices, and native writes that say which stream they go to.
  const int mark = OutputMark();
  QString written = WriteInOrder(QStringLiteral("log('output before a notice')"));
  outputPane->notify(QStringLiteral("a notice\n"));
  written += QStringLiteral("a notice\n") + WriteInOrder(QStringLiteral("error('an error after it')"));
  for (int i = 0; i < 100; ++i) {
    const bool toStdout = i % 2 == 0;
    outputPane->willWrite(toStdout ? OutputPane::Stdout : OutputPane::Stderr);
    std::fprintf(toStdout ? stdout : stderr, "native %d\n", i);
    written += QStringLiteral("native %1\n").arg(i);
    written += WriteInOrder(QStringLiteral("%1('script %2')").arg(toStdout ? "error" : "log").arg(i));
  }
  const QString shown = shownSince(mark, written.size());
  EXPECT_TRUE(shown == written) << FirstDifference(shown, written);
  Delegate()->clearOutput();
  outputPane->setScrollbackLines(scrollback);
}

// Terminal styles in what a program prints colour its text, as in a
// terminal, in either stream and across writes; other control sequences are
// not shown (they showed as boxes and letters).
TEST(Capture, TerminalStylesColourTheTextAndOtherSequencesAreNotShown) {
  const QTextCharFormat& out = Delegate()->styles().standardOutput();
  const QTextCharFormat& err = Delegate()->styles().standardError();
  const auto styled = [](const QTextCharFormat& base, const QVector<int>& sgr) {
    QTextCharFormat format = base;
    coloured_result::ApplySgr(sgr, format, base);
    return format;
  };
  const QTextCharFormat red = styled(out, {31}), rgb = styled(out, {38, 2, 10, 200, 30}), green = styled(err, {32});
  const int mark = OutputMark();
  Evaluate("console.log('\\x1b[31mred\\x1b[0m plain \\x1b]0;a title\\x07after \\x1b[2Kcleared \\x1b[?25lno cursor')");
  WriteAll(1, "\x1b[38;2;10;2");  // a sequence cut between writes
  SpinFor(30);
  WriteAll(1, "00;30mrgb\x1b[m\n");
  Evaluate("console.error('\\x1b[32mgreen error\\x1b[39m')");
  EXPECT_TRUE(ArrivedInStyle(mark, err, QStringLiteral("\n"), 5000));
  EXPECT_EQ(OutputSince(mark, red), QStringLiteral("red"));
  EXPECT_EQ(OutputSince(mark, rgb), QStringLiteral("rgb"));
  EXPECT_EQ(OutputSince(mark, green), QStringLiteral("green error"));
  EXPECT_EQ(OutputSince(mark, out), QStringLiteral(" plain after cleared no cursor\n\n"));
  EXPECT_EQ(OutputSince(mark, err), QStringLiteral("\n"));
}

// What shows of a stream's chunks: sequences cut anywhere are whole once
// their end comes; an escape that begins no sequence within the bound shows
// as it is, and the text after it too.
TEST(Capture, EscapeSequencesCutAcrossChunksAndUnendedOnes) {
  const QString esc(QChar(0x1b));
  const QString runaway = esc + QStringLiteral("]") + QString(OutputEscapes::kLongestSequence, u'x');
  const struct {
    const char* name;
    QStringList chunks;
    QString shown;
  } rows[] = {
      {"CSI cut in three", {QStringLiteral("a") + esc, QStringLiteral("[1;3"), QStringLiteral("1mb")}, QStringLiteral("ab")},
      {"OSC ended by ESC backslash", {esc + QStringLiteral("]8;;http://x") + esc, QStringLiteral("\\link")}, QStringLiteral("link")},
      {"a character set choice and a two-unit escape", {esc + QStringLiteral("(Bx") + esc + QStringLiteral("7y")}, QStringLiteral("xy")},
      {"an OSC that never ends", {runaway, QStringLiteral("yz")}, runaway + QStringLiteral("yz")},
      {"an escape at the very end waits", {QStringLiteral("last") + esc}, QStringLiteral("last")},
  };
  for (const auto& row : rows) {
    OutputEscapes escapes;
    QString shown;
    for (const QString& chunk : row.chunks) {
      for (const coloured_result::Run& run : escapes.decode(chunk, QTextCharFormat())) shown += run.text;
    }
    EXPECT_EQ(shown, row.shown) << row.name;
  }
}
