// The combined loop's entry: the runtime's loop hook of a Halvorn application.
#pragma once

#include <functional>

#include "../runtime/Runtime.h"

namespace halvorn::host {

// Captures the main context, loads the main user-interface file, finishes the
// launch, then serves node's event loop and Qt's as one until the runtime holds
// no reference or the application terminates. Handed to runtime::Start as its
// loop hook; main thread.
void NodeMain(runtime::LoopArguments& arguments);

// Turns of the combined loop, nested in the one NodeMain runs, until `done`
// answers true or `timeoutMs` passed. See NodeJS::runLoopUntil.
bool ServeUntil(const std::function<bool()>& done, int timeoutMs);

}  // namespace halvorn::host
