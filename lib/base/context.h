// Context: cancellation, deadlines and request-scoped values.
//
//   auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
//   if (auto st = base::Sleep(ctx, 100ms); !st) return st.error();  // woken by cancel
//   auto reg = ctx.OnDone([&] { curl_multi_wakeup(multi); });       // wake a poller
//   cancel();  // ctx.Err() is now kErrCanceled, and every child is done too
//
// A child is done when its parent is; values are looked up through the
// parent chain. WithoutCancel keeps the values but not the cancellation.
//
// Thread safety: a Context is a cheap handle; every method may be called from
// any thread. CancelFunc may be called many times, from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace orvik::base {

namespace internal {
struct ContextState;
}

// Registration unregisters an OnDone callback when destroyed (or on Reset):
// once that returns, the callback will not run, and one already running on
// another thread has returned. So a callback may use what the scope that
// holds its Registration owns, but must not take a lock held where the
// Registration is let go.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept;
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void Reset();

 private:
  friend class Context;
  Registration(std::weak_ptr<void> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Background is never cancelled and has no values.
  static Context Background();

  // Done reports whether the context was cancelled or its deadline passed.
  bool Done() const;
  // Err is kErrCanceled or kErrDeadlineExceeded (or the cause given to a
  // CancelFunc) once Done, nullopt before.
  std::optional<Error> Err() const;
  // Status is Ok() while not done, else Err().
  Status status() const;
  // Deadline is the earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Value returns the value stored under key by WithValue here or in an
  // ancestor, or nullptr.
  const std::any* Value(const std::string& key) const;
  template <class T>
  const T* ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Wait blocks until done. WaitFor/WaitUntil return true when done, false
  // on time-out.
  void Wait() const;
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(Clock::time_point t) const;

  // OnDone runs fn once when the context becomes done (on the cancelling
  // thread, or at once on this thread when already done). fn must not block.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, std::string, std::any);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

// CancelFunc ends a context made by WithCancel/WithTimeout/WithDeadline.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// WithCancelCause's function records the given error as Err().
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
Context WithValue(const Context& parent, std::string key, std::any value);
// WithoutCancel keeps parent's values but is never done.
Context WithoutCancel(const Context& parent);

// Sleep waits d or until ctx is done; it returns ctx's error in the latter
// case.
Status Sleep(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace orvik::base
