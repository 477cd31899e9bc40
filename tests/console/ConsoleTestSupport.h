// Helpers for tests that run inside the real Ostrelle application (see
// ConsoleTestMain.cpp): its AppDelegate, the panes' text by style, and
// serving the combined loop's work while a test waits.
#pragma once

#include <QColor>
#include <QString>
#include <QTextCharFormat>

#include <functional>

#include "support/HostTest.h"

class AppDelegate;
class QTextDocument;

namespace ostrelle::test {

// The application's AppDelegate, made by the main window's .ui file.
AppDelegate* Delegate();

using halvorn::test::SpinFor;
using halvorn::test::SpinUntil;

// Evaluates `source` in the main context; the result through util.inspect, or
// "threw: <description>".
QString Evaluate(const QString& source);

// The text of `document` from `from` on, line breaks as "\n".
QString TextFrom(const QTextDocument* document, int from);

// The part of that text whose foreground is `style`'s (a line break counts as
// the style of the text it ended).
QString TextInStyle(const QTextDocument* document, int from, const QTextCharFormat& style);

// Waits until what the launch itself writes (the launch's log line, main.js's
// greeting) is in the output pane. It comes through the capture's reader
// threads and can arrive late under load; the test main waits for it before
// the first test, so that no test finds it after its OutputMark(). False when
// it did not come within `timeoutMs`.
bool WaitForTheLaunchOutput(int timeoutMs = 20000);

// Where the output pane's text ends now: tests look at what comes after it.
int OutputMark();
// The output pane's text since `mark`, in `style`, line ends as "\n".
QString OutputSince(int mark, const QTextCharFormat& style);

}  // namespace ostrelle::test

#include <ostream>

// Failures show strings as text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
