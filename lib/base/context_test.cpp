#include "lib/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvik::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(WithValue(parent, "k", std::string("v")));
  std::atomic<int> calls = 0;
  auto reg = child.OnDone([&] { calls++; });
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err().has_value());
  cancel();
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), kErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  ASSERT_NE(child.ValueAs<std::string>("k"), nullptr);
  EXPECT_EQ(*child.ValueAs<std::string>("k"), "v");
  EXPECT_EQ(child.Value("missing"), nullptr);
}

TEST(Context, DeadlineWakesWaiterAndCallback) {
  // Timed from before the context exists: its deadline is 50 ms after
  // that at the earliest, however long the set-up takes.
  auto start = Context::Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired = false;
  auto reg = ctx.OnDone([&] { fired = true; });
  ctx.Wait();
  EXPECT_GE(Context::Clock::now() - start, 50ms) << "woken before the deadline";
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
  // The timer thread runs the callback right after waking the waiter.
  for (int i = 0; i < 1000 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto st = Sleep(ctx, 10s);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrCanceled));
  EXPECT_TRUE(Sleep(Context::Background(), 1ms));
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  auto [ctx, cancel] = WithCancel(WithValue(Context::Background(), "k", 5));
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(detached.ValueAs<int>("k"), nullptr);
  EXPECT_FALSE(detached.WaitFor(1ms));
}

TEST(Context, CancelCauseAndUnregister) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  int calls = 0;
  {
    auto reg = ctx.OnDone([&] { calls++; });
  }
  cancel(New("agent disconnected"));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ctx.Err()->message(), "agent disconnected");
  // A callback registered after the end runs at once.
  auto reg = ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls, 1);
}

// Cancel runs the callbacks one by one: one whose Registration goes before
// its turn (here, let go by the callback ahead of it) never runs.
TEST(Context, ACallbackUnregisteredBeforeItsTurnNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Registration> second;
  bool second_ran = false;
  auto first = ctx.OnDone([&] { second.reset(); });
  second = ctx.OnDone([&] { second_ran = true; });
  cancel();
  EXPECT_FALSE(second_ran);
}

// A Registration let go while its callback runs on another thread waits
// for the callback to return, so the callback may use what the scope owns.
TEST(Context, LettingGoWaitsForACallbackRunningElsewhere) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, resetting{false}, reset_returned{false};
  std::atomic<bool> returned_while_running{false};
  auto reg = std::make_unique<Registration>(ctx.OnDone([&] {
    entered = true;
    while (!resetting) std::this_thread::yield();
    // Give a Reset that does not wait every chance to return meanwhile.
    const auto until = std::chrono::steady_clock::now() + 200ms;
    while (std::chrono::steady_clock::now() < until) {
      if (reset_returned) returned_while_running = true;
      std::this_thread::yield();
    }
  }));
  std::thread canceller([&, c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  resetting = true;
  reg.reset();
  reset_returned = true;
  canceller.join();
  EXPECT_FALSE(returned_while_running);
}

// A callback may let its own Registration go.
TEST(Context, ACallbackMayLetItsOwnRegistrationGo) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Registration> reg;
  int calls = 0;
  reg = ctx.OnDone([&] {
    ++calls;
    reg.reset();
  });
  cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvik::base
