/*
 * Turns process signals into values that queues can wait on, using a self-pipe. The installed
 * handler only writes the signal number as one byte to a pipe. A single dispatcher thread reads
 * those bytes and hands each one to every live queue registered for it. The dispatcher holds
 * queues by weak pointer, so a queue dropped without Stop is skipped, then pruned by the next
 * Unregister for that signal. The first Notify lazily builds the dispatcher, its pipe and its
 * thread.
 */
#include "src/modes/cli/commands/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

namespace orvik::cli::commands {
namespace {

int pipe_fds[2] = {-1, -1};

void OnSignal(int sig) {
  // Signal numbers fit in one byte and are never 0, which the destructor uses as the stop byte.
  unsigned char b = static_cast<unsigned char>(sig);
  // The handler can interrupt code that is about to read errno, and write may change it.
  int saved = errno;
  ssize_t ignored = ::write(pipe_fds[1], &b, 1);
  (void)ignored;  // a full pipe only drops a duplicate signal
  errno = saved;
}

// Dispatcher owns the self-pipe and the thread that fans signals out.
class Dispatcher {
 public:
  static Dispatcher& Get() {
    static Dispatcher d;
    return d;
  }

  void Register(int sig, const std::shared_ptr<SignalQueue>& q) {
    std::lock_guard lock(mu_);
    auto& list = queues_[sig];
    list.push_back(q);
    if (!installed_[sig]) {
      struct sigaction sa {};
      sa.sa_handler = OnSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(sig, &sa, nullptr);
      installed_[sig] = true;
    }
  }

  void Unregister(int sig, const SignalQueue* q) {
    std::lock_guard lock(mu_);
    auto& list = queues_[sig];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [q](const std::weak_ptr<SignalQueue>& w) {
                                auto s = w.lock();
                                return !s || s.get() == q;
                              }),
               list.end());
    // The handler stays installed: a signal between two registrations must
    // not end the process while the gateway shuts down.
  }

  ~Dispatcher() {
    unsigned char stop = 0;
    ssize_t ignored = ::write(pipe_fds[1], &stop, 1);
    (void)ignored;
    if (thread_.joinable()) thread_.join();
  }

 private:
  Dispatcher() {
    // Only the write end is made non-blocking, so the handler never blocks on a full pipe while
    // Loop sleeps in read.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] { Loop(); });
  }

  void Loop() {
    while (true) {
      unsigned char b = 0;
      ssize_t n = ::read(pipe_fds[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      // EOF, a read error or the 0 byte written by the destructor ends the thread.
      if (n <= 0 || b == 0) return;
      // Targets are copied under mu_ and served after it is released, so Deliver, which takes each
      // queue's own lock, never runs while mu_ is held.
      std::vector<std::shared_ptr<SignalQueue>> targets;
      {
        std::lock_guard lock(mu_);
        for (auto& w : queues_[b]) {
          if (auto s = w.lock()) targets.push_back(s);
        }
      }
      for (auto& q : targets) q->Deliver(b);
    }
  }

  std::mutex mu_;
  std::map<int, std::vector<std::weak_ptr<SignalQueue>>> queues_;
  std::map<int, bool> installed_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<SignalQueue> SignalQueue::Notify(std::initializer_list<int> signals) {
  std::shared_ptr<SignalQueue> q(new SignalQueue());
  q->signals_.assign(signals.begin(), signals.end());
  for (int sig : signals) Dispatcher::Get().Register(sig, q);
  return q;
}

// By now the dispatcher's weak pointers to this queue have expired, so Unregister only prunes
// them.
SignalQueue::~SignalQueue() { Stop(); }

void SignalQueue::Deliver(int sig) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || pending_) return;
    pending_ = sig;
  }
  cv_.notify_all();
}

std::optional<int> SignalQueue::TryTake() {
  std::lock_guard lock(mu_);
  auto v = pending_;
  pending_.reset();
  return v;
}

int SignalQueue::Wait(const base::Context& ctx) {
  // The callback locks mu_ before notifying, so a cancel landing between the predicate check and
  // the sleep still wakes the waiter.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_.has_value() || ctx.Done(); });
  // If a signal is pending when ctx ends, the signal is returned rather than 0.
  if (!pending_) return 0;
  int sig = *pending_;
  pending_.reset();
  return sig;
}

void SignalQueue::Stop() {
  std::vector<int> sigs;
  {
    std::lock_guard lock(mu_);
    // A second Stop, such as the one from the destructor after an explicit Stop, does nothing.
    if (stopped_) return;
    stopped_ = true;
    sigs = signals_;
  }
  for (int sig : sigs) Dispatcher::Get().Unregister(sig, this);
}

}  // namespace orvik::cli::commands
