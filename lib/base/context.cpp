/*
 * Contexts are a chain of shared ContextState nodes. Each node points to its parent for value
 * lookup, and either owns a CancelState, shares its parent's, or has none. A CancelState holds the
 * done flag, the error, a deadline and the OnDone callbacks. WithCancel and WithDeadline register
 * a callback on the parent's CancelState that cancels the child, so cancellation flows down the
 * chain. One lazily started DeadlineTimer thread holds weak references and cancels each state at
 * its deadline, while Done, Err and WaitUntil also check the deadline themselves. Registration
 * erases its callback by id, or waits on `ran` while another thread runs it.
 */
#include "lib/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace orvik::base {
namespace internal {

// A cancellable context owns a CancelState. Contexts made by WithValue share
// their parent's CancelState; Background and WithoutCancel have none.
struct CancelState : std::enable_shared_from_this<CancelState> {
  // mu guards every field below, and cv wakes Wait and WaitUntil once done turns true.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  // Keyed by increasing id, so begin() is the oldest entry and Cancel runs callbacks in
  // registration order.
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because an id of 0 means "no callback" both in Registration and in running.
  uint64_t next_id = 1;
  // Copied from the parent at creation, and WithDeadline only ever lowers it.
  std::optional<Context::Clock::time_point> deadline;
  // Holds this state's callback on the parent's CancelState, so destroying this state unregisters
  // it from the parent.
  Registration parent_reg;
  // The callback being run (0: none), on which thread; ran: it has
  // returned. A Registration let go meanwhile waits for it, so a callback
  // never runs after its Registration is gone.
  uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable ran;

  // Only the first call takes effect; later calls return at once, so err keeps the first cause.
  void Cancel(const Error& e) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      err = e;
    }
    // Notified after the lock is released, so woken waiters do not block on mu.
    cv.notify_all();
    // One callback at a time leaves the map, so that a Registration let go
    // before its turn takes its callback out and it never runs.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (callbacks.empty()) return;
        auto it = callbacks.begin();
        running = it->first;
        runner = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      // Runs without mu held, so the callback may call Reset, OnDone or Cancel on this same state
      // without deadlocking.
      fn();
      fn = nullptr;  // what it holds goes too, before the wait ends
      {
        std::lock_guard<std::mutex> lock(mu);
        running = 0;
      }
      ran.notify_all();
    }
  }

  // Cancels lazily once the deadline has passed, so Done and Err report it even before the timer
  // thread fires.
  void CheckDeadline() {
    if (deadline && Context::Clock::now() >= *deadline) Cancel(kErrDeadlineExceeded);
  }
};

struct ContextState {
  std::shared_ptr<ContextState> parent;  // for values
  // WithValue nodes copy their parent's pointer here, and WithoutCancel leaves it null.
  std::shared_ptr<CancelState> cancel;   // null: never done
  bool has_value = false;
  std::string key;
  std::any value;
};

namespace {

// One thread fires every deadline, so a blocked waiter or an OnDone
// callback is woken at the deadline without polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Schedule(Context::Clock::time_point t, std::weak_ptr<CancelState> s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push(Entry{t, std::move(s)});
      // The thread is started on the first Schedule, under mu_, so at most one is ever created.
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    // Wakes the run loop so it re-reads the top, because the new entry may now be the earliest.
    cv_.notify_all();
  }

  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  struct Entry {
    Context::Clock::time_point t;
    std::weak_ptr<CancelState> s;
    // Together with std::greater this makes the priority queue a min-heap on time, so top() is the
    // earliest deadline.
    bool operator>(const Entry& o) const { return t > o.t; }
  };

  void Run(std::stop_token st) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, [&] { return st.stop_requested() || !queue_.empty(); });
        continue;
      }
      auto next = queue_.top().t;
      if (Context::Clock::now() < next) {
        // Wakes at next or on a notify from Schedule or the destructor, then loops to re-read
        // top() in case an earlier entry arrived.
        cv_.wait_until(lock, next);
        continue;
      }
      // An entry whose context has already been destroyed fails to lock and is simply dropped.
      auto s = queue_.top().s.lock();
      queue_.pop();
      if (s) {
        // Unlocked while Cancel runs callbacks, so a callback that schedules a deadline does not
        // deadlock on mu_.
        lock.unlock();
        s->Cancel(kErrDeadlineExceeded);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
  std::jthread thread_;
};

}  // namespace
}  // namespace internal

using internal::CancelState;
using internal::ContextState;

// The moved-from object keeps id 0, so its destructor's Reset does nothing.
Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Releases any callback this object held before it takes over o's.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Registration::~Registration() { Reset(); }

void Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = std::static_pointer_cast<CancelState>(state_.lock())) {
    std::unique_lock<std::mutex> lock(s->mu);
    // Run by another thread right now: wait for it to return (a callback
    // letting its own Registration go does not wait for itself).
    if (s->callbacks.erase(id_) == 0 && s->runner != std::this_thread::get_id()) {
      s->ran.wait(lock, [&] { return s->running != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  // A single shared node with null cancel and no value, so every Background context is the same
  // never-done root.
  static const std::shared_ptr<ContextState> bg = std::make_shared<ContextState>();
  return Context(bg);
}

bool Context::Done() const {
  auto& c = state_->cancel;
  if (!c) return false;
  c->CheckDeadline();
  std::lock_guard<std::mutex> lock(c->mu);
  return c->done;
}

std::optional<Error> Context::Err() const {
  auto& c = state_->cancel;
  if (!c) return std::nullopt;
  c->CheckDeadline();
  std::lock_guard<std::mutex> lock(c->mu);
  return c->err;
}

Status Context::status() const {
  if (auto e = Err()) return *e;
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  auto& c = state_->cancel;
  if (!c) return std::nullopt;
  return c->deadline;
}

const std::any* Context::Value(const std::string& key) const {
  // Walks from this node toward the root, so the nearest WithValue for a key shadows any ancestor
  // with the same key.
  for (const ContextState* s = state_.get(); s; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

void Context::Wait() const {
  auto& c = state_->cancel;
  if (!c) {
    // Never done: block for ever, as a receive on a nil channel would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    // The predicate is never true, so spurious wake-ups just wait again.
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> lock(c->mu);
  c->cv.wait(lock, [&] { return c->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

bool Context::WaitUntil(Clock::time_point t) const {
  auto& c = state_->cancel;
  if (!c) {
    std::this_thread::sleep_until(t);
    return false;
  }
  {
    std::unique_lock<std::mutex> lock(c->mu);
    auto until = t;
    // Waits no later than the context's own deadline, so a passed deadline is seen even if the
    // timer thread is late.
    if (c->deadline && *c->deadline < until) until = *c->deadline;
    c->cv.wait_until(lock, until, [&] { return c->done; });
    if (c->done) return true;
  }
  // After a timeout the deadline may have passed with no one cancelling yet; this records it
  // before answering.
  c->CheckDeadline();
  return Done();
}

Registration Context::OnDone(std::function<void()> fn) const {
  auto& c = state_->cancel;
  if (!c) return Registration();
  c->CheckDeadline();
  {
    std::lock_guard<std::mutex> lock(c->mu);
    if (!c->done) {
      uint64_t id = c->next_id++;
      c->callbacks.emplace(id, std::move(fn));
      // The Registration holds only a weak pointer, so it never keeps the CancelState alive.
      return Registration(std::static_pointer_cast<void>(c), id);
    }
  }
  // Already done: fn runs at once on the caller's thread, outside the lock, and the returned
  // Registration is empty.
  fn();
  return Registration();
}

namespace {

std::shared_ptr<CancelState> NewCancelChild(const Context& parent,
                                            const std::shared_ptr<CancelState>& parent_cancel) {
  auto c = std::make_shared<CancelState>();
  if (parent_cancel) {
    // The child starts with its parent's deadline; when that passes, the parent is cancelled and
    // cancels the child through the callback below.
    c->deadline = parent_cancel->deadline;
    std::weak_ptr<CancelState> weak = c;
    // The callback holds only weak pointers, so a parent never keeps its children alive.
    c->parent_reg = parent.OnDone([weak, pc = std::weak_ptr<CancelState>(parent_cancel)] {
      auto child = weak.lock();
      auto p = pc.lock();
      if (!child) return;
      std::optional<Error> e;
      if (p) {
        std::lock_guard<std::mutex> lock(p->mu);
        e = p->err;
      }
      // Copies the parent's error, so the child reports the same cause, such as a deadline or a
      // WithCancelCause error. It falls back to kErrCanceled when the parent is already gone.
      child->Cancel(e ? *e : kErrCanceled);
    });
  }
  return c;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  // With a Background parent, parent_cancel is null, so the child has no parent link and no
  // deadline.
  s->cancel = NewCancelChild(parent, parent.state_->cancel);
  std::weak_ptr<CancelState> weak = s->cancel;
  // The cancel function holds a weak pointer, so calling it after the context is gone does
  // nothing.
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->Cancel(kErrCanceled);
          }};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->cancel = NewCancelChild(parent, parent.state_->cancel);
  std::weak_ptr<CancelState> weak = s->cancel;
  return {Context(s), [weak](Error e) {
            if (auto c = weak.lock()) c->Cancel(e);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  s->cancel = NewCancelChild(parent, parent.state_->cancel);
  // Only an earlier deadline is stored and scheduled. With a parent at 5 s and a child asking for
  // 10 s, the child keeps 5 s and nothing is scheduled; the parent's cancellation reaches it
  // instead.
  if (!s->cancel->deadline || deadline < *s->cancel->deadline) {
    s->cancel->deadline = deadline;
    internal::DeadlineTimer::Get().Schedule(deadline, s->cancel);
  }
  std::weak_ptr<CancelState> weak = s->cancel;
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->Cancel(kErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  // Shares the parent's CancelState, so this context is done at the same moment, and OnDone
  // through it registers on the parent's map.
  s->cancel = parent.state_->cancel;
  s->has_value = true;
  s->key = std::move(key);
  s->value = std::move(value);
  return Context(s);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  // cancel stays null, so Done is false and Wait blocks for ever, while values are still reached
  // through parent.
  s->parent = parent.state_;
  return Context(s);
}

Status Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  // WaitFor returns true only when done, so Err holds a value here.
  if (ctx.WaitFor(d)) return *ctx.Err();
  return Ok();
}

}  // namespace orvik::base
