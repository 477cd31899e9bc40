// console-view-bench: the console pane with long lines, in the real Ostrelle
// window, each figure beside a baseline measured in the same run.
//
//   paste N    a pasted line of N characters (a string literal, so it is
//              echoed, evaluated and its value shown) until the console has
//              handled it and painted its view, then Return on "1+1" after it;
//              against evaluating the same line and calling util.inspect
//              directly, which the console cannot avoid.
//   result N   Return on a line whose result is N characters long (inspect's
//              maxStringLength lifted), painted; against the same evaluation
//              and util.inspect call made directly.
//   complete   Ctrl+Space until the popup is shown and painted, for
//              "process." and for an object of 10,000 keys; against listing
//              the same names in script directly (own and inherited property
//              names, sorted), and beside one typed character painted.
//   search     Ctrl+R over 1000 stored entries: each key typed into the search
//              field until the match is shown and painted; against the
//              substring search alone (HistorySearch::find), and beside one
//              character typed into the console pane.
//
// The bench runs in the combined loop, in a temporary home (the user's
// settings are never touched). Its figures go to a copy of standard output
// taken before the console captured it.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "AppDelegate.h"
#include "HistoryStore.h"
#include "support/ConsoleBench.h"
#include "ConsoleSettings.h"
#include "HistorySearch.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSFunction.h"

using namespace halvorn;
using namespace console_bench;

namespace {

// A fresh prompt, and no history: a long entry must not be kept from run to run.
void ClearConsoleAndHistory(AppDelegate* delegate) {
  delegate->clearHistory();
  ClearConsole(delegate);
}

// Evaluates `source` and shows it with util.inspect, as the console must.
double Direct(const QString& source) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  auto inspect = NodeJSFunction::functionFromString(QStringLiteral("require('util').inspect"), nullptr);
  return Time([&] {
    v8::HandleScope inner(isolate);
    v8::Local<v8::Value> value = NodeJS::eval(source, QStringLiteral("<input>"));
    v8::Local<v8::Value> shown = inspect->callWithV8Arguments(&value, 1, nullptr);
    const v8::String::Utf8Value text(isolate, shown);
    if (!*text) std::abort();
  });
}

// The console's view painted as it stands.
void Paint(ConsoleTextView* view) {
  view->viewport()->grab();
  QCoreApplication::processEvents();
}

void Report(const char* what, int length, double console, double answer, double direct) {
  std::fprintf(gReport, "%-7s %9d chars  console %9.1f ms  then 1+1 %7.2f ms | direct eval + inspect %8.1f ms | "
                        "ratio %6.2f | target: console <= 1000 ms at 10^6\n",
               what, length, console, answer, direct, direct > 0 ? console / direct : 0.0);
  std::fflush(gReport);
}

double AnswerOnePlusOne(ConsoleTextView* view) {
  QTest::keyClicks(view, QStringLiteral("1+1"));
  return Time([view] {
    QTest::keyClick(view, Qt::Key_Return);
    Paint(view);
  });
}

void BenchPaste(AppDelegate* delegate, int length) {
  ClearConsoleAndHistory(delegate);
  ConsoleTextView* view = delegate->textView();
  const QString literal = QLatin1Char('\'') + QString(length - 2, u'x') + QLatin1Char('\'');
  QGuiApplication::clipboard()->setText(literal + QLatin1Char('\n'));
  const double console = Time([view] {
    QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier);
    Paint(view);
  });
  const double answer = AnswerOnePlusOne(view);
  Report("paste", length, console, answer, Direct(literal));
}

void BenchResult(AppDelegate* delegate, int length) {
  ClearConsoleAndHistory(delegate);
  ConsoleTextView* view = delegate->textView();
  {
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    NodeJS::eval(QStringLiteral("require('util').inspect.defaultOptions.maxStringLength = null"));
  }
  const QString source = QStringLiteral("'ab'.repeat(%1)").arg((length - 2) / 2);
  QTest::keyClicks(view, source);
  const double console = Time([view] {
    QTest::keyClick(view, Qt::Key_Return);
    Paint(view);
  });
  const double answer = AnswerOnePlusOne(view);
  Report("result", length, console, answer, Direct(source));
  v8::HandleScope scope(v8::Isolate::GetCurrent());
  NodeJS::eval(QStringLiteral("require('util').inspect.defaultOptions.maxStringLength = 10000"));
}

void BenchCompletion(AppDelegate* delegate, const char* what, const QString& typed, const QString& listing) {
  ConsoleTextView* view = delegate->textView();
  auto* popup = view->findChild<QListWidget*>(QStringLiteral("completions"));
  std::vector<double> console, script, keystroke;
  for (int round = 0; round < 50; ++round) {
    ClearConsoleAndHistory(delegate);
    QTest::keyClicks(view, typed);
    console.push_back(Time([&] {
      QTest::keyClick(view, Qt::Key_Space, Qt::ControlModifier);
      popup->grab();
      Paint(view);
    }));
    if (!popup->isVisible() || popup->count() == 0) std::abort();
    QTest::keyClick(view, Qt::Key_Escape);
    script.push_back(Time([&] {
      v8::HandleScope scope(v8::Isolate::GetCurrent());
      NodeJS::eval(listing);
    }));
    keystroke.push_back(Time([&] {
      QTest::keyClick(view, Qt::Key_A);
      Paint(view);
    }));
  }
  std::fprintf(gReport, "complete %-12s %6d names  console median %6.2f ms  p99 %6.2f ms | listing in script median "
                        "%6.2f ms | ratio %5.2f | one typed character %5.2f ms | target: console <= 50 ms\n",
               what, popup->count(), Summarise(console).median, Summarise(console).p99, Summarise(script).median,
               Summarise(script).median > 0 ? Summarise(console).median / Summarise(script).median : 0.0, Summarise(keystroke).median);
  std::fflush(gReport);
}

void BenchSearch(AppDelegate* delegate) {
  QStringList entries;
  for (int i = 0; i < 1000; ++i) entries << QStringLiteral("const value%1 = compute(%1, 'entry number %1')").arg(i);
  WriteConsoleSetting(QStringLiteral("history"), entries);
  delegate->clearHistory();
  for (const QString& entry : entries) delegate->history().record(entry);
  ConsoleTextView* view = delegate->textView();
  const QString query = QStringLiteral("number 1");
  std::vector<double> console, find, keystroke;
  for (int round = 0; round < 40; ++round) {
    ClearConsoleAndHistory(delegate);
    QTest::keyClick(view, Qt::Key_R, Qt::ControlModifier);
    auto* field = view->findChild<QLineEdit*>(QStringLiteral("historySearchField"));
    if (!field || !field->isVisible()) std::abort();
    for (QChar c : query) {
      console.push_back(Time([&] {
        QTest::keyClick(field, c.toLatin1());
        field->parentWidget()->grab();
      }));
    }
    QTest::keyClick(field, Qt::Key_Escape);
    find.push_back(Time([&] { HistorySearch::find(entries, query, entries.size()); }));
    keystroke.push_back(Time([&] {
      QTest::keyClick(view, Qt::Key_A);
      Paint(view);
    }));
  }
  std::fprintf(gReport, "search   1000 entries  per key median %6.3f ms  p99 %6.3f ms | substring search alone %6.3f ms "
                        "| ratio %6.1f | one typed character %5.2f ms | target: per key <= 5 ms\n",
               Summarise(console).median, Summarise(console).p99, Summarise(find).median,
               Summarise(find).median > 0 ? Summarise(console).median / Summarise(find).median : 0.0, Summarise(keystroke).median);
  std::fflush(gReport);
}

}  // namespace

int main(int argc, char* argv[]) {
  return RunInOstrelle(argc, argv, [](AppDelegate* delegate) {
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    for (int length : {100'000, 1'000'000, 10'000'000}) BenchPaste(delegate, length);
    for (int length : {100'000, 1'000'000, 10'000'000}) BenchResult(delegate, length);
    const QString listing = QStringLiteral(
        "(() => { const names = new Set(); for (let o = %1; o; o = Object.getPrototypeOf(o))"
        " for (const n of Object.getOwnPropertyNames(o)) names.add(n); return [...names].sort().length })()");
    BenchCompletion(delegate, "process.", QStringLiteral("process."), listing.arg(QStringLiteral("process")));
    NodeJS::eval(QStringLiteral("globalThis.wide = {}; for (let i = 0; i < 10000; ++i) wide['key' + i] = i"));
    BenchCompletion(delegate, "10000 keys", QStringLiteral("wide."), listing.arg(QStringLiteral("wide")));
    BenchSearch(delegate);
    halvorn::exitProcess(0);
  });
}
