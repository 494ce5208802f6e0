// Shipper uploads the gateway's finished log files to the Hub, one
// five-minute slot at a time and in slot order, and remembers the last slot
// shipped in the store, so each completed slot goes up once, across
// restarts too.
//
//   auto s = logshipper::New(state_dir + "/logs", 60s, uploader, store, isTerminal);
//   std::jthread worker([&] { s->Run(ctx); });   // returns after ctx ends and a final pass
//
// Thread safety: one thread runs Run (and so every pass); the other methods
// are for that thread or for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "src/storage/storage.h"

namespace orvik::logshipper {

// kMaxCompressedBytes is the largest compressed file that is uploaded.
inline constexpr size_t kMaxCompressedBytes = 10'485'760;
// kFinalPassTimeout bounds the pass that runs after the context ends.
inline constexpr base::Duration kFinalPassTimeout = std::chrono::seconds(10);
// kDefaultShipInterval replaces an interval that is not positive.
inline constexpr base::Duration kDefaultShipInterval = std::chrono::seconds(60);

// FileInfo is one log file of a completed slot.
struct FileInfo {
  std::string Path;       // full path as found in the directory
  std::string Filename;   // base name
  std::string Stream;     // "app" or "service"
  std::string Timestamp;  // slot start, "20261214T103500Z"
};

// UploadFile is one file handed to the uploader: the base name plus ".gz"
// and the gzip-compressed bytes.
struct UploadFile {
  std::string Filename;
  std::string Body;
};

// Uploader sends all files of one call in one request; Ok means the Hub
// accepted them.
class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual base::Status UploadLogs(const base::Context& ctx, const std::vector<UploadFile>& files) = 0;
};

// CheckpointStore keeps the slot text of the last slot shipped ("" when
// nothing was ever shipped); the SQLite store implements it.
using CheckpointStore = storage::LogShipCheckpointStore;

using TerminalErrorTest = std::function<bool(const base::Error&)>;

// EligibleFiles lists the log files of known streams whose slot is newer
// than checkpoint and has ended by now, oldest slot first (within a slot,
// by stream). A slot at or after the current one is never eligible: its
// file may still be written, and a slot from another process's skewed clock
// must not move the checkpoint past slots that are yet to be shipped. A
// directory that is missing or unreadable gives no files and no error.
base::Result<std::vector<FileInfo>> EligibleFiles(const std::string& dir, const std::string& checkpoint);

// GzipFile compresses a whole file in memory ("opening file: ...",
// "gzip write: ...", "gzip close: ...").
base::Result<std::string> GzipFile(const std::string& path);

class Shipper {
 public:
  // Run ships at every tick of the interval (the first one interval after
  // the start) until ctx ends, then makes one final pass bounded by
  // kFinalPassTimeout on a fresh context.
  void Run(const base::Context& ctx);
  // ShipOnce makes one pass; problems are logged as warnings on the default
  // logger, never returned.
  void ShipOnce(const base::Context& ctx);

  bool disabled() const { return disabled_; }
  base::Duration interval() const { return shipInterval_; }

 private:
  friend std::shared_ptr<Shipper> New(std::string, base::Duration, std::shared_ptr<Uploader>,
                                      std::shared_ptr<CheckpointStore>, TerminalErrorTest);
  Shipper() = default;
  base::Status uploadBatch(const base::Context& ctx, const std::vector<FileInfo>& files);
  void handleUploadErr(const base::Context& ctx, const base::Error& err, const std::string& slot);

  std::string logDir_;
  base::Duration shipInterval_{0};
  std::shared_ptr<Uploader> uploader_;
  std::shared_ptr<CheckpointStore> checkpointStore_;
  TerminalErrorTest isTerminalErr_;
  bool disabled_ = false;
};

// New builds a shipper; nothing runs yet. An interval that is not positive
// is replaced by kDefaultShipInterval; a missing terminal-error test treats
// every error as retryable.
std::shared_ptr<Shipper> New(std::string log_dir, base::Duration ship_interval, std::shared_ptr<Uploader> uploader,
                             std::shared_ptr<CheckpointStore> checkpoint_store, TerminalErrorTest is_terminal_err);

// timeNow is the clock that judges which slots have ended (tests replace
// it).
extern base::NowFunc timeNow;

}  // namespace orvik::logshipper
