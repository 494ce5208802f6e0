/*
 * Checks the crypto helpers: fixed digest and HMAC values, base64 and hex round trips and
 * rejections, UUID shape and distinctness, and that random draws never repeat across threads,
 * lengths and block refills. It also checks that a forked child does not hand out the bytes its
 * parent draws next.
 */
#include "lib/base/crypto.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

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
  // The standard alphabet's '+' and '/' must be rejected by the URL decoder.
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
    // Variant bits 10 limit that hex digit to 8, 9, a or b.
    EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_FALSE(IsUUID("not-a-uuid"));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
}

// Draws of every length, across the threads' blocks of kernel bytes and
// straight from the kernel for long ones: each has its length, and no 16
// bytes ever come out twice.
TEST(Crypto, RandomBytesNeverRepeat) {
  std::mutex mu;
  std::set<std::string> seen;
  size_t draws = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Lengths 16 to 400 use both the block path (128 or less) and the direct kernel path, and
      // force repeated block refills on each thread.
      for (size_t n = 16; n <= 400; ++n) {
        std::string b = RandomBytes(n);
        ASSERT_EQ(b.size(), n);
        std::lock_guard lock(mu);
        // The first 16 bytes of each draw are compared, so a repeat anywhere in the process shows
        // as a smaller set.
        seen.insert(b.substr(0, 16));
        ++draws;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), draws);
  // A zero-length draw goes through the block path, copies nothing and returns an empty string.
  EXPECT_EQ(RandomBytes(0), "");
}

// A forked child never hands out the bytes its parent hands out next.
TEST(Crypto, AForkedChildDrawsOtherBytes) {
  (void)RandomBytes(16);  // this thread's block is filled and partly used
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's first draw sees a new fork generation, so its block is refilled from the kernel.
    std::string b = RandomBytes(16);
    // The exit status records whether all 16 bytes reached the pipe.
    ssize_t n = ::write(fds[1], b.data(), b.size());
    ::_exit(n == 16 ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent continues from its partly used block, which the child would also have used without
  // the generation reset.
  std::string mine = RandomBytes(16);
  std::string childs(16, '\0');
  size_t got = 0;
  while (got < childs.size()) {
    ssize_t n = ::read(fds[0], childs.data() + got, childs.size() - got);
    // End of input or an error stops the read, and the got check below catches a short read.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, 16u);
  EXPECT_NE(mine, childs);
}

}  // namespace
}  // namespace orvik::base
