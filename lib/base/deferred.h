// Work a thread puts off until it has answered what it is serving. Waking
// another thread costs the waker a system call, and on a virtual machine an
// interrupt through the host; a wake-up issued just before a reply goes out
// delays that reply by as much. Whoever answers requests opens a
// DeferredWork scope around each one and runs it once the answer is out.
//
//   base::DeferredWork deferred;   // this thread's scope from here
//   ... handle the request; somewhere below: base::Defer(wake_writer) ...
//   write the reply;
//   deferred.Run();                // now the writer is woken
//
// Thread safety: a scope belongs to the thread that opened it; Defer adds
// to the calling thread's innermost scope.
#pragma once

#include <functional>
#include <vector>

namespace orvik::base {

class DeferredWork {
 public:
  // The new scope becomes the thread's innermost until it is destroyed.
  DeferredWork();
  // Runs what is still deferred and reinstates the enclosing scope.
  ~DeferredWork();
  DeferredWork(const DeferredWork&) = delete;
  DeferredWork& operator=(const DeferredWork&) = delete;

  // Run runs the work deferred so far, in the order it was deferred. Work
  // deferred while it runs joins the run.
  void Run();

 private:
  friend void Defer(std::function<void()> fn);
  DeferredWork* outer_;
  std::vector<std::function<void()>> work_;
};

// Defer runs fn when the calling thread's innermost scope is run or ends,
// or at once when the thread has no scope open. fn must not throw.
void Defer(std::function<void()> fn);

}  // namespace orvik::base
