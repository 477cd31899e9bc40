// Halvorn's interface (the facade NodeJS, compiled scripts, function objects)
// is for the main thread, the one that runs the runtime and the application
// object's events: off it, the engine has no current isolate and the calls
// would crash somewhere inside V8. Its entries check first and end the
// process with a message that says what was wrong.
#pragma once

namespace halvorn::platform {

// Whether the caller runs on the thread of the application object; true
// while there is none (nothing to run on yet, and nothing to compare with).
bool OnMainThread();

// Logs "<function>: called from a thread other than the main thread…" and
// aborts, unless OnMainThread().
void RequireMainThread(const char* function);

}  // namespace halvorn::platform
