/*
 * Compares the calling thread with the one the Qt application object lives on, and ends the
 * process when a main-thread-only function is called from another.
 */
#include "MainThread.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdlib>

#include "halvorn/Log.h"

namespace halvorn::platform {

bool OnMainThread() {
  const QCoreApplication* application = QCoreApplication::instance();
  return !application || QThread::currentThread() == application->thread();
}

void RequireMainThread(const char* function) {
  if (OnMainThread()) return;
  Log("%s: called from a thread other than the main thread; Halvorn's interface (NodeJS, NodeJSScript, "
      "NodeJSFunction, exitProcess) is for the main thread only: hand the work to it, for example with "
      "QMetaObject::invokeMethod(qApp, ..., Qt::QueuedConnection)",
      function);
  // Log() writes straight to standard error, so the message is out before the abort.
  std::abort();
}

}  // namespace halvorn::platform
