// Always-on assertions for invariants and caller contracts. Unlike assert(),
// NDEBUG does not remove them. A failure reports the condition, the function,
// the source file and the line, then aborts the process.
#pragma once

#include "halvorn/Export.h"

namespace halvorn {
[[noreturn]] HALVORN_EXPORT void AssertionFailed(const char* condition, const char* function, const char* file, int line);
}

#define HALVORN_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::halvorn::AssertionFailed(#condition, __func__, __FILE__, __LINE__))
