/*
 * Checks that a spinner advances only on ticks of its own latest chain, wraps around its frames
 * and renders in its bound style.
 */
#include "lib/tui/spinner.h"

#include <gtest/gtest.h>

#include "lib/tui/key.h"
#include "lib/tui/renderer.h"

namespace orvik::tui {
namespace {

TEST(Spinner, AdvancesOnItsOwnTicks) {
  // No-colour profile, so View is the bare frame.
  const Renderer plain(ColorProfile::kNoColor);
  Spinner s = Spinner::Dot().WithStyle(Style().BindTo(plain));
  Spinner other = Spinner::Dot();
  ASSERT_NE(s.id(), other.id());
  EXPECT_EQ(s.interval(), std::chrono::milliseconds(100));
  EXPECT_EQ(s.View(), "⣾ ");

  // Calling the command yields the tick message it would send to the program.
  Msg tick = s.Tick()(base::Context::Background());
  ASSERT_TRUE(tick.Is<SpinnerTickMsg>());

  EXPECT_FALSE(s.Update(other.Tick()(base::Context::Background())));  // not ours
  EXPECT_FALSE(s.Update(KeyMsg{}));
  EXPECT_EQ(s.frame(), 0u);

  Cmd next = s.Update(tick);
  EXPECT_TRUE(next);
  EXPECT_EQ(s.View(), "⣽ ");
  // The same tick again belongs to the finished chain and is dropped.
  EXPECT_FALSE(s.Update(tick));
  EXPECT_EQ(s.frame(), 1u);

  const std::vector<std::string> want = {"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
  EXPECT_EQ(s.frames(), want);
  // i runs from 2 to 8, so the last step wraps frame 7 back to frame 0, "⣾ ".
  for (size_t i = 2; i <= want.size(); ++i) {
    Msg m = next(base::Context::Background());
    next = s.Update(m);
    EXPECT_EQ(s.View(), want[i % want.size()]);
  }
}

TEST(Spinner, ViewTakesItsStyle) {
  const Renderer truecolor(ColorProfile::kTrueColor);
  Spinner s = Spinner::Dot().WithStyle(Style().Foreground("#ED6C9D").BindTo(truecolor));
  EXPECT_EQ(s.View(), "\x1b[38;2;237;108;157m⣾ \x1b[0m");
}

}  // namespace
}  // namespace orvik::tui
