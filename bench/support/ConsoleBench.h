// What the console benchmarks share: timing and figures, and running a body
// inside the real Ostrelle window, in a home of its own, once the window is up.
#pragma once

#include <unistd.h>

#include <QApplication>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "AppDelegate.h"
#include "InputLine.h"
#include "halvorn/Halvorn.h"

namespace console_bench {

using Clock = std::chrono::steady_clock;

// The report: a copy of the original standard output, which Ostrelle's
// capture takes into its pane.
inline FILE* gReport = stdout;

inline double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

template <typename F>
double Time(F&& body) {
  const auto start = Clock::now();
  body();
  return Milliseconds(Clock::now() - start);
}

struct Figures {
  double median = 0;
  double p99 = 0;
};

inline Figures Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return {};
  const auto at = [&samples](double q) { return samples[std::min(samples.size() - 1, size_t(q * samples.size()))]; };
  return {at(0.5), at(0.99)};
}

inline AppDelegate* Delegate() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* delegate = window->findChild<AppDelegate*>()) return delegate;
  }
  return nullptr;
}

// A console with a fresh prompt and an empty input line.
inline void ClearConsole(AppDelegate* delegate) {
  delegate->clearScrollback();
  delegate->inputLine()->replace(QString());
  delegate->textView()->setSelectedRange({delegate->textView()->textLength(), 0});
}

// Starts Ostrelle (offscreen unless a platform is chosen, in a temporary
// home) and calls `body` with its controller from a timer `delayMs` after
// the launch. `body` ends the process, with halvorn::exitProcess.
inline int RunInOstrelle(int argc, char* argv[], std::function<void(AppDelegate*)> body, int delayMs = 0) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QTemporaryDir home;
  setenv("HOME", qPrintable(home.path()), 1);
  setenv("XDG_CONFIG_HOME", qPrintable(home.path() + QStringLiteral("/.config")), 1);
  gReport = fdopen(dup(fileno(stdout)), "w");

  halvorn::Application::sharedApplication(argc, argv);
  // At least 1 ms: a 0 ms single shot is a posted event, and Ostrelle handles
  // posted events while it paints its window before main.js runs, so `body`
  // would run before the runtime is ready. A timer waits for the event loop.
  QTimer::singleShot(std::max(delayMs, 1), [body = std::move(body)] {
    AppDelegate* delegate = Delegate();
    if (!delegate) {
      std::fprintf(gReport, "the main window's .ui file made no AppDelegate\n");
      halvorn::exitProcess(1);
    }
    body(delegate);
  });
  return NodeJSApplicationMain(argc, argv);
}

}  // namespace console_bench
