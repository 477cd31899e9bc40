// The log of Halvorn applications: one line per message on standard error,
// headed by the local time, the program name and the process id, like the
// system logs desktop applications write to. There are no levels.
#pragma once

#include "halvorn/Export.h"

namespace halvorn {

// printf-style. Safe to call from any thread; a line is written whole.
HALVORN_EXPORT void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace halvorn
