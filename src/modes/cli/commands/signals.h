// Signal queues: a signal is delivered to every queue registered for it,
// each holding at most one pending signal (a further one is dropped while
// one waits). While any queue is registered for a signal, the signal no
// longer ends the process by itself.
//
//   auto q = SignalQueue::Notify({SIGINT, SIGTERM});
//   int sig = q->Wait(stop);   // 0 when stop ended first
//   q->Stop();                 // unregister
#pragma once

#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/base/context.h"

namespace orvik::cli::commands {

class SignalQueue : public std::enable_shared_from_this<SignalQueue> {
 public:
  static std::shared_ptr<SignalQueue> Notify(std::initializer_list<int> signals);
  ~SignalQueue();

  // Wait blocks until a signal is pending (and takes it) or ctx is done
  // (then 0).
  int Wait(const base::Context& ctx);
  // TryTake takes a pending signal without waiting.
  std::optional<int> TryTake();
  // Stop unregisters the queue; a pending signal stays readable.
  void Stop();

  // Deliver is how the dispatcher hands a signal over (tests call it too).
  void Deliver(int sig);

 private:
  SignalQueue() = default;
  std::vector<int> signals_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> pending_;
  bool stopped_ = false;
};

}  // namespace orvik::cli::commands
