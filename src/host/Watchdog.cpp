// The watchdog: a thread of its own, with a libuv loop of its own, that
// notices quit signals and script that keeps the main thread too long, and the
// main thread's side of interrupting such script.
//
// How the two threads meet:
//  - The main thread counts checkpoints (heartbeat_): every pump of the
//    combined loop, every Qt wait, the end of every outermost entry into
//    script. While script runs, the count stands still.
//  - The watcher ticks only while the main thread is not waiting in Qt
//    (blocked_): it goes to sleep when it sees the thread waiting, and the
//    thread wakes it (one async send) the first time it runs again. An idle
//    application therefore costs it nothing.
//  - Busy script: the count stood still for kBusyAfterMs → the watcher asks the
//    engine for an interrupt; in it the main thread processes Qt's events
//    (Serve), unless the count moved meanwhile (the request came late).
//  - Signals: libuv delivers a signal to the watchers of every loop, so the
//    watcher's own loop sees SIGINT and SIGTERM even while the main loop never
//    runs. It hands them to the main loop (an async handle, served in a pump)
//    and, when the main thread has not come back within kSignalGraceMs,
//    interrupts the script.
//
// Interrupting: TerminateExecution on the main thread, from an interrupt or an
// event handler inside one. V8 keeps the termination until it is cancelled;
// it is cancelled once no script frame is left (FinishTermination), at the
// first of: the engine's call-completed callback (outermost call returned),
// its microtasks-completed callback with an empty stack, or a checkpoint. The
// two callbacks are installed only for that while.
#include "Watchdog.h"

#include <node.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QObject>

#include <algorithm>
#include <csignal>
#include <thread>
#include <vector>

#include "../runtime/EventLoop.h"
#include "../runtime/Runtime.h"
#include "HostState.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSWatchdog.h"
#include "halvorn/platform/Application.h"

namespace halvorn::host {

namespace {

using runtime::UvHandle;

// How often the watcher looks while the main thread runs but is not stuck.
constexpr int kTickMs = 100;

int SignalBit(int signal) { return signal == SIGINT ? 1 : signal == SIGTERM ? 2 : 0; }

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

class Watchdog : public QObject {
  // A QObject only to own its connections to Qt's event dispatcher.
 public:
  explicit Watchdog(runtime::Session& session) : session_(session) {}
  ~Watchdog() override;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Tried once: what libuv refuses is logged, and the watchdog then stays
  // unstarted for good.
  void Start(uv_loop_t* loop);
  bool started() const { return isolate_ != nullptr; }
  // Whether busy script is (or, before the start, will be) watched: never
  // once libuv refused the start.
  bool watchingOrWill() const { return watching_ && (started() || !startTried_); }

  // --- Main thread.

  void Checkpoint() {
    if (serving_ || !watching_) return;
    heartbeat_.store(heartbeat_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (blocked_.load(std::memory_order_relaxed)) Unblock();
    if (busy_ || terminating_) Settle();
  }

  bool serving() const { return serving_; }
  std::uint64_t interruptions() const { return interruptions_; }

  bool Interrupt() {
    if (!serving_) return false;
    interruptRequested_ = true;
    return true;
  }

  bool DeferQuit() {
    if (!serving_) return false;
    quitAfterInterrupt_ = true;
    interruptRequested_ = true;
    return true;
  }

  void AddObserver(NodeJSWatchdog::Observer* observer) {
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) observers_.push_back(observer);
  }
  void RemoveObserver(NodeJSWatchdog::Observer* observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
  }
  void SetInterruptOnly(int signal, bool interruptOnly) {
    if (interruptOnly) {
      interruptOnly_ |= SignalBit(signal);
    } else {
      interruptOnly_ &= ~SignalBit(signal);
    }
  }
  bool watching() const { return watching_; }
  void SetWatchingBeforeStart(bool watching) {
    watching_ = watching;
    watchingShared_.store(watching);
  }

  void SetWatching(bool watching) {
    if (watching == watching_ || serving_ || terminating_) return;
    watching_ = watching;
    watchingShared_.store(watching);
    if (watching) {
      Watch();
    } else {
      Unwatch();
    }
  }

  void KeepServingRequests() {
    if (requests_.get()) uv_ref(requests_.handle());
  }

  // A debugger holds the thread paused (or lets it go): that is a wait for
  // the developer, not busy script. A quit request meanwhile is served when
  // the thread runs again.
  void DebuggerPaused(bool paused) {
    if (!watching_) return;
    if (paused) {
      AboutToBlock();
    } else {
      Checkpoint();
    }
  }

  void LoopWaits() { launched_ = true; }

  // The thread blocks in the runtime's own wait, inside a dispatch of Qt's:
  // as at Qt's aboutToBlock, the watcher may sleep until the next checkpoint.
  void LoopBlocks() {
    if (watching_) AboutToBlock();
  }

  // An outermost entry into script begins: no script was on the stack until
  // now, so it is a checkpoint. Busy native code before it (a handler that
  // worked a long time before it evaluates) must not make this script count
  // as busy from its first instruction. And when it comes straight from a Qt
  // wait (a Qt timer's or a window system event's handler), the thread runs
  // again.
  void EnteringScript() { Checkpoint(); }

 private:
  // --- Main thread.

  // The loops' handles and the watcher's loop; false, with the log line,
  // when libuv refused one. The thread is not running yet.
  bool Open(uv_loop_t* loop);
  // Closes what Open made on the watcher's loop, and the loop. The thread
  // is not running (any more).
  void CloseWatcherLoop();

  void Unblock() {
    blocked_.store(false);
    if (watcherAsleep_.load() && watcherAsleep_.exchange(false)) uv_async_send(wake_.get());
  }

  // The main thread's hooks: the engine's completion callbacks and Qt's
  // dispatcher. Unwatched, none of them runs.
  void Watch() {
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
      aboutToBlock_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { AboutToBlock(); });
      awake_ = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, this, [this] { Checkpoint(); });
    }
    // The watcher stopped ticking while unwatched.
    watcherAsleep_.store(true);
    Unblock();
  }

  void Unwatch() {
    QObject::disconnect(aboutToBlock_);
    QObject::disconnect(awake_);
    blocked_.store(false);
    if (busy_) {
      busy_ = false;
      Notify(&NodeJSWatchdog::Observer::scriptBusyEnded);
    }
  }

  void AboutToBlock() {
    if (serving_) return;
    launched_ = true;
    Checkpoint();
    blocked_.store(true);
  }

  // Back from a busy or interrupted script, as far as the stack allows.
  void Settle() {
    if (terminating_) FinishTermination();
    if (busy_ && !terminating_ && !serving_) {
      busy_ = false;
      Notify(&NodeJSWatchdog::Observer::scriptBusyEnded);
    }
  }

  void Notify(void (NodeJSWatchdog::Observer::*handler)()) {
    const std::vector<NodeJSWatchdog::Observer*> observers = observers_;
    for (NodeJSWatchdog::Observer* observer : observers) {
      if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) (observer->*handler)();
    }
  }

  static void OnInterrupt(v8::Isolate*, void* data) { static_cast<Watchdog*>(data)->Interrupted(); }

  // The engine's interrupt, in the middle of the running script.
  void Interrupted() {
    const std::uint64_t beat = heartbeat_.load(std::memory_order_acquire);
    const int signalBits = signalInterrupt_.exchange(0);
    if (signalBits != 0 && beat == signalBeat_.load()) {
      interruptedBy_ |= signalBits;
      BeginTermination();
      return;
    }
    // Not before the loop first waited: the launch's own events (evaluations
    // that native code queued while main.js runs) would be refused.
    if (busyInterruptPending_.exchange(false) && beat == busyBeat_.load() && launched_) Serve();
  }

  // Qt's pending events, inside the busy script. Reentrancy is ruled out here:
  // serving_ refuses pumps and entries into script (ScriptEntriesRefused), an
  // interrupt that comes while serving (script run by other means from a
  // handler) returns at once, and the runtime's descriptor source is excluded.
  void Serve() {
    if (serving_ || terminating_) return;
    serving_ = true;
    if (!busy_) {
      busy_ = true;
      Notify(&NodeJSWatchdog::Observer::scriptBecameBusy);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::ExcludeSocketNotifiers,
                                    NodeJSWatchdog::kServeIntervalMs / 3);
    serving_ = false;
    if (interruptRequested_) {
      interruptRequested_ = false;
      BeginTermination();
    }
  }

  void BeginTermination() {
    if (terminating_) return;
    terminating_ = true;
    ++interruptions_;
    HearCompletions(true);
    isolate_->TerminateExecution();
  }

  // The engine's completion callbacks, installed only while a termination
  // waits to be cancelled: with any installed, the engine copies its list of
  // them (an allocation) and suppresses microtasks at the end of every
  // outermost call and every microtask checkpoint, which is twice per message
  // a server answers. Removing one from inside it is safe: the engine calls a
  // copy of the list.
  void HearCompletions(bool hear) {
    if (hear == hearingCompletions_) return;
    hearingCompletions_ = hear;
    if (hear) {
      isolate_->AddCallCompletedCallback(OnCallCompleted);
      isolate_->AddMicrotasksCompletedCallback(OnMicrotasksCompleted, this);
    } else {
      isolate_->RemoveCallCompletedCallback(OnCallCompleted);
      isolate_->RemoveMicrotasksCompletedCallback(OnMicrotasksCompleted, this);
    }
  }

  bool ScriptFramesOnStack() {
    v8::HandleScope scope(isolate_);
    return v8::StackTrace::CurrentStackTrace(isolate_, 1)->GetFrameCount() > 0;
  }

  void FinishTermination() {
    if (ScriptFramesOnStack()) return;
    terminating_ = false;
    HearCompletions(false);
    isolate_->CancelTerminateExecution();
    session_.repairAfterInterrupt();
    if (quitAfterInterrupt_) {
      quitAfterInterrupt_ = false;
      pendingQuit_.store(true);
      uv_async_send(requests_.get());
    }
  }

  static void OnCallCompleted(v8::Isolate* isolate) {
    HostState* state = HostState::Find(isolate);
    if (state && state->watchdog().terminating_) state->watchdog().FinishTermination();
  }

  static void OnMicrotasksCompleted(v8::Isolate*, void* data) {
    auto* watchdog = static_cast<Watchdog*>(data);
    if (watchdog->terminating_) watchdog->FinishTermination();
  }

  // Quit requests handed over by the watcher, and those deferred until an
  // interrupted script unwound. Served in a pump: no script on the stack.
  void ServeRequests() {
    const int signalBits = pendingSignals_.exchange(0);
    bool quit = pendingQuit_.exchange(false);
    for (int signal : {SIGINT, SIGTERM}) {
      const int bit = SignalBit(signal);
      if (!(signalBits & bit)) continue;
      const bool interrupted = interruptedBy_ & bit;
      interruptedBy_ &= ~bit;
      if (interrupted && (interruptOnly_ & bit)) continue;
      if (ScriptListensFor(signal)) continue;
      quit = true;
    }
    if (quit) Application::sharedApplication()->terminate();
  }

  // process.listenerCount(name) > 0: node delivers the signal to those
  // listeners itself, and a listener replaces the default action.
  bool ScriptListensFor(int signal) {
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Object> process = NodeJS::process();
    if (process.IsEmpty()) return false;
    v8::Local<v8::Context> context = HostState::Find(isolate_)->mainContext();
    v8::Context::Scope enter(context);
    v8::TryCatch tryCatch(isolate_);
    v8::Local<v8::Value> count;
    v8::Local<v8::Value> listenerCount;
    v8::Local<v8::Value> name = v8::String::NewFromUtf8(isolate_, SignalName(signal)).ToLocalChecked();
    if (!process->Get(context, v8::String::NewFromUtf8Literal(isolate_, "listenerCount")).ToLocal(&listenerCount) ||
        !listenerCount->IsFunction() ||
        !listenerCount.As<v8::Function>()->Call(context, process, 1, &name).ToLocal(&count)) {
      return false;
    }
    return count->IsNumber() && count.As<v8::Number>()->Value() > 0;
  }

  // --- The watcher's thread.

  // Returns when the owner goes (stopping_): the async handle keeps the loop
  // alive until then.
  void Run() { uv_run(&loop_, UV_RUN_DEFAULT); }

  void StartTicking() {
    ticking_ = true;
    uv_update_time(&loop_);
    lastBeat_ = heartbeat_.load(std::memory_order_acquire);
    lastProgress_ = uv_now(&loop_);
    uv_timer_start(tick_.get(), [](uv_timer_t* t) { static_cast<Watchdog*>(t->data)->Tick(); }, kTickMs, 0);
  }

  void OnWake() {
    if (stopping_.load()) {
      uv_stop(&loop_);
      return;
    }
    if (!ticking_) StartTicking();
  }

  void Tick() {
    if (!watchingShared_.load()) {
      ticking_ = false;
      watcherAsleep_.store(true);
      return;
    }
    const std::uint64_t now = uv_now(&loop_);
    const std::uint64_t beat = heartbeat_.load(std::memory_order_acquire);
    if (beat != lastBeat_) {
      lastBeat_ = beat;
      lastProgress_ = now;
    }
    if (blocked_.load()) {
      // The main thread waits for events: nothing to watch until it runs.
      ticking_ = false;
      watcherAsleep_.store(true);
      // It may have run again between the two reads, and then seen the
      // watcher awake and sent nothing.
      if (!blocked_.load() && watcherAsleep_.exchange(false)) StartTicking();
      return;
    }
    int next = kTickMs;
    const std::uint64_t stuck = now - lastProgress_;
    if (stuck >= static_cast<std::uint64_t>(NodeJSWatchdog::kBusyAfterMs)) {
      busyBeat_.store(beat);
      if (!busyInterruptPending_.exchange(true)) isolate_->RequestInterrupt(OnInterrupt, this);
      next = NodeJSWatchdog::kServeIntervalMs;
    } else {
      next = std::min<int>(kTickMs, NodeJSWatchdog::kBusyAfterMs - static_cast<int>(stuck));
    }
    uv_timer_start(tick_.get(), [](uv_timer_t* t) { static_cast<Watchdog*>(t->data)->Tick(); }, next, 0);
  }

  void OnSignal(int signal) {
    pendingSignals_.fetch_or(SignalBit(signal));
    uv_async_send(requests_.get());
    graceBeat_ = heartbeat_.load(std::memory_order_acquire);
    uv_timer_start(grace_.get(), [](uv_timer_t* t) { static_cast<Watchdog*>(t->data)->OnGrace(); },
                   NodeJSWatchdog::kSignalGraceMs, 0);
  }

  // The main loop has not served the signal yet. When the main thread has not
  // passed a checkpoint either, script keeps it: interrupt that script. Else
  // look again later (a nested event loop may hold the loop's pumps back).
  void OnGrace() {
    const int pending = pendingSignals_.load();
    if (pending == 0) return;
    const std::uint64_t beat = heartbeat_.load(std::memory_order_acquire);
    if (!watchingShared_.load()) return;
    if (beat == graceBeat_ && !blocked_.load()) {
      signalBeat_.store(beat);
      signalInterrupt_.fetch_or(pending);
      isolate_->RequestInterrupt(OnInterrupt, this);
    }
    graceBeat_ = beat;
    uv_timer_start(grace_.get(), [](uv_timer_t* t) { static_cast<Watchdog*>(t->data)->OnGrace(); },
                   NodeJSWatchdog::kSignalGraceMs, 0);
  }

  // Set before the thread starts, then read only.
  runtime::Session& session_;
  v8::Isolate* isolate_ = nullptr;

  // Shared by both threads.
  std::atomic<std::uint64_t> heartbeat_{0};
  std::atomic<bool> blocked_{false};
  std::atomic<bool> watcherAsleep_{false};
  std::atomic<bool> busyInterruptPending_{false};
  std::atomic<std::uint64_t> busyBeat_{~std::uint64_t{0}};
  std::atomic<int> signalInterrupt_{0};
  std::atomic<std::uint64_t> signalBeat_{~std::uint64_t{0}};
  std::atomic<int> pendingSignals_{0};
  std::atomic<bool> pendingQuit_{false};
  std::atomic<bool> watchingShared_{true};
  // The owner goes: the watcher's loop returns.
  std::atomic<bool> stopping_{false};

  // The main thread's.
  UvHandle<uv_async_t> requests_;
  bool busy_ = false;
  bool serving_ = false;
  bool interruptRequested_ = false;
  bool quitAfterInterrupt_ = false;
  bool terminating_ = false;
  bool hearingCompletions_ = false;
  bool watching_ = true;
  bool launched_ = false;
  QMetaObject::Connection aboutToBlock_;
  QMetaObject::Connection awake_;
  std::uint64_t interruptions_ = 0;
  int interruptedBy_ = 0;
  int interruptOnly_ = 0;
  std::vector<NodeJSWatchdog::Observer*> observers_;

  bool startTried_ = false;
  std::thread thread_;

  // The watcher thread's (initialised by the main thread before it starts,
  // closed by it once the thread has ended).
  uv_loop_t loop_{};
  bool loopOpen_ = false;
  UvHandle<uv_async_t> wake_;
  UvHandle<uv_timer_t> tick_;
  UvHandle<uv_timer_t> grace_;
  UvHandle<uv_signal_t> sigint_;
  UvHandle<uv_signal_t> sigterm_;
  bool ticking_ = false;
  std::uint64_t lastBeat_ = 0;
  std::uint64_t lastProgress_ = 0;
  std::uint64_t graceBeat_ = 0;
};

namespace {
// A libuv call that failed, logged with what is lost; true when it did not.
bool Succeeded(int status, const char* what) {
  if (status == 0) return true;
  Log("Watchdog: cannot %s (%s); the host serves no quit signal and watches no busy script", what,
      uv_strerror(status));
  return false;
}
}  // namespace

bool Watchdog::Open(uv_loop_t* loop) {
  // The main loop's end: requests handed over from the watcher. It holds no
  // reference, so it never keeps the runtime alive.
  if (!Succeeded(uv_async_init(loop, requests_.get(),
                               [](uv_async_t* async) { static_cast<Watchdog*>(async->data)->ServeRequests(); }),
                 "make the main loop's request handle")) {
    return false;
  }
  requests_.markInitialised();
  requests_.get()->data = this;
  uv_unref(requests_.handle());

  if (!Succeeded(uv_loop_init(&loop_), "make the watcher's loop")) return false;
  loopOpen_ = true;
  if (!Succeeded(uv_async_init(&loop_, wake_.get(), [](uv_async_t* async) { static_cast<Watchdog*>(async->data)->OnWake(); }),
                 "make the watcher's wake handle")) {
    return false;
  }
  wake_.markInitialised();
  wake_.get()->data = this;
  for (UvHandle<uv_timer_t>* timer : {&tick_, &grace_}) {
    if (!Succeeded(uv_timer_init(&loop_, timer->get()), "make the watcher's timers")) return false;
    timer->markInitialised();
    timer->get()->data = this;
  }
  for (auto [handle, signal] : {std::pair{&sigint_, SIGINT}, std::pair{&sigterm_, SIGTERM}}) {
    if (!Succeeded(uv_signal_init(&loop_, handle->get()), "watch quit signals")) return false;
    handle->markInitialised();
    handle->get()->data = this;
    if (!Succeeded(uv_signal_start(
                       handle->get(), [](uv_signal_t* s, int number) { static_cast<Watchdog*>(s->data)->OnSignal(number); },
                       signal),
                   "watch quit signals")) {
      return false;
    }
  }
  return true;
}

void Watchdog::CloseWatcherLoop() {
  if (!loopOpen_) return;
  wake_.reset();
  tick_.reset();
  grace_.reset();
  sigint_.reset();
  sigterm_.reset();
  // Their close callbacks free them; then nothing is left on the loop.
  uv_run(&loop_, UV_RUN_DEFAULT);
  if (const int status = uv_loop_close(&loop_); status != 0) {
    Log("Watchdog: the watcher's loop still holds handles (%s); it is left open", uv_strerror(status));
  }
  loopOpen_ = false;
}

void Watchdog::Start(uv_loop_t* loop) {
  if (startTried_) return;
  startTried_ = true;
  if (!Open(loop)) {
    CloseWatcherLoop();
    requests_.reset();
    return;
  }

  isolate_ = session_.isolate();
  if (watching_) Watch();

  // The first pump runs main.js: watched from the start.
  StartTicking();
  thread_ = std::thread([this] { Run(); });
}

Watchdog::~Watchdog() {
  if (thread_.joinable()) {
    stopping_.store(true);
    uv_async_send(wake_.get());
    thread_.join();
  }
  if (started()) HearCompletions(false);
  CloseWatcherLoop();
}

void WatchdogDeleter::operator()(Watchdog* watchdog) const { delete watchdog; }

WatchdogOwner MakeWatchdog(runtime::Session& session) { return WatchdogOwner(new Watchdog(session)); }

void StartWatchdog(v8::Isolate* isolate, uv_loop_t* loop) {
  if (HostState* state = HostState::Find(isolate)) state->watchdog().Start(loop);
}

namespace {
// Started or not; null while there is no host state (before the runtime runs).
Watchdog* CurrentWatchdog() {
  HostState* state = HostState::FindCurrent();
  return state ? &state->watchdog() : nullptr;
}

// A setting made while no runtime runs has nothing to be kept in.
void LogNotKept(const char* call) { Log("NodeJSWatchdog::%s: the runtime is not running; nothing is kept", call); }
}  // namespace

Watchdog* TheWatchdog() {
  Watchdog* watchdog = CurrentWatchdog();
  return watchdog && watchdog->started() ? watchdog : nullptr;
}

void LoopCheckpoint() { LoopCheckpoint(TheWatchdog()); }

void LoopCheckpoint(Watchdog* watchdog) {
  if (watchdog) watchdog->Checkpoint();
}

void EnteringScript() {
  if (Watchdog* watchdog = TheWatchdog()) watchdog->EnteringScript();
}

void LoopWaits() {
  if (Watchdog* watchdog = TheWatchdog()) watchdog->LoopWaits();
}

void LoopBlocks() { LoopBlocks(TheWatchdog()); }

void LoopBlocks(Watchdog* watchdog) {
  if (watchdog) watchdog->LoopBlocks();
}

bool ScriptEntriesRefused() { return ScriptEntriesRefused(TheWatchdog()); }

bool ScriptEntriesRefused(const Watchdog* watchdog) { return watchdog && watchdog->serving(); }

std::uint64_t InterruptionCount() {
  Watchdog* watchdog = TheWatchdog();
  return watchdog ? watchdog->interruptions() : 0;
}

bool DeferQuitUntilScriptEnds() {
  Watchdog* watchdog = TheWatchdog();
  return watchdog && watchdog->DeferQuit();
}

void KeepServingQuitRequests() {
  if (Watchdog* watchdog = TheWatchdog()) watchdog->KeepServingRequests();
}

void DebuggerPaused(bool paused) {
  if (Watchdog* watchdog = TheWatchdog()) watchdog->DebuggerPaused(paused);
}

}  // namespace halvorn::host

// --- The public interface.

namespace halvorn {

void NodeJSWatchdog::addObserver(Observer* observer) {
  if (host::Watchdog* watchdog = host::CurrentWatchdog()) {
    watchdog->AddObserver(observer);
  } else {
    host::LogNotKept("addObserver");
  }
}

// Also from destructors that may run once the runtime is gone.
void NodeJSWatchdog::removeObserver(Observer* observer) {
  if (host::Watchdog* watchdog = host::CurrentWatchdog()) watchdog->RemoveObserver(observer);
}

bool NodeJSWatchdog::isScriptBusy() { return host::ScriptEntriesRefused(); }

bool NodeJSWatchdog::interruptScript() {
  host::Watchdog* watchdog = host::TheWatchdog();
  return watchdog && watchdog->Interrupt();
}

void NodeJSWatchdog::setWatching(bool watching) {
  host::Watchdog* watchdog = host::CurrentWatchdog();
  if (!watchdog) {
    host::LogNotKept("setWatching");
  } else if (watchdog->started()) {
    watchdog->SetWatching(watching);
  } else {
    watchdog->SetWatchingBeforeStart(watching);
  }
}

bool NodeJSWatchdog::isWatching() {
  const host::Watchdog* watchdog = host::CurrentWatchdog();
  return watchdog && watchdog->watchingOrWill();
}

unsigned long long NodeJSWatchdog::interruptionCount() { return host::InterruptionCount(); }

void NodeJSWatchdog::setInterruptOnly(int signal, bool interruptOnly) {
  if (host::Watchdog* watchdog = host::CurrentWatchdog()) {
    watchdog->SetInterruptOnly(signal, interruptOnly);
  } else {
    host::LogNotKept("setInterruptOnly");
  }
}

}  // namespace halvorn
