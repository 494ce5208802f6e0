// The response collapser: keys, expiry, eviction and shared runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "src/dashboard/internal.h"
#include "src/observability/metric.h"

namespace orvik::dashboard {
namespace {

using namespace std::chrono_literals;

// Builds a GET whose pattern equals its path. The target gets "?query" only for a non-empty query.
// No workspace permissions are set, so keys from it carry "ws=nil".
http::ServerRequest Req(std::string pattern, std::string query) {
  http::ServerRequest r;
  r.method = "GET";
  r.pattern = r.path = std::move(pattern);
  r.raw_query = std::move(query);
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  return r;
}

TEST(CollapseKey, CanonicalQueryWorkspacesAndLength) {
  EXPECT_EQ(collapseCacheKey(Req("/api/stats", "b=2&a=1"), "workspace:view_traces"),
            "/api/stats?a=1&b=2|ws=nil|reqws=|gw=");
  // "x y" and "x+y" decode to the same value, and the repeated a values sort to 1 then 2, so both
  // requests share a key.
  EXPECT_EQ(collapseCacheKey(Req("/api/stats", "a=2&a=1&b=x y"), "p"), collapseCacheKey(Req("/api/stats", "b=x+y&a=1&a=2"), "p"));
  // Here the workspace and gateway_id parameters feed reqws and gw. Both are re-escaped, so "%26"
  // stays escaped.
  EXPECT_EQ(collapseCacheKey(Req("/api/stats", "workspace=w%26x&gateway_id=g"), "p"),
            "/api/stats?gateway_id=g&workspace=w%26x|ws=nil|reqws=w%26x|gw=g");

  // The permitted set is part of the key, and an id holding "," cannot pose
  // as two ids.
  auto restricted = [](WorkspacePermissions perms) {
    http::ServerRequest r = Req("/api/stats", "");
    r.values["workspace_permissions"] = std::move(perms);
    return collapseCacheKey(r, "workspace:view_traces");
  };
  // An empty permission map still marks the caller as restricted, giving "empty" rather than
  // "nil".
  EXPECT_EQ(restricted({}), "/api/stats?|ws=empty|reqws=|gw=");
  // Only workspaces granting the asked permission enter the set ("c" holds "other" and is left
  // out), and a sorts before b.
  EXPECT_EQ(restricted({{"b", {"workspace:view_traces"}}, {"a", {"workspace:view_traces"}}, {"c", {"other"}}}),
            "/api/stats?|ws=set:a,b|reqws=|gw=");
  EXPECT_NE(restricted({{"a,b", {"workspace:view_traces"}}}),
            restricted({{"a", {"workspace:view_traces"}}, {"b", {"workspace:view_traces"}}}));
  EXPECT_EQ(workspaceSetKey(std::vector<std::string>{"a,b"}), "set:a%2Cb");

  // Keys up to 256 bytes are kept; longer ones become their digest.
  const std::string base = "/api/stats?x=|ws=nil|reqws=|gw=";
  // The fill makes the key exactly 256 bytes. "v" needs no escaping, so each added character adds
  // one byte.
  std::string fill(256 - base.size(), 'v');
  std::string k256 = collapseCacheKey(Req("/api/stats", "x=" + fill), "p");
  EXPECT_EQ(k256.size(), 256u);
  std::string k257 = collapseCacheKey(Req("/api/stats", "x=" + fill + "v"), "p");
  // One byte over the limit yields "h:" plus 64 hex digits.
  ASSERT_EQ(k257.size(), 66u);
  EXPECT_EQ(k257.substr(0, 2), "h:");
}

TEST(Collapser, EntriesExpireAndTheMapStaysBounded) {
  // TTL 4 s and room for 3 entries. The fake clock starts one hour past the epoch.
  responseCollapser c(4s, 3, nullptr);
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  c.now = [&] { return t; };
  c.store("a", {200, "application/json", "A", {}});
  t += 4s;
  ASSERT_TRUE(c.load("a"));  // exactly at expiry: still served
  t += 1ms;
  // 1 ms past expiry, load misses and erases the entry, leaving the map empty.
  EXPECT_FALSE(c.load("a"));
  EXPECT_EQ(c.size(), 0u);

  c.store("a", {200, "", "A", {}});
  c.store("b", {200, "", "B", {}});
  t += 3s;
  c.store("c", {200, "", "C", {}});
  // a and b expire at +4 s and c at +7 s. At +5 s, storing d sweeps a and b, leaving c and d.
  t += 2s;  // a and b expired, c live
  c.store("d", {200, "", "D", {}});
  EXPECT_EQ(c.size(), 2u);
  c.store("e", {200, "", "E", {}});
  c.store("f", {200, "", "F", {}});  // full: one live entry makes room
  EXPECT_EQ(c.size(), 3u);
  // Which of c, d or e was dropped depends on map order, so only the newest entry is checked.
  EXPECT_TRUE(c.load("f"));
}

// Counts reads the three counters by name.
std::map<std::string, int64_t> Counts(observability::MetricReader& reader) {
  std::map<std::string, int64_t> out;
  auto data = reader.Collect(base::Context::Background());
  if (!data) return out;
  for (const auto& sm : data->scope_metrics) {
    for (const auto& m : sm.metrics) {
      for (const auto& p : m.sum_points) out[m.name] += p.value;
    }
  }
  return out;
}

TEST(Collapser, IdenticalRequestsShareOneRun) {
  auto reader = observability::NewManualReader();
  observability::MeterProvider mp({.readers = {reader}});
  auto meter = mp.GetMeter("dashboard");
  // A real meter, so all three counters exist and can be read back.
  responseCollapser c(4s, 2048, meter.get());

  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks on the shared future, so all ten calls overlap with the first run.
  http::Handler slow = [&](http::ServerRequest&, http::ResponseWriter& w) -> base::Status {
    runs++;
    released.wait();
    w.Header().Set("Content-Type", "application/json");
    // Set by the handler but not captured, so it must be absent on every replayed response.
    w.Header().Set("X-Handler", "lost on replay");
    w.Write("{\"n\":1}\n");
    return base::Ok();
  };
  http::Handler wrapped = c.middleware("workspace:view_traces")(slow);

  std::vector<std::future<std::pair<std::string, std::string>>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      http::ServerRequest r = Req("/api/stats", "since=1h");
      http::ResponseWriter w;
      w.Header().Set("Cache-Control", "no-store, no-cache");  // set by the group before the cache
      EXPECT_TRUE(wrapped(r, w));
      EXPECT_EQ(w.Header().Get("X-Handler"), "");
      EXPECT_EQ(w.Header().Get("Cache-Control"), "no-store, no-cache");
      return std::make_pair(w.Header().Get("Content-Type"), w.Body());
    }));
  }
  while (runs.load() == 0) std::this_thread::yield();
  release.set_value();
  for (auto& f : calls) {
    auto [type, body] = f.get();
    EXPECT_EQ(type, "application/json");
    EXPECT_EQ(body, "{\"n\":1}\n");
  }
  // One run serves all ten callers.
  EXPECT_EQ(runs.load(), 1);
  auto counts = Counts(*reader);
  EXPECT_EQ(counts["dashboard.collapse.cache_misses"], 1);
  // Whether the other nine count as hits or collapsed depends on timing, so only their sum is
  // fixed.
  EXPECT_EQ(counts["dashboard.collapse.cache_hits"] + counts["dashboard.collapse.singleflight_collapsed"], 9);
}

TEST(Collapser, FailuresAreSharedButNotStored) {
  responseCollapser c(4s, 2048, nullptr);
  int runs = 0;
  http::Handler failing = [&](http::ServerRequest&, http::ResponseWriter& w) -> base::Status {
    ++runs;
    w.WriteHeader(500);
    w.Write("{\"error\":\"failed to query trace stats\"}\n");
    return base::Ok();
  };
  auto h = c.middleware("p")(failing);
  // Two sequential calls both run the handler, because the 500 response was not stored.
  for (int i = 0; i < 2; ++i) {
    http::ServerRequest r = Req("/api/stats", "");
    http::ResponseWriter w;
    ASSERT_TRUE(h(r, w));
    EXPECT_EQ(w.Status(), 500);
  }
  EXPECT_EQ(runs, 2);

  int errors = 0;
  auto erroring = c.middleware("p")([&](http::ServerRequest&, http::ResponseWriter&) -> base::Status {
    ++errors;
    return base::New("boom");
  });
  http::ServerRequest r = Req("/api/audit", "");
  http::ResponseWriter w;
  auto st = erroring(r, w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  // Neither the 500s nor the error left an entry behind.
  EXPECT_EQ(c.size(), 0u);

  auto throwing = c.middleware("p")([](http::ServerRequest&, http::ResponseWriter&) -> base::Status {
    throw std::runtime_error("handler broke");
  });
  http::ServerRequest r2 = Req("/api/models", "");
  // The captured exception is rethrown to the caller, not turned into a status.
  EXPECT_THROW((void)throwing(r2, w), std::runtime_error);
}

TEST(Collapser, SharedRunKeepsGoingWhenItsCallerLeaves) {
  responseCollapser c(4s, 2048, nullptr);
  // Starts true so the check fails if the handler never runs.
  bool cancelled_inside = true;
  auto h = c.middleware("p")([&](http::ServerRequest& req, http::ResponseWriter& w) -> base::Status {
    cancelled_inside = req.ctx.Done();
    EXPECT_TRUE(req.ctx.Deadline().has_value());
    w.Write("ok");
    return base::Ok();
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call: the shared run must not inherit this cancellation but must still
  // carry a deadline.
  cancel();
  http::ServerRequest r = Req("/api/tools", "");
  r.ctx = ctx;
  http::ResponseWriter w;
  ASSERT_TRUE(h(r, w));
  EXPECT_FALSE(cancelled_inside);
}

}  // namespace
}  // namespace orvik::dashboard
