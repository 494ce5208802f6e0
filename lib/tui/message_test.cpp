/*
 * Tests Msg's type-checked storage, the two callable forms a Cmd accepts, how Batch and Sequence
 * drop empty commands, and Tick's delay and cancellation. Commands run directly through
 * Cmd::operator() with a background context.
 */
#include "lib/tui/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orvik::tui {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int value;
};

TEST(Msg, HoldsAnyValue) {
  Msg empty;
  EXPECT_TRUE(empty.empty());
  Msg m = Answer{42};
  ASSERT_NE(m.As<Answer>(), nullptr);
  EXPECT_EQ(m.As<Answer>()->value, 42);
  EXPECT_EQ(m.As<QuitMsg>(), nullptr);
  EXPECT_TRUE(Msg(QuitMsg{}).Is<QuitMsg>());
}

TEST(Cmd, FromCallables) {
  Cmd none;
  EXPECT_FALSE(none);
  Cmd plain = [] { return Msg(Answer{1}); };
  // A background context is not done, so this yields 2; the -1 branch would show up only under a
  // cancelled context.
  Cmd with_ctx = [](const base::Context& ctx) { return Msg(Answer{ctx.Done() ? -1 : 2}); };
  ASSERT_EQ(plain.kind(), Cmd::Kind::kFunc);
  EXPECT_EQ(plain(base::Context::Background()).As<Answer>()->value, 1);
  EXPECT_EQ(with_ctx(base::Context::Background()).As<Answer>()->value, 2);
  // Both callable constructors exclude Cmd itself, so copying picks the copy constructor and keeps
  // the kind kFunc.
  Cmd copy = plain;  // copies the command, does not wrap it
  EXPECT_EQ(copy.kind(), Cmd::Kind::kFunc);
  EXPECT_EQ(copy(base::Context::Background()).As<Answer>()->value, 1);
  EXPECT_EQ(Quit().kind(), Cmd::Kind::kQuit);
}

TEST(Cmd, BatchAndSequenceDropEmptyCommands) {
  Cmd a = [] { return Msg(Answer{1}); };
  EXPECT_FALSE(Batch({}));
  EXPECT_FALSE(Batch({Cmd(), Cmd()}));
  EXPECT_EQ(Batch({Cmd(), a}).kind(), Cmd::Kind::kFunc);  // a batch of one is that command
  // The empty Cmd is dropped, leaving the function and Quit as two children.
  Cmd both = Batch({a, Cmd(), Quit()});
  ASSERT_EQ(both.kind(), Cmd::Kind::kBatch);
  EXPECT_EQ(both.children().size(), 2u);
  Cmd seq = Sequence({a, a});
  ASSERT_EQ(seq.kind(), Cmd::Kind::kSequence);
  EXPECT_EQ(seq.children().size(), 2u);
}

TEST(Tick, DeliversAfterTheDelayOrNothingWhenCanceled) {
  Cmd tick = Tick(20ms, [](std::chrono::steady_clock::time_point) { return Msg(Answer{7}); });
  auto start = std::chrono::steady_clock::now();
  Msg m = tick(base::Context::Background());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  ASSERT_TRUE(m.Is<Answer>());

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled before the call, so the hour-long Tick returns the empty Msg instead
  // of firing.
  cancel();
  Cmd slow = Tick(1h, [](std::chrono::steady_clock::time_point) { return Msg(Answer{7}); });
  EXPECT_TRUE(slow(ctx).empty());
}

}  // namespace
}  // namespace orvik::tui
