// Prefixed identifiers: "<prefix>_<body>", where the body is 16 bytes in
// lower-case unpadded base32 over "0123456789abcdefghjkmnpqrstvwxyz"
// (26 characters). Byte 0 is the version (1), bytes 1..6 the creation time
// in milliseconds since the Unix epoch (big-endian), the rest random.
//
//   auto id = ids::Parse("srv_01h2...");       // prefix "srv", version, time
//   if (auto st = ids::Validate(text, "srv"); !st) return 400;
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/base/time.h"

namespace orvik::ids {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kBodyBytes = 16;

struct ID {
  std::string Prefix;
  uint8_t Version = 0;
  base::Time CreatedAt = base::kZeroTime;
  std::array<uint8_t, kBodyBytes> Bytes{};
};

// Parse splits at the last "_" and checks the body: canonical base32 of 16
// bytes whose version byte is 1. Errors start with "ids: ".
base::Result<ID> Parse(std::string_view id);

// Validate is Parse plus a check that the prefix equals `prefix`.
base::Status Validate(std::string_view id, std::string_view prefix);

// EncodeBody writes 16 bytes in the body alphabet (26 characters).
std::string EncodeBody(const std::array<uint8_t, kBodyBytes>& bytes);

}  // namespace orvik::ids
