// The one place the value bridge reports to the application's log.
#pragma once

#include <v8.h>

#include <QString>

namespace halvorn {

// One line in the log.
void LogConversion(const QString& message);

// The isolate of the calling thread. A conversion needs the runtime's: off
// the main thread, or before the runtime started, there is none, and the
// engine would crash somewhere inside; this logs "<function>: no runtime on
// this thread…" and aborts instead.
v8::Isolate* RequireIsolate(const char* function);

}  // namespace halvorn
