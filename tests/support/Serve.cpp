// Waiting inside the combined loop while a test runs in it.
#include "HostTest.h"
#include "halvorn/NodeJS.h"

namespace halvorn::test {

v8::Isolate* Isolate() { return v8::Isolate::GetCurrent(); }
v8::Local<v8::Context> Context() { return Isolate()->GetCurrentContext(); }

bool SpinUntil(const std::function<bool()>& done, int timeoutMs) { return NodeJS::runLoopUntil(done, timeoutMs); }

void SpinFor(int ms) {
  NodeJS::runLoopUntil([] { return false; }, ms);
}

}  // namespace halvorn::test
