/*
 * Tests Tracker only through its public calls, on a clock that moves only when a test moves it, so
 * expiry, eviction and chain order are checked without waiting. Each test builds fresh trackers
 * with Make and reads results through IsTainted, TaintedValues, Chain and SessionCount. The
 * numbers used are the TrackerSettings defaults: 12 and 16384 bytes, 2000 values, 50 steps and 300
 * s. The last test covers dedup and the two JSON extractors.
 */
#include "src/isolation/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace orvik::isolation {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Time stands still at Unix second 1000 until a test adds to seconds. The counter is atomic so
// that a read from the tracker's own cleanup thread does not race with the test's updates.
struct Clock {
  std::atomic<int64_t> seconds{1000};
  base::Time operator()() const { return base::FromUnix(seconds.load()); }
};

// The option captures the clock by reference, so the clock must outlive the tracker. The optional
// more runs after it, so a test can override any setting.
std::unique_ptr<Tracker> Make(Clock& c, std::function<void(TrackerSettings&)> more = nullptr) {
  std::vector<TrackerOption> opts{[&c](TrackerSettings& s) { s.now = [&c] { return c(); }; }};
  if (more) opts.push_back(more);
  return std::make_unique<Tracker>(opts);
}

// A successful chain step stamped at Unix second at.
ChainStep Step(std::string server, std::string tool, int64_t at) {
  return {std::move(server), std::move(tool), base::FromUnix(at), true};
}

// Renders each match as value@server, so a whole result, order included, can be checked with one
// ElementsAre.
std::vector<std::string> Values(const std::vector<TaintMatch>& m) {
  std::vector<std::string> out;
  for (const auto& x : m) out.push_back(x.Value + "@" + x.Source.Server);
  return out;
}

// Both bounds are inclusive: 12 and 16384 bytes are stored whole, while 11 and 16385 are not, so
// IsTainted does not report them.
TEST(Tracker, LengthBounds) {
  Clock c;
  auto t = Make(c);
  std::string v11(11, 'a'), v12(12, 'b'), v16384(16384, 'c'), v16385(16385, 'd');
  t->Record("s", {v11, v12, v16384, v16385}, Step("fs", "read", 1000));
  EXPECT_FALSE(t->IsTainted("s", v11));
  EXPECT_TRUE(t->IsTainted("s", v12));
  EXPECT_TRUE(t->IsTainted("s", v16384));
  EXPECT_FALSE(t->IsTainted("s", v16385));
  EXPECT_THAT(t->TaintedValues("s", {v11}, ""), IsEmpty()) << "an 11-byte candidate is not compared";
  // A 12-byte slice lies inside the stored 16384-byte value, so the value-contains-candidate
  // direction reports it.
  std::string inside = v16384.substr(100, 12);
  EXPECT_EQ(t->TaintedValues("s", {inside}, "").size(), 1u);
}

TEST(Tracker, ValueOrderCapAndNewestSource) {
  Clock c;
  auto t = Make(c);
  std::vector<std::string> vals;
  // 2001 values against a cap of 2000: the first one stored, value-number-0, is the one dropped.
  for (int i = 0; i < 2001; ++i) vals.push_back("value-number-" + std::to_string(i));
  t->Record("s", vals, Step("fs", "read", 1000));
  EXPECT_FALSE(t->IsTainted("s", "value-number-0"));
  EXPECT_TRUE(t->IsTainted("s", "value-number-1"));
  EXPECT_TRUE(t->IsTainted("s", "value-number-2000"));

  auto u = Make(c);
  u->Record("s", {"first-value-xx", "second-value-x"}, Step("a", "t", 1000));
  // Storing an existing value again under server b replaces its source but keeps its place in the
  // order, so it is still reported first.
  u->RecordValues("s", {"first-value-xx"}, {"b", "t2", base::FromUnix(1001)});
  auto hits = u->TaintedValues("s", {"first-value-xx second-value-x"}, "");
  EXPECT_THAT(Values(hits), ElementsAre("first-value-xx@b", "second-value-x@a")) << "order kept, source updated";
}

TEST(Tracker, ChainWindow) {
  Clock c;
  auto t = Make(c);
  // 51 steps against a 50-step window: t0 falls out, leaving t1 through t50, oldest first.
  for (int i = 0; i < 51; ++i) t->Record("s", {}, Step("fs", "t" + std::to_string(i), 1000 + i));
  auto chain = t->Chain("s");
  ASSERT_EQ(chain.size(), 50u);
  EXPECT_EQ(chain.front().Tool, "t1");
  EXPECT_EQ(chain.back().Tool, "t50");
}

TEST(Tracker, ExpiryAndLRU) {
  Clock c;
  auto t = Make(c);
  t->Record("s", {"a-value-of-twelve"}, Step("fs", "read", 1000));
  // 301 s is past the default 300 s TTL, counted from the last access at 1000.
  c.seconds += 301;
  EXPECT_THAT(t->TaintedValues("s", {"a-value-of-twelve"}, ""), IsEmpty());
  EXPECT_EQ(t->SessionCount(), 0u) << "expired sessions are removed when read";
  t->Record("s", {}, Step("fs", "x", c.seconds));
  EXPECT_EQ(t->Chain("s").size(), 1u) << "a new session starts empty";

  // Both calls are ignored because they are not positive, so TTL stays at 300 s.
  t->SetTTL(std::chrono::seconds(0));
  t->SetTTL(std::chrono::seconds(-5));
  EXPECT_EQ(t->TTL(), std::chrono::seconds(300));
  // The session recorded above is then idle for 11 s, past the new 10 s TTL, so one cleanup pass
  // removes it.
  t->SetTTL(std::chrono::seconds(10));
  c.seconds += 11;
  t->CleanupNow();
  EXPECT_EQ(t->SessionCount(), 0u);

  // With room for three sessions, adding a fourth evicts the least recently accessed one, and
  // reads count as accesses.
  auto small = Make(c, [](TrackerSettings& s) { s.maxSessions = 3; });
  for (int i = 0; i < 3; ++i) {
    c.seconds += 1;
    small->Record("s" + std::to_string(i), {}, Step("fs", "x", c.seconds));
  }
  c.seconds += 1;
  small->Chain("s0");  // s0 becomes the most recent; s1 is the oldest
  // Adding new evicts s1 and leaves s0, s2 and new.
  small->Record("new", {}, Step("fs", "x", c.seconds));
  EXPECT_EQ(small->SessionCount(), 3u);
  EXPECT_THAT(small->Chain("s1"), IsEmpty());
  EXPECT_EQ(small->Chain("s0").size(), 1u);
}

TEST(Tracker, SubstringBothWaysAndExemption) {
  Clock c;
  auto t = Make(c);
  t->Record("s", {"the secret report"}, Step("fs", "read", 1000));
  EXPECT_EQ(t->TaintedValues("s", {"please send the secret report now"}, "").size(), 1u);
  // "secret repor" is exactly 12 bytes, the minimum, and lies inside the stored value.
  EXPECT_EQ(t->TaintedValues("s", {"secret repor"}, "").size(), 1u);
  // fs is the only source, so exempting it leaves nothing to report.
  EXPECT_THAT(t->TaintedValues("s", {"please send the secret report now"}, "fs"), IsEmpty());
  EXPECT_THAT(t->TaintedValues("other", {"the secret report"}, ""), IsEmpty());
  // A second Close has no further effect.
  t->Close();
  t->Close();
}

TEST(Tracker, FoundIsTheTextInTheCandidate) {
  Clock c;
  auto t = Make(c);
  t->Record("s", {"the secret report"}, Step("fs", "read", 1000));
  auto wrapped = t->TaintedValues("s", {"please send the secret report now"}, "");
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(wrapped[0].Found, "the secret report");
  auto part = t->TaintedValues("s", {"secret repor"}, "");
  ASSERT_EQ(part.size(), 1u);
  // Value is the stored text, while Found is the candidate itself because the value contains it.
  EXPECT_EQ(part[0].Value, "the secret report");
  EXPECT_EQ(part[0].Found, "secret repor");
}

TEST(Tracker, FingerprintsFindPartialCopiesAndLongValues) {
  Clock c;
  auto t = Make(c);
  std::string text;
  // The text grows past 40000 bytes, well above the 16384-byte limit for whole values, so only its
  // fingerprints are kept.
  for (int i = 0; text.size() < 40000; ++i) text += "line " + std::to_string(i) + " of the quarterly numbers; ";
  t->Record("s", {text}, Step("docs", "read", 1000));
  EXPECT_FALSE(t->IsTainted("s", text)) << "too long to keep whole";

  // A 200-byte run from the middle, wrapped in other words, is found and
  // reported as exactly the copied run's windows.
  std::string copied = text.substr(20011, 200);
  // With 32-byte windows every 16 bytes, any run of 32 + 16 - 1 = 47 bytes holds a whole window.
  // The 200-byte copy holds many, so one match results, and Found covers the matched windows.
  auto hits = t->TaintedValues("s", {"summary: " + copied + " -- end"}, "");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Source.Server, "docs");
  EXPECT_NE(copied.find(hits[0].Found), std::string::npos);
  EXPECT_GE(hits[0].Found.size(), 150u);

  // Below windowBytes + stride - 1 a run is not guaranteed to be seen, and
  // unrelated text is never reported.
  EXPECT_THAT(t->TaintedValues("s", {"nothing of the sort is in that document, really not at all"}, ""), IsEmpty());
  EXPECT_THAT(t->TaintedValues("s", {"summary: " + copied}, "docs"), IsEmpty()) << "same-server exemption";

  // A partial copy of a shorter value stored whole is found too.
  std::string mid(300, 'x');
  // A 300-byte value, short enough to be stored whole.
  for (size_t i = 0; i < mid.size(); ++i) mid[i] = static_cast<char>('a' + (i * 7) % 26);
  t->Record("s", {mid}, Step("db", "query", 1000));
  // Because of the "copy: " prefix, the candidate neither wraps the whole value nor lies inside
  // it, so only the fingerprints of the whole-stored value can match.
  auto part = t->TaintedValues("s", {"copy: " + mid.substr(50, 100)}, "");
  ASSERT_EQ(part.size(), 1u);
  EXPECT_EQ(part[0].Source.Server, "db");
}

TEST(Extract, DedupAndErrors) {
  // Trimming, then dropping empty values and repeats, reduces these four inputs to a single entry.
  EXPECT_THAT(dedup({"  padded  ", "padded", "", "\xE2\x80\x83padded"}), ElementsAre("padded"));
  // Only string values come back, not keys. " two " is trimmed and then merges with "two".
  auto r = ExtractRequestStringsFromJSON(R"({"b":" two ","a":["one","two"]})");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->values, ElementsAre("one", "two"));
  auto bad = ExtractRequestStringsFromJSON("{nope");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), kErrInvalidJSON));
  // The message begins with the sentinel's text and a line break, and the cause follows.
  EXPECT_EQ(bad.error().message().rfind("isolation: invalid JSON\n", 0), 0u);
  auto resp = ExtractResponseStringsFromJSON(R"({"content":[{"type":"text","text":"x"}]})");
  ASSERT_TRUE(resp);
  // content and type are keys and are not returned, while "text" and "x" are values.
  EXPECT_THAT(resp->values, ElementsAre("text", "x"));
}

}  // namespace
}  // namespace orvik::isolation
