/*
 * Checks Parse and Validate on bodies made by Body, which writes a version byte, a big-endian
 * millisecond time and a fixed filler, then encodes them. Malformed ids are matched by message
 * prefix in the order Parse applies its checks.
 */
#include "src/ids/ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/strings.h"

namespace orvik::ids {
namespace {

std::string Body(uint8_t version, int64_t ms) {
  std::array<uint8_t, kBodyBytes> b{};
  b[0] = version;
  // Filling from byte 6 down while shifting ms right leaves the most significant byte in byte 1,
  // which is where Parse starts reading.
  for (int i = 6; i >= 1; --i, ms >>= 8) b[i] = static_cast<uint8_t>(ms & 0xff);
  // The filler is deterministic, so the same arguments always give the same body.
  for (size_t i = 7; i < kBodyBytes; ++i) b[i] = static_cast<uint8_t>(i * 17);
  return EncodeBody(b);
}

TEST(IDs, ParsesPrefixVersionAndTime) {
  const int64_t ms = 1765800000123;
  std::string body = Body(1, ms);
  ASSERT_EQ(body.size(), 26u);
  auto id = Parse("srv_" + body);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Prefix, "srv");
  EXPECT_EQ(id->Version, 1);
  EXPECT_EQ(base::ToUnixMilli(id->CreatedAt), ms);
  // The prefix is everything before the last "_".
  auto nested = Parse("org_team_" + body);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->Prefix, "org_team");
  EXPECT_TRUE(Validate("srv_" + body, "srv"));
}

TEST(IDs, RefusesMalformedIds) {
  const std::string good = Body(1, 1);
  // ToUpperASCII changes letters only, and Decode folds them back, so this body fails only as
  // non-canonical.
  std::string upper = base::ToUpperASCII(good);
  std::string stray = good;
  stray.back() = '1';  // the last character's two unused bits set
  // The cases cover, in order: a missing or leading separator; bodies of 25 and 27 characters; the
  // characters u and I, neither of which is in the alphabet; 28 characters decoding to 17 bytes;
  // the two non-canonical bodies; and an unknown version.
  struct Case {
    std::string id;
    std::string want;  // message prefix
  } cases[] = {
      {"nounderscore", "ids: malformed id \"nounderscore\": missing prefix separator"},
      {"_" + good, "ids: malformed id \"_" + good + "\": missing prefix separator"},
      {"srv_" + good.substr(0, 25), "ids: decode body of \"srv_" + good.substr(0, 25) + "\": illegal base32"},
      {"srv_" + good + "0", "ids: decode body of \"srv_" + good + "0\": illegal base32"},
      {"srv_" + good.substr(0, 24) + "u0", "ids: decode body of"},
      {"srv_" + good.substr(0, 24) + "I0", "ids: decode body of"},
      {"srv_" + good + "00", "ids: id \"srv_" + good + "00\" decoded to 17 bytes, want 16"},
      {"srv_" + upper, "ids: non-canonical body \"" + upper + "\""},
      {"srv_" + stray, "ids: non-canonical body \"" + stray + "\""},
      {"srv_" + Body(2, 1), "ids: id \"srv_" + Body(2, 1) + "\" has unknown version 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = Parse(c.id);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want));
  }
  // A well-formed id with the wrong prefix fails only in Validate.
  auto st = Validate("gw_" + good, "srv");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ids: id \"gw_" + good + "\" has prefix \"gw\", want \"srv\"");
}

}  // namespace
}  // namespace orvik::ids
