/*
 * Collapses identical dashboard requests. A key is built from the route pattern, the canonical
 * query, the caller's restricted workspace set and the requested workspace and gateway. A
 * short-TTL map replays recent 200 responses. On a miss, the first request for a key becomes
 * leader of a shared Flight: it runs the handler through runAndCapture on a detached 30 s context,
 * stores a 200 result, unregisters the flight and wakes the waiters. Every participant then
 * returns the same entry, error or exception. Hit, miss and collapsed counters are recorded only
 * when a meter was given and the counter was created.
 */
#include <algorithm>

#include "lib/base/crypto.h"
#include "lib/http/url.h"
#include "src/dashboard/internal.h"
#include "src/observability/metric.h"

namespace orvik::dashboard {

// Each name's values are sorted and every pair is re-escaped, so "b=2&a=1" and "a=1&b=2" both give
// "a=1&b=2", and a decoded value holding "&" stays one value.
std::string canonicalQuery(const http::Values& q) {
  std::string out;
  for (const auto& [name, values] : q.map()) {  // names in byte order
    std::vector<std::string> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& v : sorted) {
      // The separator goes only between pairs, so a query with no values yields an empty string
      // and the key reads "pattern?|ws=...".
      if (!out.empty()) out += "&";
      out += http::QueryEscape(name) + "=" + http::QueryEscape(v);
    }
  }
  return out;
}

// Three distinct forms keep "no restriction" ("nil"), "restricted to nothing" ("empty") and a real
// set apart. Sorting makes the order of the ids irrelevant.
std::string workspaceSetKey(const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return "nil";
  if (ids->empty()) return "empty";
  std::vector<std::string> sorted = *ids;
  std::sort(sorted.begin(), sorted.end());
  // Each id is escaped so that an id holding "," cannot pose as two.
  std::string out = "set:";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ",";
    out += http::QueryEscape(sorted[i]);
  }
  return out;
}

std::string collapseCacheKey(const http::ServerRequest& req, const std::string& permission) {
  WorkspaceAccess access = GetWorkspaceAccess(req, permission);
  std::optional<std::vector<std::string>> ws;
  // Unrestricted callers leave ws unset, so they all share the "ws=nil" part and can share
  // responses.
  if (access.restricted) ws = access.workspaces;
  std::string key = req.pattern + "?" + canonicalQuery(req.Query()) + "|ws=" + workspaceSetKey(ws) +
                    "|reqws=" + http::QueryEscape(getWorkspaceID(req)) + "|gw=" + http::QueryEscape(getGatewayID(req));
  // A key of exactly 256 bytes is kept as it is. At 257 bytes it becomes "h:" plus the
  // 64-character SHA-256 hex digest, 66 bytes in all.
  if (key.size() <= 256) return key;
  return "h:" + base::SHA256Hex(key);
}

struct responseCollapser::Metrics {
  // Each counter is optional, so a failed creation silences only that metric.
  std::optional<observability::Int64Counter> hits, misses, collapsed;
};

namespace {

// Tries name, description and unit first, then the bare name. If both fail it returns nullopt, and
// the matching record* call becomes a no-op.
std::optional<observability::Int64Counter> Counter(const observability::Meter& m, const std::string& name,
                                                   const std::string& description) {
  auto c = m.CreateInt64Counter(name, {.description = description, .unit = "{request}"});
  if (c) return *c;
  auto bare = m.CreateInt64Counter(name);
  if (bare) return *bare;
  return std::nullopt;
}

}  // namespace

responseCollapser::responseCollapser(std::chrono::nanoseconds ttl, size_t maxEntries,
                                     const observability::Meter* meter)
    : ttl_(ttl), maxEntries_(maxEntries) {
  // With a null meter, metrics_ stays null and all three record* methods do nothing.
  if (meter) {
    metrics_ = std::make_unique<Metrics>();
    metrics_->hits = Counter(*meter, "dashboard.collapse.cache_hits",
                             "Requests to a collapsed dashboard endpoint served from the short TTL cache");
    metrics_->misses = Counter(*meter, "dashboard.collapse.cache_misses",
                               "Requests to a collapsed dashboard endpoint that actually executed the handler and "
                               "queried storage");
    metrics_->collapsed = Counter(*meter, "dashboard.collapse.singleflight_collapsed",
                                  "Requests to a collapsed dashboard endpoint that joined an identical in-flight "
                                  "request instead of executing the handler");
  }
}

responseCollapser::~responseCollapser() = default;

void responseCollapser::recordHit(const base::Context& ctx, const std::string& path) {
  if (metrics_ && metrics_->hits) metrics_->hits->Add(ctx, 1, {{"path", path}});
}
void responseCollapser::recordMiss(const base::Context& ctx, const std::string& path) {
  if (metrics_ && metrics_->misses) metrics_->misses->Add(ctx, 1, {{"path", path}});
}
void responseCollapser::recordCollapsed(const base::Context& ctx, const std::string& path) {
  if (metrics_ && metrics_->collapsed) metrics_->collapsed->Add(ctx, 1, {{"path", path}});
}

// Returns a copy taken under mu_. An entry is served while now() <= expiresAt, so a read exactly
// at expiry still hits. An expired entry is erased when it is read.
std::optional<cachedResponse> responseCollapser::load(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (now() > it->second.expiresAt) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void responseCollapser::store(const std::string& key, cachedResponse entry) {
  std::lock_guard<std::mutex> lock(mu_);
  auto t = now();
  // Any expiresAt set by the caller is overwritten with now()+ttl_.
  entry.expiresAt = t + ttl_;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The sweep uses a strict "<", matching load: an entry whose expiry equals t survives.
    if (it->second.expiresAt < t) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  while (!entries_.empty() && entries_.size() >= maxEntries_) entries_.erase(entries_.begin());
  entries_[key] = std::move(entry);
}

size_t responseCollapser::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

// Runs the handler on a copy of the request whose context ignores the caller's cancellation.
// Output goes to a fresh writer, and only status, Content-Type and body are kept, so other handler
// headers are lost on replay. A failed Status becomes the result's error. A thrown exception
// propagates to the caller.
base::Result<cachedResponse> runAndCapture(const http::ServerRequest& req, const http::Handler& handler) {
  http::ServerRequest copy = req;
  // The shared run outlives a caller that leaves, but not by more than 30 s.
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(req.ctx), std::chrono::seconds(30));
  // This RAII guard calls the cancel function on every exit, including when the handler throws.
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};
  copy.ctx = ctx;
  http::ResponseWriter capture;
  base::Status st = handler(copy, capture);
  if (!st) return st.error();
  return cachedResponse{capture.Status(), capture.Header().Get("Content-Type"), capture.Body(), {}};
}

base::Status writeCollapsedResponse(http::ResponseWriter& w, const cachedResponse& entry) {
  // Headers already on w, such as ones set by earlier middleware, are kept. Content-Type is only
  // overwritten when one was captured.
  if (!entry.contentType.empty()) w.Header().Set("Content-Type", entry.contentType);
  w.WriteHeader(entry.status);
  w.Write(entry.body);
  return base::Ok();
}

http::Middleware responseCollapser::middleware(std::string permission) {
  // The returned lambdas capture this, so the collapser must outlive every handler built from it.
  return [this, permission](http::Handler next) -> http::Handler {
    return [this, permission, next](http::ServerRequest& req, http::ResponseWriter& w) -> base::Status {
      const std::string key = collapseCacheKey(req, permission);
      const std::string& path = req.pattern;
      // Fast path: a cached hit is served without touching group_mu_.
      if (auto e = load(key)) {
        recordHit(req.ctx, path);
        return writeCollapsedResponse(w, *e);
      }
      std::shared_ptr<Flight> f;
      bool leader = false;
      {
        // Find-or-insert runs under one lock, so exactly one request per key becomes leader.
        std::lock_guard<std::mutex> lock(group_mu_);
        auto it = group_.find(key);
        if (it != group_.end()) {
          f = it->second;
        } else {
          f = std::make_shared<Flight>();
          group_.emplace(key, f);
          leader = true;
        }
      }
      if (leader) {
        try {
          // The cache is checked again because a previous leader may have stored its result and
          // unregistered between the first load and registering this flight. Without this check
          // that request would run the handler twice.
          if (auto e = load(key)) {
            recordHit(req.ctx, path);
            f->entry = std::move(e);
          } else {
            recordMiss(req.ctx, path);
            auto r = runAndCapture(req, next);
            if (!r) {
              f->err = r.error();
            } else {
              // Only status 200 is stored. Other statuses reach this flight's waiters, but the
              // next request runs the handler again.
              if (r->status == 200) store(key, *r);
              f->entry = std::move(*r);
            }
          }
        } catch (...) {
          f->panic = std::current_exception();
        }
        {
          // The flight leaves group_ before done is set. Requests arriving after that start a new
          // flight or hit the cache.
          std::lock_guard<std::mutex> lock(group_mu_);
          group_.erase(key);
        }
        {
          // done is set under f->mu, so a waiter cannot check the predicate and then miss the
          // notify.
          std::lock_guard<std::mutex> lock(f->mu);
          f->done = true;
        }
        f->cv.notify_all();
      } else {
        // Waiters wait only on done, not on their own request context.
        std::unique_lock<std::mutex> lock(f->mu);
        f->cv.wait(lock, [&] { return f->done; });
        lock.unlock();
        recordCollapsed(req.ctx, path);
      }
      // The leader and every waiter take the same exit: rethrow, return the error, or write the
      // shared entry.
      if (f->panic) std::rethrow_exception(f->panic);
      if (f->err) return *f->err;
      // Reached only if the flight ended with no exception, no error and no entry.
      if (!f->entry) return base::Errorf("dashboard: unexpected response-collapse result type {}", "none");
      return writeCollapsedResponse(w, *f->entry);
    };
  };
}

}  // namespace orvik::dashboard
