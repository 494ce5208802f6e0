/*
 * Tests the queues with real signals sent to this process and with direct Deliver calls: fan-out
 * to each registered queue, one-slot capacity, Stop, and Wait returning 0 on cancellation.
 */
#include "src/modes/cli/commands/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace orvik::cli::commands {
namespace {

TEST(SignalQueue, EveryQueueGetsTheSignalAndHoldsOne) {
  auto a = SignalQueue::Notify({SIGUSR1});
  auto b = SignalQueue::Notify({SIGUSR1, SIGUSR2});
  ::kill(::getpid(), SIGUSR1);
  // SIGUSR1 would end the process by default, and it survives only because Notify installed the
  // handler.
  EXPECT_EQ(a->Wait(base::Context::Background()), SIGUSR1);
  EXPECT_EQ(b->Wait(base::Context::Background()), SIGUSR1);
  ::kill(::getpid(), SIGUSR2);
  EXPECT_EQ(b->Wait(base::Context::Background()), SIGUSR2);
  EXPECT_FALSE(a->TryTake()) << "a is not registered for SIGUSR2";
  b->Deliver(SIGUSR1);
  b->Deliver(SIGUSR2);
  EXPECT_EQ(b->TryTake(), SIGUSR1) << "capacity 1: the second is dropped";
  EXPECT_FALSE(b->TryTake());
}

TEST(SignalQueue, StopUnregistersAndWaitEndsWithContext) {
  auto a = SignalQueue::Notify({SIGUSR1});
  auto keep = SignalQueue::Notify({SIGUSR1});  // keeps the process alive on SIGUSR1
  a->Stop();
  ::kill(::getpid(), SIGUSR1);
  EXPECT_EQ(keep->Wait(base::Context::Background()), SIGUSR1);
  // a was stopped before the kill, so only keep received the signal.
  EXPECT_FALSE(a->TryTake());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Whether the cancel lands before Wait or during it, Wait must see ctx done and return 0.
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_EQ(a->Wait(ctx), 0);
  t.join();
}

}  // namespace
}  // namespace orvik::cli::commands
