/*
 * Tests the emitter, CapMetaValue and ToJSON. MemoryStore records each stored event, notes whether
 * the call's context had a deadline or was done, and can be told to fail. LogCapture swaps the
 * default logger for a JSON one that writes into Lines, so a test can look for a warning's text.
 * It restores the previous logger when it goes out of scope.
 */
#include "src/secevents/secevents.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/log/log.h"

namespace orvik::secevents {
namespace {

struct Lines : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Status Write(std::string_view b) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(b);
    return base::Ok();
  }
  // Substring match, because each captured write holds a whole formatted record, not just the
  // message.
  bool Has(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

class LogCapture {
 public:
  // saved_ is taken before SetDefault so that the destructor can put the previous logger back.
  LogCapture() : saved_(log::Default()), sink_(std::make_shared<Lines>()) {
    log::SetDefault(log::Logger(log::NewJSONHandler(sink_)));
  }
  ~LogCapture() { log::SetDefault(saved_); }
  Lines& lines() { return *sink_; }

 private:
  log::Logger saved_;
  std::shared_ptr<Lines> sink_;
};

class MemoryStore : public Store {
 public:
  base::Status StoreSecurityEvent(const base::Context& ctx, const SecurityEvent& e) override {
    std::lock_guard<std::mutex> lock(mu);
    // Recorded at the moment of the store call, so the detached test can inspect the context Emit
    // actually passed on.
    had_deadline = ctx.Deadline().has_value();
    ctx_done = ctx.Done();
    // With fail set, nothing is recorded and the error text "disk full" is returned.
    if (fail) return base::New("disk full");
    events.push_back(e);
    return base::Ok();
  }
  std::mutex mu;
  std::vector<SecurityEvent> events;
  bool fail = false;
  bool had_deadline = false;
  bool ctx_done = false;
};

TEST(Emitter, CompletesACopyFromTheRequestContext) {
  LogCapture logs;
  auto store = std::make_shared<MemoryStore>();
  Emitter emitter(store);
  // Severity and Outcome stay empty to trigger both defaults and their warnings; ActorEmail is set
  // to show that a filled field is not overwritten.
  SecurityEvent e;
  e.EventType = "data.export";
  e.ActorEmail = "kept@example.com";
  json::Object meta;
  meta.Set("resource", "audit");
  e.Metadata = meta;
  RequestContext rc{.RequestID = "req-1", .ActorID = "u1", .ActorEmail = "ctx@example.com", .IPAddress = "10.0.0.1",
                    .UserAgent = "agent/1", .SupportSessionID = "ss-1"};
  base::Context ctx = WithRequestContext(base::Context::Background(), rc);
  ASSERT_TRUE(emitter.Emit(ctx, e));

  ASSERT_EQ(store->events.size(), 1u);
  const SecurityEvent& got = store->events[0];
  EXPECT_TRUE(base::IsUUID(got.ID));
  // 36 characters is the textual UUID form with hyphens.
  EXPECT_EQ(got.ID.size(), 36u);
  EXPECT_FALSE(base::IsZero(got.Timestamp));
  EXPECT_EQ(got.Severity, "info");
  EXPECT_EQ(got.Outcome, "unknown");
  EXPECT_EQ(got.RequestID, "req-1");
  EXPECT_EQ(got.ActorID, "u1");
  EXPECT_EQ(got.ActorEmail, "kept@example.com");  // a field already set stays
  EXPECT_EQ(got.IPAddress, "10.0.0.1");
  EXPECT_EQ(got.UserAgent, "agent/1");
  EXPECT_EQ(got.Metadata.GetString("support_session_id"), "ss-1");
  EXPECT_EQ(got.Metadata.GetString("resource"), "audit");
  // The caller's record and map are untouched.
  EXPECT_TRUE(e.ID.empty());
  EXPECT_EQ(e.Metadata.Find("support_session_id"), nullptr);
  EXPECT_TRUE(logs.lines().Has("security event emitted without severity, defaulting to info"));
  EXPECT_TRUE(logs.lines().Has("security event emitted without outcome, defaulting to unknown"));

  // A session id already in the metadata is not replaced.
  json::Object own;
  own.Set("support_session_id", "ss-own");
  e.Metadata = own;
  e.Severity = "warning";
  e.Outcome = "failure";
  // Severity and Outcome are now set, so no default applies and "warning" is stored as given.
  ASSERT_TRUE(emitter.Emit(ctx, e));
  EXPECT_EQ(store->events[1].Metadata.GetString("support_session_id"), "ss-own");
  EXPECT_EQ(store->events[1].Severity, "warning");
}

TEST(Emitter, StoreFailuresAndMissingParts) {
  LogCapture logs;
  auto store = std::make_shared<MemoryStore>();
  store->fail = true;
  Emitter emitter(store);
  SecurityEvent e;
  e.EventType = "data.export";
  e.Severity = "info";
  e.Outcome = "success";
  auto st = emitter.Emit(base::Context::Background(), e);
  ASSERT_FALSE(st);
  // The store's error, wrapped with the "store security event" prefix.
  EXPECT_EQ(st.error().message(), "store security event: disk full");
  EXPECT_TRUE(logs.lines().Has("failed to store security event"));

  // No emitter, or no store: nothing, and no error.
  EXPECT_TRUE(Emit(nullptr, base::Context::Background(), e));
  // An emitter built without a store reports success without storing anything.
  EXPECT_TRUE(Emitter(nullptr).Emit(base::Context::Background(), e));
  EmitDetached(nullptr, base::Context::Background(), e);
}

TEST(Emitter, DetachedOutlivesTheCallersCancellation) {
  auto store = std::make_shared<MemoryStore>();
  Emitter emitter(store);
  // The context is cancelled before EmitDetached runs; the store must still get the event, with a
  // live context that carries a deadline.
  auto [ctx, cancel] = base::WithCancel(WithRequestContext(base::Context::Background(), {.RequestID = "r9"}));
  cancel();
  SecurityEvent e;
  e.Severity = "info";
  e.Outcome = "success";
  emitter.EmitDetached(ctx, e);
  ASSERT_EQ(store->events.size(), 1u);
  EXPECT_FALSE(store->ctx_done);
  EXPECT_TRUE(store->had_deadline);
  EXPECT_EQ(store->events[0].RequestID, "r9");  // the values are kept
}

TEST(CapMetaValue, CutsOnCharacterBoundaries) {
  std::string e_acute;
  // 4500 two-byte characters; the 8192-byte limit is even, so 4096 whole characters fit.
  for (int i = 0; i < 4500; ++i) e_acute += "\xC3\xA9";  // 9000 bytes
  std::string straddle = std::string(8190, 'a') + "\xE2\x82\xAC" + "tail";  // euro sign at 8190..8192
  // The invalid byte at offset 100 ends the prefix there, well before the limit.
  std::string bad = std::string(100, 'a') + "\xFF" + std::string(9000, 'b');
  struct Case {
    const char* name;
    std::string in;
    size_t want;
  } cases[] = {
      {"short text unchanged", "hello", 5},
      {"exactly the limit", std::string(8192, 'x'), 8192},
      {"two-byte characters", e_acute, 8192},
      {"three-byte character across the limit", straddle, 8190},
      {"stops before an invalid byte", bad, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = CapMetaValue(c.in);
    EXPECT_EQ(got.size(), c.want);
    EXPECT_EQ(got, c.in.substr(0, c.want));
    // Shorter inputs are returned as given, so validity is only asserted for inputs that had to be
    // cut.
    if (c.in.size() > kMaxMetaValueBytes) {
      EXPECT_TRUE(base::ValidUTF8(got));
    }
  }
}

TEST(SecurityEvent, JSONKeysInOrder) {
  SecurityEvent e;
  e.ID = "e1";
  // Only ID and Timestamp are set; empty fields still produce their keys.
  e.Timestamp = base::Time(std::chrono::seconds(1700000000));
  std::string keys;
  const json::Value v = ToJSON(e);
  for (const auto& m : v.AsObject()) keys += m.name + ",";
  EXPECT_EQ(keys,
            "id,request_id,organization_id,actor_id,actor_email,event_type,severity,outcome,target_id,details,"
            "metadata,ip_address,user_agent,timestamp,");
  // Null metadata must come out as an object.
  EXPECT_TRUE(ToJSON(e).Find("metadata")->IsObject());
}

}  // namespace
}  // namespace orvik::secevents
