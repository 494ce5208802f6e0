/*
 * Provides random bytes, UUIDs, SHA-256 and HMAC digests, hex and base64 codecs, and constant-time
 * comparison. Short random draws come from a per-thread 512-byte block filled by getrandom, each
 * range wiped once it is copied out; longer draws go straight to the kernel. A counter that
 * pthread_atfork bumps in the child makes every thread drop its inherited block on its next draw
 * after a fork. Both base64 variants share EncodeWith, which takes the alphabet, and DecodeWith,
 * which strips trailing '=' and gathers 6 bits per character.
 */
#include "lib/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/base/strings.h"

namespace orvik::base {

namespace {

// FromKernel fills out from the kernel's generator. Without a working random
// source no id or secret is safe to make.
void FromKernel(unsigned char* out, size_t n) {
  // getrandom may return fewer bytes than asked, so the loop continues until n bytes are filled.
  // EINTR retries, and any other error aborts.
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

// Each thread reads the kernel's generator a block at a time and hands the
// bytes out once each, wiping them as they go: a call's ids cost a copy,
// not one system call (or a pass through OpenSSL's generator, several
// microseconds) apiece. A forked child starts on a fresh block, so it
// never hands out what its parent does.
constexpr size_t kBlock = 512;

// Bumped only by the child-side fork handler, the third argument to pthread_atfork.
std::atomic<uint64_t> fork_generation{0};

struct Block {
  unsigned char bytes[kBlock];
  // used == kBlock marks the block as empty, so a thread's first draw refills it.
  size_t used = kBlock;
  uint64_t generation = 0;
  ~Block() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

thread_local Block block;

}  // namespace

std::string RandomBytes(size_t n) {
  static std::once_flag once;
  // The fork handler is installed once per process, on the first draw.
  std::call_once(once, [] {
    ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
  std::string out(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // Draws above 128 bytes, for example 200, bypass the block; a 16-byte UUID draw uses it.
  if (n > kBlock / 4) {  // a key or a long token: straight from the kernel
    FromKernel(dst, n);
    return out;
  }
  Block& b = block;
  const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  // The generation differs only in a forked child, which drops the block it inherited because the
  // parent may hand out the same bytes.
  if (b.generation != generation) {
    OPENSSL_cleanse(b.bytes, sizeof b.bytes);
    b.used = kBlock;
    b.generation = generation;
  }
  // Too few bytes left refills the whole block. With used = 500 and n = 16, only 12 remain, so the
  // block is refilled and used restarts at 0.
  if (kBlock - b.used < n) {
    FromKernel(b.bytes, kBlock);
    b.used = 0;
  }
  std::memcpy(dst, b.bytes + b.used, n);
  // Wiped right after copying, so each byte goes out once and the block keeps no copy of it.
  OPENSSL_cleanse(b.bytes + b.used, n);
  b.used += n;
  return out;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // Sets the version nibble to 4 and the top variant bits to 10, as a version-4 UUID requires.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string id = HexEncode(b);
  id.reserve(36);
  // Hyphens are inserted in increasing order, so each position already counts the earlier ones; 32
  // hex digits become 36 characters in 8-4-4-4-12 form.
  for (size_t at : {8, 13, 18, 23}) id.insert(at, 1, '-');
  return id;
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string SHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC writes the MAC length into len, which is 32 for SHA-256.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string HexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

namespace {
std::string EncodeWith(std::string_view bytes, const char* alphabet, bool padding) {
  std::string out;
  // Four characters per started group of three bytes; for example 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Only whole three-byte groups are handled here; a remainder of 1 or 2 bytes is handled below.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives 2 characters and two give 3; "f" becomes "Zg", plus "==" when padding
  // is requested.
  if (rest == 1) {
    uint32_t v = u(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (padding) out += "==";
  } else if (rest == 2) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (padding) out += "=";
  }
  return out;
}

Result<std::string> DecodeWith(std::string_view text, bool url) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == (url ? '-' : '+')) v = 62;
    else if (c == (url ? '_' : '/')) v = 63;
    else return Errorf("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is emitted whenever 8 bits are pending; the low leftover bits stay in acc for the
    // next character.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Only a length of 4k+1 leaves 6 bits, which cannot form a byte. With 1 character bits is 6;
  // with 2 it is 4, with 3 it is 2 and with 4 it is 0.
  if (bits >= 6) return Errorf("illegal base64 data at input byte {}", text.size());
  return out;
}
}  // namespace

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return New("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
    // The error reports the numeric code of the first invalid character in the pair.
    if (hi < 0 || lo < 0) return Errorf("encoding/hex: invalid byte: {}", static_cast<int>(hi < 0 ? hex[i] : hex[i + 1]));
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string Base64Encode(std::string_view b, bool padding) {
  return EncodeWith(b, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", padding);
}
std::string Base64URLEncode(std::string_view b, bool padding) {
  return EncodeWith(b, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", padding);
}
Result<std::string> Base64Decode(std::string_view t) { return DecodeWith(t, false); }
Result<std::string> Base64URLDecode(std::string_view t) { return DecodeWith(t, true); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Differing lengths return at once; only contents of equal length are compared in constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvik::base
