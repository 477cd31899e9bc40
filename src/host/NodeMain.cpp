// The combined loop's entry and the waits nested in it (CombinedLoop.* is the
// loop itself).

#include "NodeMain.h"

#include <uv.h>
#include <v8.h>

#include <QDeadlineTimer>

#include <functional>
#include <optional>

#include "CombinedLoop.h"
#include "HostState.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "halvorn/platform/Bundle.h"
#include "halvorn/platform/Nib.h"

namespace halvorn::host {
namespace {

void LoadMainInterface() {
  const std::optional<halvorn::Bundle> bundle = halvorn::Bundle::mainBundle();
  if (!bundle) return;
  const QString name = bundle->infoDictionary().value(QStringLiteral("NSMainNibFile")).toString();
  if (!name.isEmpty()) halvorn::LoadNibNamed(name, halvorn::Application::sharedApplication());
}

}  // namespace

bool ServeUntil(const std::function<bool()>& done, int timeoutMs) {
  HostState* state = HostState::FindCurrent();
  CombinedLoop* combined = state ? state->combinedLoop() : nullptr;
  if (!combined) {
    halvorn::Log("NodeJS::runLoopUntil: the combined loop is not running");
    return done();
  }
  if (combined->pumping()) {
    halvorn::Log("NodeJS::runLoopUntil: called from the runtime's own callbacks, which must return first");
    return done();
  }
  QDeadlineTimer deadline(timeoutMs, Qt::PreciseTimer);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    const double left = static_cast<double>(deadline.remainingTime()) / 1000.0;
    if (!combined->Turn(left, done) && !done()) combined->WaitForEvents(left);
  }
  return true;
}

void NodeMain(halvorn::runtime::LoopArguments& arguments) {
  v8::Isolate* isolate = arguments.isolate;
  uv_loop_t* loop = arguments.loop;
  halvorn::Application* application = halvorn::Application::sharedApplication();

  // Lives until the process ends inside the loop below.
  HostState state(*arguments.session);
  state.setMainContext(isolate->GetCurrentContext());
  LoadMainInterface();
  application->finishLaunching();
  NodeJS::sharedInstance();
  state.takeLoopReference(loop);

  CombinedLoop& combined = state.startCombinedLoop(loop);
  // Before main.js runs, so that a quit request by signal is never the
  // runtime's default (an abrupt end) once the script is up.
  combined.WatchQuitSignals();
  combined.ReportWaitsAsIdle(isolate);
  combined.PumpNode();
  combined.CreateDescriptorSource();
  combined.GiveTurnsBetweenEvents();

  // Also asked inside a wait, which script may end by asking to terminate.
  const std::function<bool()> terminating = [&state] {
    return state.terminationState() == TerminationState::Terminate;
  };
  while (loop_refcount(loop) != 0 && !terminating()) {
    if (!combined.Turn(halvorn::runtime::kLongestWait, terminating)) break;
  }

  application->terminate();

  // The termination was cancelled by a delegate other than the facade's. The
  // runtime and Qt go on being served until a later quit request succeeds.
  halvorn::Log("NodeMain: termination was cancelled; serving events until the application quits");
  combined.KeepServingQuitSignals();
  for (;;) {
    if (!combined.Turn()) combined.WaitForEvents(halvorn::runtime::kLongestWait);
  }
}

}  // namespace halvorn::host
