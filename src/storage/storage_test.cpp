/*
 * Table and example tests for the storage helpers and for the JSON forms of trace, audit and stats
 * records. Each table test loops over its cases under SCOPED_TRACE, so a failure names its input.
 * The JSON tests build a record, serialise it with ToJSON and json::Write, and then check which
 * keys are emitted or left out.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/json/json.h"
#include "src/storage/helpers.h"
#include "src/storage/records.h"

namespace orvik::storage {
namespace {

// Model ids are trimmed of surrounding whitespace. They are kept only if every byte is in the
// allowed set and the length is at most 256. Any other input, including blank or empty input,
// yields an empty string, as the 256 and 257 byte cases show.
TEST(SanitizeModelID, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"  gpt-4o  ", "gpt-4o"},
      {"\tclaude-3.5/sonnet:latest@2024_10\n", "claude-3.5/sonnet:latest@2024_10"},
      {"azAZ09@-./:_", "azAZ09@-./:_"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), ""},
      {"gpt 4", ""},
      {"mod\xc3\xa8le", ""},  // accented letter
      {"a+b", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeModelID(c.in), c.want);
  }
}

// Out-of-range counts become 0 rather than the nearest bound. Both -1 and 1'000'000'001 give 0,
// while 1'000'000'000 is the largest count kept.
TEST(ClampTokenCount, Bounds) {
  EXPECT_EQ(ClampTokenCount(-1), 0);
  EXPECT_EQ(ClampTokenCount(0), 0);
  EXPECT_EQ(ClampTokenCount(12345), 12345);
  EXPECT_EQ(ClampTokenCount(1'000'000'000), 1'000'000'000);
  EXPECT_EQ(ClampTokenCount(1'000'000'001), 0);
}

// A keyset cursor needs both the time and the id, or neither. With both set, the sort must be
// empty or exactly "timestamp", compared case-sensitively, so "TIMESTAMP" fails. Without a cursor,
// any sort passes.
TEST(ValidateKeyset, Cases) {
  const base::Time t = base::FromUnix(1'700'000'000);
  struct Case {
    const char* name;
    base::Time at;
    std::string id;
    std::string sort;
    const base::Error* want;  // nullptr: passes
  };
  const Case cases[] = {
      {"no cursor", base::kZeroTime, "", "duration", nullptr},
      {"time only", t, "", "", &kErrKeysetRequiresBoth},
      {"id only", base::kZeroTime, "x", "timestamp", &kErrKeysetRequiresBoth},
      {"both, empty sort", t, "x", "", nullptr},
      {"both, timestamp sort", t, "x", "timestamp", nullptr},
      {"both, duration sort", t, "x", "duration", &kErrKeysetRequiresTimestampSort},
      {"both, unknown sort", t, "x", "bogus", &kErrKeysetRequiresTimestampSort},
      {"both, sort in capitals", t, "x", "TIMESTAMP", &kErrKeysetRequiresTimestampSort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidateKeyset(c.at, c.id, c.sort);
    if (!c.want) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      // base::Is matches the sentinel itself, and the message checks after the loop pin the two
      // texts separately.
      EXPECT_TRUE(base::Is(st.error(), *c.want));
    }
  }
  EXPECT_EQ(kErrKeysetRequiresBoth.message(), "keyset cursor requires both AfterTimestamp and AfterID");
  EXPECT_EQ(kErrKeysetRequiresTimestampSort.message(), "keyset cursor requires timestamp sort");
}

// Only "governance" gets its own label; any other type, including the empty one, falls back to
// "Guardrail".
TEST(GuardrailResourceLabel, Types) {
  EXPECT_EQ(GuardrailResourceLabel("governance"), "Governance Rule");
  EXPECT_EQ(GuardrailResourceLabel("pii_detection"), "Guardrail");
  EXPECT_EQ(GuardrailResourceLabel(""), "Guardrail");
}

// With only the required fields set, unset optional fields are left out and the duration is
// emitted in nanoseconds. The fractional seconds of the timestamp lose trailing zeros, so
// 120'000'000 ns prints as .12.
TEST(TraceRecordJSON, OmitsEmptyAndEmbedsPayloads) {
  TraceRecord r;
  r.ID = "id1";
  r.TraceID = "t";
  r.SpanID = "s";
  r.Operation = "tool_call";
  r.Upstream = "fs";
  r.Name = "read";
  r.Status = "success";
  r.Duration = std::chrono::nanoseconds(1500);
  r.Timestamp = base::FromUnix(1'700'000'000, 120'000'000);
  EXPECT_EQ(json::Write(ToJSON(r)),
            R"({"id":"id1","trace_id":"t","span_id":"s","operation":"tool_call","upstream":"fs","name":"read",)"
            R"("status":"success","duration_ns":1500,"timestamp":"2023-11-14T22:13:20.12Z"})");

  // A request holding valid JSON is embedded as an object whose number text is kept, so 1.50 stays
  // 1.50. A response that does not parse stays a plain string.
  r.Request = R"({"jsonrpc":"2.0","id":1,"params":{"n":1.50}})";
  r.Response = "not json";
  r.InputTokens = 7;
  r.Metadata = {{"user.id", "u"}};
  json::Value v = ToJSON(r);
  ASSERT_TRUE(v.Find("request"));
  EXPECT_TRUE(v.Find("request")->IsObject());
  EXPECT_EQ(json::Write(*v.Find("request")), r.Request);  // number text kept
  EXPECT_EQ(v.At("response").AsString(), "not json");
  EXPECT_EQ(*v.At("input_tokens").AsInt64(), 7);
  // output_tokens was never set, so it is absent while input_tokens appears.
  EXPECT_FALSE(v.Find("output_tokens"));
  EXPECT_EQ(v.At("metadata").At("user.id").AsString(), "u");
}

// user_is_member is emitted whenever it is set, even to false. The details keys come out in key
// order, so "b" precedes "n" although "n" was inserted first.
TEST(AuditEventJSON, OptionalMembershipAndDetails) {
  AuditEvent e;
  e.ID = "a";
  e.EventType = "tool_call";
  e.Severity = "info";
  e.Action = "read";
  e.Principal = "mcp-client";
  e.Outcome = "success";
  e.Timestamp = base::FromUnix(0);
  json::Value v = ToJSON(e);
  EXPECT_FALSE(v.Find("user_is_member"));
  EXPECT_FALSE(v.Find("details"));
  EXPECT_FALSE(v.Find("upstream"));

  e.UserIsMember = false;
  e.Details = {{"n", json::Value(2)}, {"b", json::Value(true)}};
  v = ToJSON(e);
  ASSERT_TRUE(v.Find("user_is_member"));
  EXPECT_FALSE(v.At("user_is_member").AsBool());
  EXPECT_EQ(json::Write(v.At("details")), R"({"b":true,"n":2})");
  EXPECT_EQ(v.At("timestamp").AsString(), "1970-01-01T00:00:00Z");
}

// An unset time serialises as the year-one zero time, while the database size is left out until it
// is set.
TEST(StatsJSON, UnsetTimesAndSize) {
  Stats s;
  json::Value v = ToJSON(s);
  EXPECT_EQ(v.At("oldest_trace").AsString(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(v.Find("database_size_bytes"));
  s.DatabaseSize = 4096;
  EXPECT_EQ(*ToJSON(s).At("database_size_bytes").AsInt64(), 4096);
}

}  // namespace
}  // namespace orvik::storage
