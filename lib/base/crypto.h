// Ids, hashes, encodings and secure randomness (hashes through OpenSSL,
// random bytes from the kernel's generator).
//
//   std::string id = base::NewUUID();                 // RFC 4122 version 4
//   std::string h  = base::SHA256Hex("abc");          // 64 lower-case hex digits
//   std::string t  = base::Base64URLEncode(bytes, /*padding=*/false);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace orvik::base {

// RandomBytes returns n bytes from the operating system's secure source.
std::string RandomBytes(size_t n);

// NewUUID returns a random version-4 UUID in canonical lower-case form.
std::string NewUUID();
// IsUUID reports whether s is a UUID in 8-4-4-4-12 hex form (any case).
bool IsUUID(std::string_view s);

// SHA256 returns the 32-byte digest; SHA256Hex its lower-case hex form.
std::string SHA256(std::string_view data);
std::string SHA256Hex(std::string_view data);
// HMACSHA256 returns the 32-byte MAC of data under key.
std::string HMACSHA256(std::string_view key, std::string_view data);

std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

// Base64 (standard alphabet) and base64url; padding on request. Decoding
// accepts input with or without padding.
std::string Base64Encode(std::string_view bytes, bool padding = true);
std::string Base64URLEncode(std::string_view bytes, bool padding = false);
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64URLDecode(std::string_view text);

// ConstantTimeEqual compares without leaking where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace orvik::base
