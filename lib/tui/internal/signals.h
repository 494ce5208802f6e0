// SignalPipe turns signals into bytes on a pipe, so a poll loop can wait
// for keys, messages and signals at once. One SignalPipe may exist at a
// time; the previous handlers come back when it is destroyed.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "lib/base/result.h"

namespace orvik::tui::internal {

class SignalPipe {
 public:
  static base::Result<std::unique_ptr<SignalPipe>> Install(std::initializer_list<int> signals);
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // fd becomes readable when a signal arrived.
  int fd() const { return read_fd_; }
  // Drain returns the signals that arrived since the last call, in order.
  std::vector<int> Drain();

 private:
  SignalPipe() = default;
  int read_fd_ = -1;
  int write_fd_ = -1;
  struct Saved {
    int sig;
    struct sigaction action;
  };
  std::vector<Saved> saved_;
};

}  // namespace orvik::tui::internal
