// A one-line "working..." animation for commands that wait on the network.
//
//   {
//     components::ProgressSpinner spinner(STDERR_FILENO, " Asking the registries...");
//     auto answer = Ask();          // frames run on their own thread meanwhile
//   }                               // the line is cleared again
//
// It draws only when fd is a terminal: redirected output gets no frames.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace orvik::tui::components {

class ProgressSpinner {
 public:
  ProgressSpinner(int fd, std::string label);
  ~ProgressSpinner();
  ProgressSpinner(const ProgressSpinner&) = delete;
  ProgressSpinner& operator=(const ProgressSpinner&) = delete;

  // Active reports whether frames are being drawn.
  bool Active() const { return thread_.joinable(); }
  // Stop ends the animation and clears its line; later calls do nothing.
  void Stop();

 private:
  void Write(const std::string& s) const;

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::jthread thread_;
};

}  // namespace orvik::tui::components
