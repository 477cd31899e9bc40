// The combined loop's entry: the runtime's loop hook of a Halvorn application.
#pragma once

#include "../runtime/Runtime.h"

namespace halvorn::host {

// Captures the main context, loads the main user-interface file, finishes the
// launch, then serves node's event loop and Qt's as one until the runtime holds
// no reference or the application terminates. Handed to runtime::Start as its
// loop hook; main thread.
void NodeMain(runtime::LoopArguments& arguments);

}  // namespace halvorn::host
