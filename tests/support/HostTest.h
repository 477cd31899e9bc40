// Tests that run inside one real Halvorn host process: main() starts the
// runtime and the combined loop, and the tests run from the first Qt event
// after the first pump (main.js of the test bundle has run by then). Every
// test body runs on the main thread with the main context entered and a
// handle scope open. The helpers below also serve Ostrelle's own test mains.
#pragma once

#include <v8.h>

#include <functional>

namespace halvorn::test {

// Serves the runtime and Qt in turns of the combined loop (NodeJS::runLoopUntil)
// until `done` answers true or `timeoutMs` passed. Returns whether `done`
// answered true.
bool SpinUntil(const std::function<bool()>& done, int timeoutMs = 10000);

// Serves the runtime and Qt in turns of the combined loop for `ms` milliseconds.
void SpinFor(int ms);

v8::Isolate* Isolate();
v8::Local<v8::Context> Context();

}  // namespace halvorn::test
