/*
 * Writes the bridge's messages to the log and looks up the thread's current isolate, ending the
 * process when there is none.
 */
#include "bridge/ConversionLog.h"

#include <cstdlib>

#include "halvorn/Log.h"

namespace halvorn {

// The text goes in as an argument, not as the format, so a percent sign in it stays literal.
void LogConversion(const QString& message) { Log("%s", message.toUtf8().constData()); }

v8::Isolate* RequireIsolate(const char* function) {
  if (v8::Isolate* isolate = v8::Isolate::GetCurrent()) return isolate;
  Log("%s: no runtime on this thread; conversions are for the main thread while the runtime runs: hand the work "
      "to it, for example with QMetaObject::invokeMethod(qApp, ..., Qt::QueuedConnection)",
      function);
  std::abort();
}

}  // namespace halvorn
