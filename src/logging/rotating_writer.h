// RotatingWriter: the file behind a structured logger. One file per stream
// and slot ("orvik.app.20261214T103500Z.log"), opened on the first write of
// a slot, with only the newest files of the stream kept.
//
//   auto w = logging::NewRotatingWriter(dir, "app", logging::kSlotInterval, 144);
//   if (!w) ...;
//   log::SetDefault(log::Logger(logging::NewContextHandler(log::NewJSONHandler(*w))));
//
// Files are private (0600 in a 0700 directory): log lines can carry
// payloads. Several processes may append to the same slot file; each line
// is one write, so lines interleave whole.
//
// Thread safety: one writer serves every thread; its lock is held for a
// whole write, rotation included. Warnings raised during a rotation go to
// the default logger only after the lock is released, so a default logger
// that writes through this writer never deadlocks on it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/log/log.h"

namespace orvik::logging {

class RotatingWriter : public log::Sink {
 public:
  ~RotatingWriter() override;

  // Write appends bytes to the current slot's file with one write call.
  // Errors: "write to closed RotatingWriter"; "rotating log file: opening
  // log file NAME: ..." when the slot's file cannot be opened (the next
  // write tries again).
  base::Status Write(std::string_view bytes) override;
  // Close closes the current file; later writes fail. A second Close
  // returns no error.
  base::Status Close();

  // SetNowFunc replaces the clock (tests).
  void SetNowFunc(base::NowFunc now);

  const std::string& dir() const { return dir_; }
  const std::string& stream() const { return stream_; }

 private:
  friend base::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string dir, std::string stream,
                                                                         base::Duration interval, int max_files);
  RotatingWriter() = default;
  struct Warning {
    std::string message;
    log::Attrs attrs;
  };
  base::Status Rotate(base::Time slot, std::vector<Warning>& warnings);
  void CleanUp(std::vector<Warning>& warnings);

  std::mutex mu_;
  std::string dir_;
  std::string stream_;
  base::Duration rotationInterval_{0};
  int maxFiles_ = 0;
  int fd_ = -1;
  base::Time currentSlot_ = base::kZeroTime;
  bool closed_ = false;
  base::NowFunc nowFunc_;
};

// NewRotatingWriter creates dir (and its parents) with mode 0700; failure
// gives "creating log directory: ...". No file is opened yet. max_files
// must be positive.
base::Result<std::shared_ptr<RotatingWriter>> NewRotatingWriter(std::string dir, std::string stream,
                                                                base::Duration interval, int max_files);

}  // namespace orvik::logging
