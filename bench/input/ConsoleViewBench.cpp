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
//
// The bench runs in the combined loop, in a temporary home (the user's
// settings are never touched). Its figures go to a copy of standard output
// taken before the console captured it.
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "AppDelegate.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSFunction.h"

using namespace halvorn;

namespace {

FILE* gReport = stdout;

using Clock = std::chrono::steady_clock;

template <typename F>
double Time(F&& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

AppDelegate* Delegate() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* delegate = window->findChild<AppDelegate*>()) return delegate;
  }
  return nullptr;
}

void ClearConsole(AppDelegate* delegate) {
  delegate->clearScrollback();
  delegate->replaceInputLineWithString(QString());
  delegate->clearHistory();
  delegate->textView()->setSelectedRange({delegate->textView()->textLength(), 0});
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
  ClearConsole(delegate);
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
  ClearConsole(delegate);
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

}  // namespace

int main(int argc, char* argv[]) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QTemporaryDir home;
  setenv("HOME", qPrintable(home.path()), 1);
  setenv("XDG_CONFIG_HOME", qPrintable(home.path() + QStringLiteral("/.config")), 1);
  gReport = fdopen(dup(fileno(stdout)), "w");

  halvorn::Application::sharedApplication(argc, argv);
  QTimer::singleShot(0, [] {
    AppDelegate* delegate = Delegate();
    if (!delegate) {
      std::fprintf(gReport, "the main window's .ui file made no AppDelegate\n");
      halvorn::exitProcess(1);
    }
    v8::HandleScope scope(v8::Isolate::GetCurrent());
    for (int length : {100'000, 1'000'000, 10'000'000}) BenchPaste(delegate, length);
    for (int length : {100'000, 1'000'000, 10'000'000}) BenchResult(delegate, length);
    halvorn::exitProcess(0);
  });
  return NodeJSApplicationMain(argc, argv);
}
