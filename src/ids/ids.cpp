/*
 * Parses and validates prefixed ids and encodes their 16-byte body. Parse splits off the prefix at
 * the last underscore and decodes the body with Decode. It then re-encodes the bytes with
 * EncodeBody and demands the same text, which rejects upper case and stray trailing bits. Only
 * after that does it check the version and read the creation time. Validate is Parse plus a prefix
 * comparison.
 */
#include "src/ids/ids.h"

#include <string>
#include <vector>

#include "lib/base/strings.h"

namespace orvik::ids {
namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// Upper-case letters decode too, so that they are reported as a
// non-canonical body rather than as garbage.
int ValueOf(char c) {
  // Case folding happens here, so an upper-case body decodes to the right bytes and fails only at
  // the canonical check in Parse.
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  size_t i = kAlphabet.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

// Decode reads unpadded base32; trailing bits that do not fill a byte are
// ignored here and caught by the canonical re-encoding check.
base::Result<std::vector<uint8_t>> Decode(std::string_view s) {
  size_t rem = s.size() % 8;
  // Unpadded base32 never ends with 1, 3 or 6 spare characters. A 25-character body (remainder 1)
  // is refused here, 26 characters (remainder 2) give 16 bytes, and 28 characters give 17.
  if (rem == 1 || rem == 3 || rem == 6) {
    return base::Errorf("illegal base32 data at input byte {}", s.size() - 1);
  }
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = ValueOf(s[i]);
    if (v < 0) return base::Errorf("illegal base32 data at input byte {}", i);
    // Old bits may shift off the top of acc, but only its low bits are read, so the wrap does not
    // matter.
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string EncodeBody(const std::array<uint8_t, kBodyBytes>& bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
  }
  // 16 bytes are 128 bits. 25 full characters take 125 of them, and the last 3 bits are shifted
  // left with two zero bits into a 26th character.
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

base::Result<ID> Parse(std::string_view id) {
  size_t sep = id.rfind('_');
  // sep == 0 means an empty prefix, which is refused like a missing separator.
  if (sep == std::string_view::npos || sep == 0) {
    return base::Errorf("ids: malformed id {}: missing prefix separator", base::Quote(id));
  }
  std::string_view body = id.substr(sep + 1);
  auto raw = Decode(body);
  if (!raw) return base::Wrapf(raw.error(), "ids: decode body of {}", base::Quote(id));
  if (raw->size() != kBodyBytes) {
    return base::Errorf("ids: id {} decoded to {} bytes, want {}", base::Quote(id), raw->size(), kBodyBytes);
  }
  ID out;
  for (size_t i = 0; i < kBodyBytes; ++i) out.Bytes[i] = (*raw)[i];
  // Re-encoding must reproduce the body exactly, so any other spelling of the same bytes is
  // refused.
  if (EncodeBody(out.Bytes) != body) return base::Errorf("ids: non-canonical body {}", base::Quote(body));
  if (out.Bytes[0] != kVersion) {
    return base::Errorf("ids: id {} has unknown version {}", base::Quote(id), static_cast<int>(out.Bytes[0]));
  }
  int64_t ms = 0;
  // Bytes 1..6 read big-endian give a 48-bit millisecond count. For example, 1765800000123 splits
  // below into 1765800000 s and 123000000 ns.
  for (size_t i = 1; i <= 6; ++i) ms = (ms << 8) | out.Bytes[i];
  out.Prefix = std::string(id.substr(0, sep));
  out.Version = out.Bytes[0];
  out.CreatedAt = base::FromUnix(ms / 1000, (ms % 1000) * 1000000);
  return out;
}

base::Status Validate(std::string_view id, std::string_view prefix) {
  auto parsed = Parse(id);
  if (!parsed) return parsed.error();
  if (parsed->Prefix != prefix) {
    return base::Errorf("ids: id {} has prefix {}, want {}", base::Quote(id), base::Quote(parsed->Prefix),
                        base::Quote(prefix));
  }
  return base::Ok();
}

}  // namespace orvik::ids
