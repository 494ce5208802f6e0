/*
 * Tests the JSON line layout, key deduplication, level filtering, fixed attributes and groups, and
 * replacement of the default logger. MemorySink collects each written line under a mutex, and the
 * fixture sets the time zone to UTC so that local-time stamps are predictable.
 */
#include "lib/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace orvik::log {
namespace {

using namespace std::chrono_literals;

class MemorySink : public Sink {
 public:
  base::Status Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(bytes);
    return base::Ok();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LogTest : public ::testing::Test {
 protected:
  // Runs before each test, so FormatRFC3339MilliLocal prints UTC times ending in Z.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(LogTest, LineFormatOrderAndTypes) {
  // 250'000'000 ns shows as .250 because the line time has three fractional digits; 1500ms is
  // written as 1500000000 ns; and the fixed "service" attribute comes before the record's own
  // attributes.
  Record r{base::FromUnix(1765708051, 250'000'000), Level::kWarn, "closing rotated log file",
           {{"error", base::New("disk full")}, {"stream", "app"}, {"n", 3}, {"ok", true},
            {"took", base::Duration(1500ms)}, {"ratio", 0.5}, {"obj", json::Value(json::Object{{"a", 1}})}}};
  EXPECT_EQ(FormatJSONLine(r, {{"service", "gateway"}}),
            R"({"time":"2025-12-14T10:27:31.250Z","level":"WARN","msg":"closing rotated log file",)"
            R"("service":"gateway","error":"disk full","stream":"app","n":3,"ok":true,"took":1500000000,)"
            R"("ratio":0.5,"obj":{"a":1}})"
            "\n");
}

TEST_F(LogTest, DuplicateKeysAreWrittenOnce) {
  // The second request_id and the "msg" attribute are dropped, since those keys are already on the
  // line.
  Record r{base::FromUnix(0), Level::kInfo, "MCP request",
           {{"request_id", "r1"}, {"tool", "t"}, {"request_id", "r1"}, {"msg", "shadow"}}};
  EXPECT_EQ(FormatJSONLine(r, {}),
            R"({"time":"1970-01-01T00:00:00.000Z","level":"INFO","msg":"MCP request","request_id":"r1","tool":"t"})"
            "\n");
}

TEST_F(LogTest, HandlerLevelsAttrsAndGroups) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(NewJSONHandler(sink, {.min_level = Level::kInfo}));
  l.Debug("hidden");
  // The debug line falls below min_level and is not written. The empty group "empty" is omitted,
  // and "id" lands inside "req" after the fixed "service".
  l.With({{"service", "gateway"}}).WithGroup("req").Info("hello", {{"id", 7}, GroupAttr("empty", {})});
  l.Error("bad", {GroupAttr("g", {{"k", "v"}})});
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_NE(sink->lines[0].find(R"("msg":"hello","service":"gateway","req":{"id":7}})"), std::string::npos)
      << sink->lines[0];
  EXPECT_NE(sink->lines[1].find(R"("level":"ERROR","msg":"bad","g":{"k":"v"}})"), std::string::npos)
      << sink->lines[1];
}

TEST_F(LogTest, DefaultCanBeReplaced) {
  auto sink = std::make_shared<MemorySink>();
  Logger before = Default();
  // Only the line logged between the two SetDefault calls may reach sink; restoring before sends
  // the next line to the earlier default.
  SetDefault(Logger(NewJSONHandler(sink)));
  Info("via default", {{"k", "v"}});
  SetDefault(before);
  Info("not captured");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(ParseLevel("WARNING"), Level::kWarn);
  EXPECT_EQ(ParseLevel("nonsense"), Level::kInfo);
}

}  // namespace
}  // namespace orvik::log
