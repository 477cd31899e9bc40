// Helpers for the input-line tests, which run in the real Ostrelle window
// (tests/console's harness): keys and clicks on the console pane, and the
// console's text with every prompt shown as "> ".
#pragma once

#include <QCoreApplication>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScrollBar>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <QTest>
#include <QTextCursor>

#include <functional>

#include "AppDelegate.h"
#include "InputLine.h"
#include "HistoryStore.h"
#include "ConsoleTestSupport.h"

namespace input_test {

using ostrelle::test::Delegate;

// Serves node and Qt until `done` answers true or `timeoutMs` passed. The
// tests run inside the dispatch of a posted event, where Qt's event loop
// does not deliver posted events again (the captured output arrives as
// such); they are delivered here explicitly.
inline bool Serve(const std::function<bool()>& done, int timeoutMs = 5000) {
  return ostrelle::test::SpinUntil(
      [&done] {
        QCoreApplication::sendPostedEvents();
        return done();
      },
      timeoutMs);
}

inline ConsoleTextView* View() { return Delegate()->textView(); }

// Waits until a paste is entered whole: one of more than a group of lines
// may be entered over several turns.
inline bool PasteEntered(int timeoutMs = 20000) {
  return Serve([] { return !Delegate()->inputLine()->enteringPaste(); }, timeoutMs);
}

inline void Type(const QString& text) { QTest::keyClicks(View(), text); }

inline void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QTest::keyClick(View(), key, modifiers);
}

inline void Press(QKeySequence::StandardKey standardKey) {
  const QKeyCombination combination = QKeySequence(standardKey)[0];
  QTest::keyClick(View(), combination.key(), combination.keyboardModifiers());
}

// The console's text, line breaks as "\n", each prompt as "> ".
inline QString Transcript() {
  static const QRegularExpression prompt(QStringLiteral("(^|\n)\\d\\d:\\d\\d:\\d\\d > "));
  QString text = ostrelle::test::TextFrom(View()->document(), 0);
  return text.replace(prompt, QStringLiteral("\\1> "));
}

// The console's text in `style`, without a line break at its end.
inline QString InStyle(const QTextCharFormat& style) {
  QString text = ostrelle::test::TextInStyle(View()->document(), 0, style);
  if (text.endsWith(u'\n')) text.chop(1);
  return text;
}

// Where the input line begins: after the last line's prompt.
inline int InputStart() {
  return Delegate()->inputLine()->prompt().end();
}

// A viewport point inside the character at `position`.
inline QPoint PointAt(int position) {
  QTextCursor cursor(View()->document());
  cursor.setPosition(position);
  const QRect rect = View()->cursorRect(cursor);
  return QPoint(rect.left() + 2, rect.center().y());
}

// A console with nothing but its first prompt, and no history.
inline void FreshConsole() {
  Delegate()->clearHistory();
  View()->document()->clear();
  QTextCursor(View()->document()).insertFragment(Delegate()->linePrefix());
  View()->setSelectedRange({View()->textLength(), 0});
}

// Stores `entries` as another instance does: a new history file renamed into
// place.
inline void StoreHistory(const QStringList& entries) {
  const QString path = Delegate()->history().fileName();
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path + QStringLiteral(".other"));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  file.write(HistoryStore::encode(entries));
  file.close();
  std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData());
}

}  // namespace input_test
