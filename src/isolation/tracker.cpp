/*
 * Remembers, per session, the string values seen in tool responses and later reports where
 * candidate strings reuse them. Record and RecordValues store values under an exclusive lock:
 * whole values in an ordered index, long values also as hashed fixed-size windows, and a bounded
 * chain of steps. TaintedValues, IsTainted and Chain read through readerLocked, which refreshes
 * the session's last access, so they also take the exclusive lock. Sessions end by TTL, or by
 * least-recent eviction at the session cap. A background thread started in the constructor sweeps
 * expired sessions; Close stops it and the destructor joins it.
 */
#include "src/isolation/tracker.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/jsonscan/jsonscan.h"

namespace orvik::isolation {

const base::Error kErrInvalidJSON = base::Sentinel("isolation: invalid JSON");

Tracker::Tracker(std::vector<TrackerOption> options) {
  // Options run before the thread starts, so cleanupLoop sees the final cleanupInterval.
  for (auto& o : options) o(settings_);
  cleanup_ = std::thread([this] { cleanupLoop(); });
}

Tracker::~Tracker() {
  Close();
  if (cleanup_.joinable()) cleanup_.join();
}

std::shared_ptr<Tracker> NewTracker(std::vector<TrackerOption> options) {
  return std::make_shared<Tracker>(std::move(options));
}

base::Time Tracker::Now() const { return settings_.now ? settings_.now() : base::Now(); }

void Tracker::Close() {
  // call_once means repeated Close calls, including the destructor's, set the flag and notify only
  // once.
  std::call_once(close_once_, [this] {
    {
      std::lock_guard<std::mutex> lock(stop_mu_);
      stopped_ = true;
    }
    stop_cv_.notify_all();
  });
}

void Tracker::cleanupLoop() {
  std::unique_lock<std::mutex> lock(stop_mu_);
  for (;;) {
    // wait_for returns true only once stopped_ is set, so a Close during the wait ends the loop at
    // once rather than after a full interval.
    if (stop_cv_.wait_for(lock, settings_.cleanupInterval, [this] { return stopped_; })) return;
    // stop_mu_ is released during the sweep, so Close is not blocked while CleanupNow waits for or
    // holds mu_.
    lock.unlock();
    CleanupNow();
    lock.lock();
  }
}

void Tracker::CleanupNow() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  base::Time now = Now();
  size_t evicted = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (sessionExpiredLocked(it->second, now)) {
      it = sessions_.erase(it);
      ++evicted;
    } else {
      ++it;
    }
  }
  if (evicted > 0) {
    log::Default().Debug("isolation tracker: TTL evicted idle sessions",
                         {{"evicted", evicted}, {"remaining", sessions_.size()}});
  }
}

void Tracker::SetTTL(std::chrono::nanoseconds ttl) {
  // A zero or negative TTL is ignored, so expiry cannot be switched off through this call.
  if (ttl.count() <= 0) return;
  {
    // Checking under the shared lock first skips the exclusive lock when the value is unchanged.
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (settings_.ttl == ttl) return;
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  settings_.ttl = ttl;
}

std::chrono::nanoseconds Tracker::TTL() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return settings_.ttl;
}

bool Tracker::sessionExpiredLocked(const sessionEntry& e, base::Time now) const {
  // A session whose lastAccess is still the zero time never expires. Otherwise it expires once
  // idle longer than the TTL; for example, with a 30-minute TTL, a last access 31 minutes ago is
  // expired.
  return settings_.ttl.count() > 0 && e.lastAccess != base::kZeroTime && e.lastAccess < now - settings_.ttl;
}

void Tracker::evictLRULocked() {
  auto victim = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    // This is a linear scan; on equal times the first entry iterated stays the victim.
    if (victim == sessions_.end() || it->second.lastAccess < victim->second.lastAccess) victim = it;
  }
  if (victim == sessions_.end()) return;
  // The key is copied before the erase, so it can still be logged afterwards.
  std::string key = victim->first;
  sessions_.erase(victim);
  log::Default().Debug("isolation tracker: LRU evicted session at maxSessions cap",
                       {{"session_id", key}, {"max_sessions", settings_.maxSessions}});
}

Tracker::sessionEntry& Tracker::ensureSessionLocked(const std::string& session, base::Time now) {
  auto it = sessions_.find(session);
  if (it != sessions_.end()) {
    // An expired entry is dropped and replaced by a fresh one, so its old values are never
    // revived.
    if (!sessionExpiredLocked(it->second, now)) return it->second;
    sessions_.erase(it);
  }
  // At the cap, one least-recently-used session is evicted before the new one is added.
  if (sessions_.size() >= settings_.maxSessions) evictLRULocked();
  return sessions_[session];
}

Tracker::sessionEntry* Tracker::readerLocked(const std::string& session, base::Time now) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return nullptr;
  if (sessionExpiredLocked(it->second, now)) {
    sessions_.erase(it);
    return nullptr;
  }
  // Reads count as activity, which is why every caller holds mu_ exclusively.
  it->second.lastAccess = now;
  return &it->second;
}

namespace {

constexpr uint64_t kHashBase = 0x100000001B3ull;

// Polynomial hash of s[pos, pos+n), the form RollingWindows updates.
uint64_t WindowHash(std::string_view s, size_t pos, size_t n) {
  uint64_t h = 0;
  for (size_t k = 0; k < n; ++k) h = h * kHashBase + static_cast<unsigned char>(s[pos + k]) + 1;
  return h;
}

// Gives B^n with wrapping 64-bit arithmetic. windowHitsLocked uses B^(w-1) to remove the term of
// the byte that leaves the window.
uint64_t PowBase(size_t n) {
  uint64_t p = 1;
  for (size_t k = 0; k < n; ++k) p *= kHashBase;
  return p;
}

}  // namespace

void Tracker::storeWindowsLocked(sessionEntry& e, const std::string& value, const ResponseRecord& source) {
  const size_t w = settings_.windowBytes;
  if (w == 0 || value.size() < w || settings_.maxWindowsPerSession == 0) return;
  size_t span = value.size() - w;
  // The stride grows so that one value yields at most maxWindowsPerValue windows. Example: a
  // 1000-byte value with w 32 has span 968. With maxWindowsPerValue 10 the stride is at least 97,
  // and windows start at 0, 97, ..., 873, ten in all.
  size_t stride = std::max(settings_.windowStride, span / std::max<size_t>(settings_.maxWindowsPerValue, 1) + 1);
  // Every window of this value points at this index in windowSources.
  uint32_t src = static_cast<uint32_t>(e.windowSources.size());
  e.windowSources.push_back(source);
  for (size_t pos = 0; pos <= span; pos += stride) {
    uint64_t h = WindowHash(value, pos, w);
    auto [it, inserted] = e.windows.insert_or_assign(h, src);
    // An existing hash is reassigned to the newest source but keeps its place in windowOrder, so
    // eviction goes by first insertion.
    if (inserted) e.windowOrder.push_back(h);
  }
  // The oldest windows are dropped first until the per-session cap holds.
  while (e.windowOrder.size() > settings_.maxWindowsPerSession) {
    e.windows.erase(e.windowOrder.front());
    e.windowOrder.pop_front();
  }
  // Sources no window refers to any more are kept (they are small) until
  // the list itself grows past the window cap; then it is rebuilt.
  if (e.windowSources.size() > settings_.maxWindowsPerSession) {
    std::vector<ResponseRecord> kept;
    std::unordered_map<uint32_t, uint32_t> remap;
    for (auto& [h, idx] : e.windows) {
      // Each surviving source index gets the next compact index the first time it is seen, and
      // every window is rewritten to that index.
      auto [it, fresh] = remap.emplace(idx, static_cast<uint32_t>(kept.size()));
      if (fresh) kept.push_back(e.windowSources[idx]);
      idx = it->second;
    }
    e.windowSources = std::move(kept);
  }
}

void Tracker::windowHitsLocked(const sessionEntry& e, const std::string& c, const std::string& exempt_server,
                               std::vector<TaintMatch>& out) const {
  const size_t w = settings_.windowBytes;
  // Nothing can match when no windows are stored or when the candidate is shorter than one window.
  if (e.windows.empty() || w == 0 || c.size() < w) return;
  const uint64_t top = PowBase(w - 1);
  uint64_t h = WindowHash(c, 0, w);
  // Runs of overlapping hits from one source become one copied span.
  size_t run_start = 0, run_end = 0;
  const ResponseRecord* run_src = nullptr;
  auto flush = [&] {
    // Both text fields receive the copied span of the candidate.
    if (run_src) out.push_back({c.substr(run_start, run_end - run_start), *run_src, c.substr(run_start, run_end - run_start)});
    run_src = nullptr;
  };
  for (size_t pos = 0;; ++pos) {
    auto it = e.windows.find(h);
    if (it != e.windows.end()) {
      const ResponseRecord& src = e.windowSources[it->second];
      // Windows from the exempt server are ignored entirely.
      if (exempt_server.empty() || src.Server != exempt_server) {
        // A hit extends the current run when it starts at or before the run's end and comes from
        // the same server and tool. With w 8, hits at 0 and 5 give one span [0, 13), while a later
        // hit at 14 starts a new span.
        if (run_src && pos <= run_end && run_src->Server == src.Server && run_src->Tool == src.Tool) {
          run_end = pos + w;
        } else {
          flush();
          run_src = &src;
          run_start = pos;
          run_end = pos + w;
        }
      }
    }
    // The last window starts at c.size() - w. Stopping here keeps c[pos + w] in range.
    if (pos + w >= c.size()) break;
    // Rolling update: subtract the leaving byte's term scaled by B^(w-1), multiply by B and add
    // the entering byte. The result equals WindowHash at pos + 1.
    h = (h - (static_cast<uint64_t>(static_cast<unsigned char>(c[pos])) + 1) * top) * kHashBase +
        static_cast<unsigned char>(c[pos + w]) + 1;
  }
  // The final run is emitted after the loop.
  flush();
}

void Tracker::storeValuesLocked(const std::string& session, const std::vector<std::string>& values,
                                const ResponseRecord& source, const ChainStep* step) {
  base::Time now = Now();
  sessionEntry& e = ensureSessionLocked(session, now);
  for (const auto& v : values) {
    // Values shorter than minValueBytes are neither indexed nor windowed.
    if (v.size() < settings_.minValueBytes) continue;
    // Values longer than windowBytes are windowed even when too long to index whole. A value
    // exactly windowBytes long is only indexed whole.
    if (v.size() > settings_.windowBytes) storeWindowsLocked(e, v, source);
    if (v.size() > settings_.maxValueBytes) continue;
    // Recording a value again updates its source but keeps its original place in order.
    auto [it, inserted] = e.index.insert_or_assign(v, source);
    if (inserted) e.order.push_back(v);
  }
  // The oldest whole values are dropped, in the order they were first stored.
  if (e.order.size() > settings_.maxValuesPerSession) {
    size_t drop = e.order.size() - settings_.maxValuesPerSession;
    for (size_t i = 0; i < drop; ++i) e.index.erase(e.order[i]);
    e.order.erase(e.order.begin(), e.order.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (step) {
    e.chain.push_back(*step);
    // Only the latest chainWindow steps are kept.
    if (e.chain.size() > settings_.chainWindow) {
      e.chain.erase(e.chain.begin(), e.chain.begin() + static_cast<std::ptrdiff_t>(e.chain.size() - settings_.chainWindow));
    }
  }
  e.lastAccess = now;
}

void Tracker::Record(const std::string& session, const std::vector<std::string>& values, const ChainStep& step) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  storeValuesLocked(session, values, {step.Server, step.Tool, step.Timestamp}, &step);
}

void Tracker::RecordValues(const std::string& session, const std::vector<std::string>& values,
                           const ResponseRecord& source) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  storeValuesLocked(session, values, source, nullptr);
}

std::vector<TaintMatch> Tracker::TaintedValues(const std::string& session, const std::vector<std::string>& candidates,
                                               const std::string& exempt_server) {
  std::vector<const std::string*> kept;
  for (const auto& c : candidates) {
    // Short candidates are dropped before taking the lock.
    if (c.size() >= settings_.minValueBytes) kept.push_back(&c);
  }
  std::vector<TaintMatch> out;
  if (kept.empty()) return out;
  // The lock is exclusive because readerLocked may erase the session or update lastAccess.
  std::unique_lock<std::shared_mutex> lock(mu_);
  sessionEntry* e = readerLocked(session, Now());
  if (!e) return out;
  std::vector<bool> whole_hit(kept.size(), false);
  for (const auto& value : e->order) {
    const ResponseRecord& src = e->index.at(value);
    if (!exempt_server.empty() && src.Server == exempt_server) continue;
    for (size_t k = 0; k < kept.size(); ++k) {
      const std::string* c = kept[k];
      // A candidate at least as long as the stored value must contain it; a shorter one must
      // appear inside it. When the lengths are equal, only identical text matches.
      bool wraps = c->size() >= value.size();
      bool hit = wraps ? c->find(value) != std::string::npos : value.find(*c) != std::string::npos;
      if (hit) {
        // Only the first matching candidate is reported for each stored value. The third field
        // holds the shorter of the two strings, which is the overlapping text.
        out.push_back({value, src, wraps ? value : *c});
        whole_hit[k] = true;
        break;
      }
    }
  }
  // Candidates that hold no whole value may still hold part of one.
  for (size_t k = 0; k < kept.size(); ++k) {
    // Only candidates that matched no whole value are scanned window by window.
    if (!whole_hit[k]) windowHitsLocked(*e, *kept[k], exempt_server, out);
  }
  return out;
}

std::optional<ResponseRecord> Tracker::IsTainted(const std::string& session, const std::string& value) {
  if (value.size() < settings_.minValueBytes) return std::nullopt;
  std::unique_lock<std::shared_mutex> lock(mu_);
  sessionEntry* e = readerLocked(session, Now());
  if (!e) return std::nullopt;
  // Only an exact whole-value match counts here; windows are not consulted.
  auto it = e->index.find(value);
  if (it == e->index.end()) return std::nullopt;
  return it->second;
}

std::vector<ChainStep> Tracker::Chain(const std::string& session) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  sessionEntry* e = readerLocked(session, Now());
  if (!e) return {};
  // The chain is returned as a copy, so callers can use it after the lock is released.
  return e->chain;
}

size_t Tracker::SessionCount() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  // The count includes expired sessions that have not yet been swept or touched.
  return sessions_.size();
}

// ---- Extraction ---------------------------------------------------------------

namespace {

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Covers the run U+2000..U+200A, on top of the code points listed above.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto r = base::DecodeRune(s, start);
    if (!IsUnicodeSpace(r.value)) break;
    start += r.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    auto r = base::DecodeRune(s, p);
    // If decoding from p does not end exactly at end, the tail is not one whole rune, and trimming
    // stops there.
    if (!IsUnicodeSpace(r.value) || p + r.size != end) break;
    end = p;
  }
  return s.substr(start, end - start);
}

}  // namespace

std::vector<std::string> dedup(std::vector<std::string> values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& v : values) {
    std::string t(TrimUnicodeSpace(v));
    // Duplicates are judged after trimming, so " a" and "a" count once. The first occurrence keeps
    // its place, and empty results are dropped.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<Extracted> ExtractRequestStringsFromJSON(std::string_view text) {
  auto r = jsonscan::CollectJSON(text, 262144);
  // Joining with kErrInvalidJSON lets callers match the sentinel while the scanner's message is
  // kept.
  if (!r) return base::Join({kErrInvalidJSON, r.error()});
  // The scanner's partial flag is passed through unchanged.
  return Extracted{dedup(std::move(r->strings)), r->partial};
}

base::Result<Extracted> ExtractResponseStringsFromJSON(std::string_view text) {
  // The response side collects only string values, using CollectJSONStringValues, with a far
  // larger limit than the request side.
  auto r = jsonscan::CollectJSONStringValues(text, 10485760);
  if (!r) return base::Join({kErrInvalidJSON, r.error()});
  return Extracted{dedup(std::move(r->strings)), r->partial};
}

}  // namespace orvik::isolation
