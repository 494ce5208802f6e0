#include "lib/tui/spinner.h"

#include <atomic>

namespace orvik::tui {

namespace {
std::atomic<int> g_next_id{1};
}

Spinner Spinner::Dot() {
  return Spinner({"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, std::chrono::milliseconds(100));
}

Spinner::Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval)
    : frames_(std::move(frames)), interval_(interval), id_(g_next_id.fetch_add(1)) {
  if (frames_.empty()) frames_.push_back("");
}

Spinner Spinner::WithStyle(Style style) const {
  Spinner s = *this;
  s.style_ = style;
  return s;
}

Cmd Spinner::Tick() const {
  SpinnerTickMsg msg{id_, tag_};
  return tui::Tick(interval_, [msg](std::chrono::steady_clock::time_point) -> Msg { return msg; });
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* tick = msg.As<SpinnerTickMsg>();
  // A tick of an older chain (tag) is dropped, so extra Tick calls cannot
  // make the spinner run faster.
  if (!tick || tick->id != id_ || tick->tag != tag_) return {};
  frame_ = (frame_ + 1) % frames_.size();
  ++tag_;
  return Tick();
}

std::string Spinner::View() const { return style_.Render(frames_[frame_]); }

}  // namespace orvik::tui
