// A store with hand-made traces, audit events and anomaly events for the
// aggregate tests.
#pragma once

#include <gtest/gtest.h>

#include "src/storage/sqlite/store_test_util.h"

namespace orvik::storage::sqlite::testing {

// T2025 is 2025-03-01T00:00:00Z plus `secs`.
inline base::Time T2025(int64_t secs, int64_t nanos = 0) { return base::FromUnix(1740787200 + secs, nanos); }

// The defaults give a successful 10 ns tool_call named "read" on "fs" at T2025(0), so a test names
// only the fields that matter to it.
struct TraceSpec {
  std::string upstream = "fs";
  std::string name = "read";
  std::string operation = "tool_call";
  std::string status = "success";
  int64_t duration_ns = 10;
  base::Time ts = T2025(0);
  std::map<std::string, std::string> metadata;
  std::string gateway;
  std::string workspace;
  std::string model;
  int64_t input_tokens = 0, output_tokens = 0, total_tokens = 0;
};

// SetUp opens a fresh store file in a per-test temporary directory. When an ASSERT_TRUE inside Add
// or AddAudit fails, it ends only the helper, not the calling test.
class StatsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.File("orvik.db"));
    ASSERT_NE(store_, nullptr);
  }
  void Add(const TraceSpec& t) {
    TraceRecord r;
    r.Upstream = t.upstream;
    r.Name = t.name;
    r.Operation = t.operation;
    r.Status = t.status;
    r.Duration = base::Duration(t.duration_ns);
    r.Timestamp = t.ts;
    r.Metadata = t.metadata;
    r.GatewayID = t.gateway;
    r.WorkspaceID = t.workspace;
    r.Model = t.model;
    r.InputTokens = t.input_tokens;
    r.OutputTokens = t.output_tokens;
    r.TotalTokens = t.total_tokens;
    ASSERT_TRUE(store_->StoreTrace(Bg(), r));
  }
  // Every audit event gets severity "info" and timestamp T2025(0). The user fields default to
  // empty.
  void AddAudit(std::string upstream, std::string event_type, std::string action, std::string outcome,
                std::string user_id = "", std::string email = "", std::string name = "") {
    AuditEvent e;
    e.EventType = std::move(event_type);
    e.Severity = "info";
    e.Upstream = std::move(upstream);
    e.Action = std::move(action);
    e.Outcome = std::move(outcome);
    e.UserID = std::move(user_id);
    e.UserEmail = std::move(email);
    e.UserName = std::move(name);
    e.Timestamp = T2025(0);
    ASSERT_TRUE(store_->StoreAudit(Bg(), e));
  }
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace orvik::storage::sqlite::testing
