/*
 * Tests when deferred work runs: at once when the thread has no scope, when the innermost scope
 * ends, or on Run in the order deferred, with work deferred during a run joining that run, and
 * only in the thread that opened the scope.
 */
#include "lib/base/deferred.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace orvik::base {
namespace {

TEST(DeferredWork, RunsWhenTheScopeRunsOrEndsAndAtOnceWithoutOne) {
  std::string log;
  Defer([&] { log += "no-scope "; });
  EXPECT_EQ(log, "no-scope ") << "without a scope the work runs at once";
  {
    DeferredWork outer;
    Defer([&] { log += "a "; });
    {
      DeferredWork inner;
      Defer([&] { log += "b "; });
      EXPECT_EQ(log, "no-scope ");
    }
    EXPECT_EQ(log, "no-scope b ") << "the inner scope ran its own work as it ended";
    Defer([&] {
      log += "c ";
      Defer([&] { log += "d "; });  // deferred while the run is under way
    });
    // Runs a, then c, then d, which c deferred during this run; b is not here because it already
    // ran when the inner scope ended.
    outer.Run();
    EXPECT_EQ(log, "no-scope b a c d ");
    Defer([&] { log += "e "; });
  }
  EXPECT_EQ(log, "no-scope b a c d e ");
  Defer([&] { log += "f"; });
  EXPECT_EQ(log, "no-scope b a c d e f") << "the thread has no scope left";
}

TEST(DeferredWork, AScopeBelongsToItsThread) {
  DeferredWork scope;
  bool ran = false;
  // The new thread never opened a scope, so its Defer runs the lambda at once, before join
  // returns.
  std::thread([&] { Defer([&] { ran = true; }); }).join();
  EXPECT_TRUE(ran) << "another thread has no scope of its own: its work runs at once";
}

}  // namespace
}  // namespace orvik::base
