// Per-session memory for content-flow isolation: the string values that
// connectors returned, each with the connector and tool that produced it,
// and the chain of the session's recent successful data-bearing calls.
// Everything lives in this process's memory, bounded in size and expired
// after idle time; nothing is written to disk or shared between processes.
//
//   isolation::Tracker t;
//   t.Record("session", values, {.Server = "fs", .Tool = "read", .Timestamp = now, .Success = true});
//   auto hits = t.TaintedValues("session", candidates, "mail");
//
// Thread safety: every operation takes the tracker's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/time.h"

namespace orvik::isolation {

struct ResponseRecord {
  std::string Server;
  std::string Tool;
  base::Time Timestamp = base::kZeroTime;
};

struct ChainStep {
  std::string Server;
  std::string Tool;
  base::Time Timestamp = base::kZeroTime;
  bool Success = false;
};

struct TaintMatch {
  std::string Value;  // the stored value; for a fingerprint hit, the copied span
  ResponseRecord Source;
  // Found is the text as it stands in the candidate: the whole stored value
  // when the candidate wraps it, the candidate when the value holds it, the
  // copied span for a fingerprint hit. Redaction replaces exactly this.
  std::string Found;
};

struct TrackerSettings {
  size_t maxValuesPerSession = 2000;
  size_t maxValueBytes = 16384;
  size_t minValueBytes = 12;
  size_t chainWindow = 50;
  size_t maxSessions = 10000;
  // Fingerprints of stored values: hashes of windowBytes-long windows taken
  // every windowStride bytes (more sparsely for values that would exceed
  // maxWindowsPerValue), so that a copy of part of a value, or of a value
  // too long to keep whole, is still recognised: any copied run of
  // windowBytes + stride - 1 bytes holds a whole window.
  size_t windowBytes = 32;
  size_t windowStride = 16;
  size_t maxWindowsPerValue = 4096;
  size_t maxWindowsPerSession = 16384;
  std::chrono::nanoseconds ttl = std::chrono::seconds(300);
  std::chrono::nanoseconds cleanupInterval = std::chrono::seconds(60);
  base::NowFunc now;  // null: the system clock
};

using TrackerOption = std::function<void(TrackerSettings&)>;

class Tracker {
 public:
  // The tracker starts its cleanup task at once.
  explicit Tracker(std::vector<TrackerOption> options = {});
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // SetTTL changes the idle lifetime of every session; 0 or less is ignored.
  void SetTTL(std::chrono::nanoseconds ttl);
  std::chrono::nanoseconds TTL() const;

  void Record(const std::string& session, const std::vector<std::string>& values, const ChainStep& step);
  void RecordValues(const std::string& session, const std::vector<std::string>& values, const ResponseRecord& source);
  // TaintedValues: every stored value of the session (oldest first) not
  // produced by exempt_server that contains a candidate or is contained in
  // one; candidates and values shorter than the minimum are not compared.
  std::vector<TaintMatch> TaintedValues(const std::string& session, const std::vector<std::string>& candidates,
                                        const std::string& exempt_server);
  std::optional<ResponseRecord> IsTainted(const std::string& session, const std::string& value);
  std::vector<ChainStep> Chain(const std::string& session);
  // Close ends the cleanup task; the tracker stays usable.
  void Close();

  size_t SessionCount();
  // CleanupNow runs one cleanup pass (tests).
  void CleanupNow();

 private:
  struct sessionEntry {
    std::unordered_map<std::string, ResponseRecord> index;
    std::vector<std::string> order;  // first-stored order, oldest first
    // Window hash to the index of its source in windowSources; windowOrder
    // keeps insertion order for eviction.
    std::unordered_map<uint64_t, uint32_t> windows;
    std::deque<uint64_t> windowOrder;
    std::vector<ResponseRecord> windowSources;
    std::vector<ChainStep> chain;
    base::Time lastAccess = base::kZeroTime;
  };
  base::Time Now() const;
  void storeWindowsLocked(sessionEntry& e, const std::string& value, const ResponseRecord& source);
  void windowHitsLocked(const sessionEntry& e, const std::string& candidate, const std::string& exempt_server,
                        std::vector<TaintMatch>& out) const;
  void storeValuesLocked(const std::string& session, const std::vector<std::string>& values,
                         const ResponseRecord& source, const ChainStep* step);
  sessionEntry& ensureSessionLocked(const std::string& session, base::Time now);
  bool sessionExpiredLocked(const sessionEntry& e, base::Time now) const;
  sessionEntry* readerLocked(const std::string& session, base::Time now);
  void evictLRULocked();
  void cleanupLoop();

  TrackerSettings settings_;
  mutable std::shared_mutex mu_;
  std::map<std::string, sessionEntry> sessions_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::once_flag close_once_;
  std::thread cleanup_;
};

std::shared_ptr<Tracker> NewTracker(std::vector<TrackerOption> options = {});

// The sentinel of invalid JSON given to the extractors.
extern const base::Error kErrInvalidJSON;  // "isolation: invalid JSON"

struct Extracted {
  std::vector<std::string> values;
  bool partial = false;
};
// ExtractRequestStringsFromJSON: the trimmed, de-duplicated string values of
// decoded JSON within 256 KiB of string data. A failure joins
// kErrInvalidJSON with the cause.
base::Result<Extracted> ExtractRequestStringsFromJSON(std::string_view text);
// ExtractResponseStringsFromJSON: the same with the streaming scan and a
// 10 MiB budget.
base::Result<Extracted> ExtractResponseStringsFromJSON(std::string_view text);
// dedup trims Unicode white space, drops empty values and repeats.
std::vector<std::string> dedup(std::vector<std::string> values);

}  // namespace orvik::isolation
