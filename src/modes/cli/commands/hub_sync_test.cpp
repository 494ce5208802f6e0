/*
 * Exercises the Hub sync worker against a FakeHub, with a real SQLite store in a temporary
 * directory that HOME also points at. The fixture saves a configuration whose access token expires
 * in an hour and opens a sync log, which Lines() reads back as bare messages. The tests expect the
 * fake hub's first refreshed token to be "at-1". They cover the 401 retry and the disable path,
 * the log shipper's refresh and upload, the settled horizon, and the interval and terminal-error
 * helpers.
 */
#include "src/modes/cli/commands/hub_sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/base/strings.h"
#include "src/pipeline/pipeline.h"
#include "src/storage/sqlite/store.h"
#include "src/testing/fake_hub.h"
#include "src/testing/temp_dir.h"

namespace orvik::cli::commands {
namespace {

using testing_util::FakeHub;

class HubSyncLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = storage::sqlite::New({.Path = dir.Join("orvik.db")});
    ASSERT_TRUE(s);
    store = std::shared_ptr<storage::sqlite::Store>(std::move(*s));
    ASSERT_TRUE(store->Migrate(base::Context::Background()));
    cfg = std::make_shared<config::Config>(config::DefaultConfig());
    cfg->Hub.Enabled = true;
    cfg->Hub.URL = hub.Base();
    cfg->Hub.GatewayID = "gw";
    cfg->Hub.AccessToken = "at-old";
    cfg->Hub.RefreshToken = "rt-old";
    // An expiry an hour ahead means EnsureValidToken has nothing to refresh, so any token request
    // a test sees comes from a forced refresh or a changed expiry.
    cfg->Hub.TokenExpiry = sync::formatTokenExpiry(base::Now() + std::chrono::hours(1));
    ASSERT_TRUE(cfg->Save(Path()));
    client = std::make_shared<sync::Client>(hub.Base(), "gw", "at-old", base::Duration(0), store);
    log = SyncLog::Open(dir.Join("sync.log"), false);
  }
  std::string Path() { return dir.Join("config.yaml"); }
  std::vector<std::string> Lines() {
    std::ifstream in(dir.Join("sync.log"));
    std::vector<std::string> out;
    // Each line is cut after its first "] ", so the tests compare message text alone.
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find("] ") + 2));
    return out;
  }

  testing_util::TempDir dir;
  testing_util::ScopedEnv env{{{"HOME", dir.path()}}};
  FakeHub hub;
  std::shared_ptr<storage::sqlite::Store> store;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<sync::Client> client;
  std::shared_ptr<SyncLog> log;
};

// A 401 costs one forced refresh and one retry with the new token; a
// terminal refresh failure disables the worker with one warning.
TEST_F(HubSyncLoopTest, UnauthorizedRefreshesOnceThenTerminalDisables) {
  storage::TraceRecord t{.ID = "t1", .TraceID = "x", .SpanID = "s", .Operation = "tool_call", .Upstream = "fs",
                         .Name = "read", .Status = "success", .Timestamp = base::Now()};
  // One stored trace gives the first pass something to send.
  ASSERT_TRUE(store->StoreTrace(base::Context::Background(), t));
  HubSyncLoop loop(client, cfg, Path(), log);
  // The first sync request gets a 401, forcing one refresh before the retry.
  hub.Push("sync", {.status = 401, .body = R"({"error":"expired"})"});
  loop.SyncPass("Hub", base::Context::Background());
  EXPECT_EQ(hub.TokenRequests(), 1);
  auto syncs = hub.RequestsTo("sync");
  ASSERT_EQ(syncs.size(), 2u);
  // The retry carries the refreshed token.
  EXPECT_EQ(syncs[1].Header("Authorization"), "Bearer at-1");
  // This second pass finds nothing new and logs "no new data".
  loop.SyncPass("Hub", base::Context::Background());

  hub.Push("heartbeat", {.status = 401, .body = R"({"error":"expired"})"});
  // The heartbeat's 401 forces a refresh, and the hub rejects it with invalid_grant, which the
  // test expects to disable the loop.
  hub.Push("token", {.status = 400, .body = R"({"error":"invalid_grant"})"});
  loop.HeartbeatStep(base::Context::Background());
  EXPECT_TRUE(loop.disabled());
  // A pass after disabling returns at once, so the log ends with the single warning.
  loop.SyncPass("Final", base::Context::Background());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Synced 1 traces, 0 events to hub (total: 1 traces, 0 events, syncs: 1)",
                         "Hub sync: no new data",
                         "Hub sync disabled: authentication expired. Please run `orvik login` to re-authenticate.",
                     }));
}

// The log shipper of the start command uploads through the Hub client: an
// expiring token is refreshed first, the files go up as "file" parts with
// the new token, and a Hub without the upload endpoint ends shipping.
TEST_F(HubSyncLoopTest, LogShipperRefreshesTheTokenAndUploadsThroughTheHubClient) {
  // The token expired a minute ago, so the upload must be preceded by a refresh.
  cfg->Hub.TokenExpiry = sync::formatTokenExpiry(base::Now() - std::chrono::minutes(1));
  ASSERT_TRUE(cfg->Save(Path()));
  std::string logs = dir.Join("logs");
  std::filesystem::create_directories(logs);
  std::ofstream(logs + "/orvik.app.20261214T102500Z.log") << "{\"msg\":\"a\"}\n";
  // The shipper's clock is fixed after the file's stamp; it is restored at the end of the test.
  logshipper::timeNow = [] { return *base::ParseCompactUTC("20261214T103712Z"); };
  auto uploader = std::make_shared<tokenRefreshingUploader>(client, cfg, Path());
  auto shipper = logshipper::New(logs, std::chrono::hours(1), uploader, store,
                                 [](const base::Error& err) { return isTerminalLogShippingError(err); });
  shipper->ShipOnce(base::Context::Background());
  EXPECT_EQ(hub.TokenRequests(), 1);
  auto ups = hub.RequestsTo("logs");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].path, "/api/v1/gateways/gw/logs");
  EXPECT_EQ(ups[0].Header("Authorization"), "Bearer at-1");
  // The file goes up gzip-compressed, under its own name plus ".gz".
  EXPECT_EQ(ups[0].file_names, std::vector<std::string>{"orvik.app.20261214T102500Z.log.gz"});
  // The checkpoint takes the stamp of the last uploaded file.
  EXPECT_EQ(*store->GetLogShipCheckpoint(base::Context::Background()), "20261214T102500Z");
  // The refreshed token reached the configuration file.
  auto saved = config::Load(Path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Hub.AccessToken, "at-1");

  std::ofstream(logs + "/orvik.app.20261214T103000Z.log") << "{\"msg\":\"b\"}\n";
  // A 404 on the upload endpoint is expected to surface as ErrEndpointNotFound, which is terminal.
  hub.Push("logs", {.status = 404, .body = R"({"error":"not found"})"});
  shipper->ShipOnce(base::Context::Background());
  EXPECT_TRUE(shipper->disabled());
  // Once disabled, the shipper sends nothing more, so the count stays at two.
  shipper->ShipOnce(base::Context::Background());
  EXPECT_EQ(hub.RequestsTo("logs").size(), 2u);
  logshipper::timeNow = base::Now;
}

// The horizon stops at a running call's start; without one it stays a
// margin behind now, and at shutdown it is now. Every trace queued before
// the horizon was read is stored by the time it is returned.
TEST_F(HubSyncLoopTest, SettledHorizonFollowsRunningCallsAndFlushesTraces) {
  // With the write queue on, StoreTrace only queues, so the flush inside the horizon matters.
  store->StartWriteQueue();
  auto pipe = pipeline::New(nullptr, store);
  auto [gw, stop] = base::WithCancel(base::Context::Background());
  auto horizon = SettledHorizon(pipe, store, gw);

  auto req = pipeline::NewRequest("tool_call", "fs", "tools/call");
  // Ten minutes is within kSyncHoldLimit, so the horizon during the call equals the call's start.
  req->Timestamp = base::Now() - std::chrono::minutes(10);
  std::optional<base::Time> during;
  pipe->Execute(base::Context::Background(), req, [&](const base::Context&) {
    during = horizon();
    auto r = pipeline::NewResponse(*req);
    r->SetSuccess("{}");
    return pipeline::CallResult{r, std::nullopt};
  });
  EXPECT_EQ(during, req->Timestamp);

  // Two hours exceeds kSyncHoldLimit, so the horizon is raised to about now minus 15 minutes; the
  // check allows one minute of slack.
  req->Timestamp = base::Now() - std::chrono::hours(2);  // a call that hangs
  pipe->Execute(base::Context::Background(), req, [&](const base::Context&) {
    during = horizon();
    return pipeline::CallResult{pipeline::NewResponse(*req), base::New("gave up")};
  });
  ASSERT_TRUE(during);
  EXPECT_GT(*during, base::Now() - kSyncHoldLimit - std::chrono::minutes(1));

  storage::TraceRecord t{.ID = "queued", .TraceID = "t", .SpanID = "s", .Operation = "tool_call", .Upstream = "fs",
                         .Name = "read", .Status = "success", .Timestamp = base::Now()};
  // This trace is only queued until the horizon's flush writes it.
  ASSERT_TRUE(store->StoreTrace(base::Context::Background(), t));
  base::Time before = base::Now();
  base::Time idle = horizon();
  // With no call running and the gateway still live, the horizon is the read time minus the
  // margin, within 500 ms.
  EXPECT_LE(idle, before - kSyncSettleMargin + std::chrono::milliseconds(500));
  EXPECT_GE(idle, before - kSyncSettleMargin);
  auto got = store->GetTrace(base::Context::Background(), "queued");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_value()) << "the horizon waits for queued traces";

  // Cancelling the gateway context makes Done true, so the idle horizon becomes now.
  stop();
  base::Time at_stop = base::Now();
  EXPECT_GE(horizon(), at_stop);
}

TEST(HubSyncTest, IntervalsAndTerminalShippingErrors) {
  EXPECT_EQ(HeartbeatPeriod(std::chrono::seconds(10)), std::chrono::seconds(30));
  EXPECT_EQ(HeartbeatPeriod(std::chrono::seconds(90)), std::chrono::seconds(45));
  // 61 / 2 is 30.5 s, above the floor, so it is kept as is.
  EXPECT_EQ(HeartbeatPeriod(std::chrono::seconds(61)), std::chrono::milliseconds(30500));
  EXPECT_TRUE(isTerminalLogShippingError(base::Wrap(sync::ErrEndpointNotFound, "x")));
  EXPECT_TRUE(isTerminalLogShippingError(base::Wrap(sync::ErrTerminalAuth, "token refresh")));
  // A plain 401 alone does not end shipping.
  EXPECT_FALSE(isTerminalLogShippingError(base::Wrap(sync::ErrUnauthorized, "x")));
}

}  // namespace
}  // namespace orvik::cli::commands
