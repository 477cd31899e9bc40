// Serving the combined loop's work while a test waits inside it.
#include <node.h>
#include <uv.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "HostTest.h"

namespace halvorn::test {

v8::Isolate* Isolate() { return v8::Isolate::GetCurrent(); }
v8::Local<v8::Context> Context() { return Isolate()->GetCurrentContext(); }

bool SpinUntil(const std::function<bool()>& done, int timeoutMs) {
  uv_loop_t* loop = node::GetCurrentEventLoop(Isolate());
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    v8::HandleScope scope(Isolate());
    uv_run(loop, UV_RUN_NOWAIT);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
  return true;
}

void SpinFor(int ms) {
  QElapsedTimer timer;
  timer.start();
  SpinUntil([&] { return timer.elapsed() >= ms; }, ms + 1000);
}

}  // namespace halvorn::test
