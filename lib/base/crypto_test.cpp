#include "lib/base/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace orvik::base {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Base64Table) {
  struct Case {
    std::string raw, std_pad, url_raw;
  } cases[] = {
      {"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std_pad);
    EXPECT_EQ(Base64Encode(c.raw), c.std_pad);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url_raw);
    EXPECT_EQ(*Base64Decode(c.std_pad), c.raw);
    EXPECT_EQ(*Base64URLDecode(c.url_raw), c.raw);
  }
  EXPECT_FALSE(Base64Decode("Zm9v!"));
  EXPECT_FALSE(Base64URLDecode("+/8="));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_EQ(*HexDecode("00ff"), std::string("\x00\xff", 2));
}

TEST(Crypto, UUIDsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(IsUUID(id)) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_FALSE(IsUUID("not-a-uuid"));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
}

}  // namespace
}  // namespace orvik::base
