// Aggregate statistics and the request time series.
#include <algorithm>

#include "lib/log/log.h"
#include "src/dashboard/internal.h"

namespace orvik::dashboard {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Sent with a 400 when the 'bucket' query value fails to parse, or parses to zero or a negative
// duration such as "0s" or "-5m".
constexpr const char* kBucketMessage = "invalid 'bucket' parameter: must be a positive duration (e.g., 1h, 5m)";

// StatsFilters reads the filters both routes share, in their order.
base::Result<storage::TraceQueryOpts> StatsFilters(const http::ServerRequest& req, bool totals_param) {
  // The access check runs before any parameter is parsed. A restricted caller with an empty
  // workspace list therefore gets 403, even when its 'since' or 'until' is malformed.
  WorkspaceAccess access = GetWorkspaceAccess(req, "workspace:view_traces");
  if (access.restricted && access.workspaces.empty()) return newStatusError(403, "access denied");
  storage::TraceQueryOpts o;
  http::Values q = req.Query();
  o.GatewayID = getGatewayID(req);
  // 'since' goes through parseSince, and its error text follows the fixed prefix. The export tests
  // expect "yesterday" to fail with that prefix.
  if (std::string since = q.Get("since"); !since.empty()) {
    auto t = parseSince(since);
    if (!t) return newStatusError(400, "invalid 'since' parameter: " + t.error().message());
    o.Since = *t;
  }
  // Unlike 'since', 'until' accepts only an absolute RFC3339 time, with no relative form.
  if (std::string until = q.Get("until"); !until.empty()) {
    auto t = base::ParseRFC3339(until);
    if (!t) return newStatusError(400, "invalid 'until' parameter: must be RFC3339 format");
    o.Until = *t;
  }
  // Only handleStats passes true. The time series leaves TotalsOnly at its default, so a
  // 'totals_only' query value has no effect there.
  if (totals_param) o.TotalsOnly = q.Get("totals_only") == "true";
  std::string ws = getWorkspaceID(req);
  // An explicit workspace is checked against a restricted caller's list and refused with 403 when
  // absent. With no explicit workspace, a restricted caller is scoped to its whole list and an
  // unrestricted caller gets no workspace filter.
  if (!ws.empty()) {
    if (access.restricted &&
        std::find(access.workspaces.begin(), access.workspaces.end(), ws) == access.workspaces.end()) {
      return newStatusError(403, "access denied to workspace");
    }
    o.WorkspaceID = ws;
  } else if (access.restricted) {
    o.WorkspaceIDs = access.workspaces;
  }
  return o;
}

// Nanoseconds to milliseconds: 2,500,000 ns gives 2.5.
double Millis(double ns) { return ns / 1000000.0; }

}  // namespace

// Picks the default bucket width from the queried span. With no 'since' the answer is always 1h,
// and a missing 'until' counts as now. Example: a span of 6h is over 3h but within 48h, so the
// width is 1h; a span of 20 days is over 336h, so it is 24h.
base::Duration chooseBucket(base::Time since, base::Time until, base::Time now) {
  if (base::IsZero(since)) return hours(1);
  if (base::IsZero(until)) until = now;
  base::Duration span = until - since;
  if (span <= hours(3)) return minutes(5);
  if (span <= hours(48)) return hours(1);
  if (span <= hours(336)) return hours(6);
  return hours(24);
}

// Every failure is written to the response as an HTTP error, and the method still returns Ok.
base::Status Server::handleStats(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!store_) {
    writeError(req, w, 503, "storage not configured");
    return base::Ok();
  }
  auto opts = StatsFilters(req, true);
  if (!opts) {
    writeStatusError(req, w, opts.error());
    return base::Ok();
  }
  // Only the log carries the store's error; the client sees a fixed message with 500.
  auto s = store_->QueryTraceStats(req.ctx, *opts);
  if (!s) {
    log::Error("failed to query trace stats", {{"error", s.error()}});
    writeError(req, w, 500, "failed to query trace stats");
    return base::Ok();
  }
  json::Object by_type, by_server;
  // Both breakdown maps become JSON objects keyed by request type and by connector name.
  for (const auto& [k, v] : s->RequestsByType) by_type.Set(k, v);
  for (const auto& [k, v] : s->RequestsByServer) by_server.Set(k, v);
  json::Object o;
  o.Set("total_requests", s->TotalRequests);
  o.Set("success_count", s->SuccessCount);
  o.Set("error_count", s->ErrorCount);
  // The store reports durations in nanoseconds, and the response reports them in milliseconds.
  o.Set("avg_duration_ms", Millis(s->AvgDurationNs));
  o.Set("p50_duration_ms", Millis(s->P50DurationNs));
  o.Set("p95_duration_ms", Millis(s->P95DurationNs));
  o.Set("requests_by_type", std::move(by_type));
  o.Set("requests_by_server", std::move(by_server));
  writeJSON(req, w, 200, o);
  return base::Ok();
}

base::Status Server::handleStatsTimeSeries(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!store_) {
    writeError(req, w, 503, "storage not configured");
    return base::Ok();
  }
  auto opts = StatsFilters(req, false);
  if (!opts) {
    writeStatusError(req, w, opts.error());
    return base::Ok();
  }
  // Read once, so chooseBucket and the span clamp below measure an open 'until' against the same
  // instant.
  const base::Time now = base::Now();
  base::Duration bucket = chooseBucket(opts->Since, opts->Until, now);
  // A caller's bucket replaces the default one, but it still passes through the clamps that
  // follow.
  if (std::string b = req.Query().Get("bucket"); !b.empty()) {
    auto d = base::ParseDuration(b);
    if (!d || d->count() <= 0) {
      writeError(req, w, 400, kBucketMessage);
      return base::Ok();
    }
    bucket = *d;
  }
  // With a known start, the bucket is at least a thousandth of the span, which caps the series
  // near 1000 buckets. Example: for 720h (2,592,000s), the floor is 2592s, so a requested 5m is
  // raised to 2592s.
  if (!base::IsZero(opts->Since)) {
    base::Time until = base::IsZero(opts->Until) ? now : opts->Until;
    base::Duration span = until - opts->Since;
    bucket = std::max(bucket, base::Duration(span.count() / 1000));
  } else {
    // With no start the span is unknown, so the bucket is at least 1h here and any excess is
    // coarsened after the query.
    bucket = std::max<base::Duration>(bucket, hours(1));
  }
  // The 1s floor also keeps bucket.count() positive for the division in the coarsening step.
  bucket = std::max<base::Duration>(bucket, seconds(1));

  auto buckets = store_->QueryTraceTimeSeries(req.ctx, *opts, bucket);
  if (!buckets) {
    log::Error("failed to query trace time series", {{"error", buckets.error()}});
    writeError(req, w, 500, "failed to query trace time series");
    return base::Ok();
  }
  std::vector<storage::TraceTimeBucket> out = std::move(*buckets);
  // An unbounded range is coarsened to about a thousand buckets, on a grid
  // anchored at the first bucket.
  if (base::IsZero(opts->Since) && out.size() > 1) {
    // k is the number of whole bucket steps from the first to the last returned bucket, so k + 1
    // slots cover them. The factor (k + 1000) / 1000 equals ceil((k + 1) / 1000). Example: a 1h
    // bucket with 1500h between the ends gives k = 1500 and factor 2, so the bucket becomes 2h.
    int64_t k = (out.back().Timestamp - out.front().Timestamp).count() / bucket.count();
    if (k + 1 > 1000) {
      bucket *= (k + 1000) / 1000;
      // The coarse grid works in whole Unix seconds, starting at the first returned bucket.
      const int64_t s = std::chrono::duration_cast<seconds>(bucket).count();
      const int64_t first = std::chrono::duration_cast<seconds>(out.front().Timestamp.time_since_epoch()).count();
      std::vector<storage::TraceTimeBucket> coarse;
      coarse.reserve(1000);
      for (const auto& b : out) {
        int64_t t = std::chrono::duration_cast<seconds>(b.Timestamp.time_since_epoch()).count();
        // Snaps each timestamp down to its slot on that grid. Example: s = 7200, first = 0, t =
        // 10800 gives start 7200.
        int64_t start = first + s * ((t - first) / s);
        base::Time start_time = base::FromUnix(start);
        // Each entry is compared only with the last coarse entry, so entries of one slot merge
        // when they come one after another.
        if (!coarse.empty() && coarse.back().Timestamp == start_time) {
          coarse.back().Count += b.Count;
          coarse.back().ErrorCount += b.ErrorCount;
        } else {
          coarse.push_back({start_time, b.Count, b.ErrorCount});
        }
      }
      out = std::move(coarse);
    }
  }
  json::Array list;
  for (const auto& b : out) {
    json::Object o;
    o.Set("ts", base::FormatRFC3339(b.Timestamp));
    o.Set("count", b.Count);
    o.Set("error_count", b.ErrorCount);
    list.push_back(std::move(o));
  }
  json::Object o;
  o.Set("buckets", std::move(list));
  // Reports the bucket actually used, after the clamps and any coarsening. It divides the tick
  // count by 1e9 and truncates to whole seconds.
  o.Set("bucket_seconds", static_cast<int64_t>(bucket.count() / 1000000000LL));
  writeJSON(req, w, 200, o);
  return base::Ok();
}

}  // namespace orvik::dashboard
