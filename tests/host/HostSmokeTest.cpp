// The host test harness itself: tests run inside the combined loop.
#include <gtest/gtest.h>

#include "halvorn/NodeJS.h"
#include "support/HostTest.h"

using namespace halvorn;

namespace {

TEST(HostHarness, RunsInsideTheCombinedLoopWithNoSourcesRegistered) {
  EXPECT_FALSE(v8::Isolate::GetCurrent()->GetCurrentContext().IsEmpty());
  EXPECT_EQ(NodeJS::registeredEvents(), 0);
}

}  // namespace
