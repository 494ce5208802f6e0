/*
 * Holds a colour profile that is either fixed when built or detected lazily from a file
 * descriptor, plus a process-wide instance, deliberately never freed, that detects from standard
 * output.
 */
#include "lib/tui/renderer.h"

#include <unistd.h>

#include "lib/tui/terminal.h"

namespace orvik::tui {

Renderer::Renderer(ColorProfile profile) : profile_(static_cast<int>(profile)) {}

Renderer Renderer::Detecting(int fd) {
  Renderer r;
  r.detect_fd_ = fd;
  return r;
}

// An atomic cannot be copied, so the current profile is loaded into the new one.
Renderer::Renderer(Renderer&& other) noexcept
    : profile_(other.profile_.load()), detect_fd_(other.detect_fd_) {}

ColorProfile Renderer::profile() const {
  int p = profile_.load(std::memory_order_acquire);
  if (p != kUndetected) return static_cast<ColorProfile>(p);
  int detected = static_cast<int>(DetectColorProfile(detect_fd_));
  // A profile set meanwhile wins over the detection.
  if (profile_.compare_exchange_strong(p, detected, std::memory_order_acq_rel)) return static_cast<ColorProfile>(detected);
  // A failed exchange leaves the stored value in p, and that value is returned.
  return static_cast<ColorProfile>(p);
}

void Renderer::SetColorProfile(ColorProfile profile) {
  profile_.store(static_cast<int>(profile), std::memory_order_release);
}

Renderer& DefaultRenderer() {
  static Renderer* renderer = new Renderer(Renderer::Detecting(STDOUT_FILENO));  // never destroyed: styles may render during exit
  return *renderer;
}

}  // namespace orvik::tui
