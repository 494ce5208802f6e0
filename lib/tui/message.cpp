/*
 * Builds the command values a model returns. Quit only sets a kind. Batch and Sequence drop empty
 * commands and collapse to nothing or to their single child. Tick wraps a sleep that follows the
 * program's context before calling fn.
 */
#include "lib/tui/message.h"

namespace orvik::tui {

Cmd Quit() {
  Cmd c;
  c.kind_ = Cmd::Kind::kQuit;
  return c;
}

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (Cmd& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return std::move(kept[0]);
  Cmd c;
  c.kind_ = Cmd::Kind::kBatch;
  c.children_ = std::move(kept);
  return c;
}

Cmd Sequence(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (Cmd& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return {};
  if (kept.size() == 1) return std::move(kept[0]);
  Cmd c;
  c.kind_ = Cmd::Kind::kSequence;
  c.children_ = std::move(kept);
  return c;
}

Cmd Tick(std::chrono::nanoseconds d, std::function<Msg(std::chrono::steady_clock::time_point)> fn) {
  return [d, fn = std::move(fn)](const base::Context& ctx) -> Msg {
    // If the context is cancelled, the sleep ends early and the empty Msg delivers nothing.
    if (!base::Sleep(ctx, d)) return {};
    return fn(std::chrono::steady_clock::now());
  };
}

}  // namespace orvik::tui
