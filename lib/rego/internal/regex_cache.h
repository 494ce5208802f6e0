// Compiled RE2 expressions, one per pattern text, shared by all threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/rego/value.h"

namespace re2 {
class RE2;
}

namespace orvik::rego::internal {

class LiteralFilter;

struct CompiledRegex {
  std::unique_ptr<re2::RE2> re;  // null when the pattern is invalid
  std::string error;
  CompiledRegex();
  ~CompiledRegex();
  // MayMatch is false when re cannot match text (a string value), as its
  // literal filter shows without running it; texts too short to be worth
  // it always pass. The filter is built on first use.
  bool MayMatch(const Value& text) const;

 private:
  mutable std::atomic<bool> filter_built_{false};
  mutable std::mutex filter_mu_;
  mutable std::unique_ptr<const LiteralFilter> filter_;
};

// GetRegex returns the compiled pattern (cached); never null.
std::shared_ptr<const CompiledRegex> GetRegex(std::string_view pattern);

// FastRegex is GetRegex behind a small per-thread cache keyed by the
// pattern string's address (checked against its text), so the common case
// takes no lock and hashes nothing. The reference stays valid until this
// thread's next FastRegex call.
const CompiledRegex& FastRegex(const std::string& pattern);

// PatternFront is a per-thread table in front of a shared cache of compiled
// patterns: an entry is found by the address of the pattern's text (a
// policy passes the same string values call after call) and checked
// against the text itself and the rest of the key, so an address that a
// new text reuses is no false hit. A policy loops over lists of tens of
// patterns, so each address may sit in one of four places of its set:
// patterns that fall into one set do not keep pushing each other out.
template <class Extra, class V>
class PatternFront {
 public:
  // Get returns the value for (text, extra), calling make(text, extra) to
  // fill an entry that misses. The reference stays valid until this
  // table's next Get.
  template <class Make>
  const V& Get(const std::string& text, const Extra& extra, Make&& make) {
    Entry* set = &entries_[SetOf(&text) * kWays];
    for (size_t w = 0; w < kWays; ++w) {
      Entry& e = set[w];
      if (e.addr == &text && e.text == text && e.extra == extra) return e.value;
    }
    uint8_t& victim = next_[SetOf(&text)];
    Entry& e = set[victim];
    victim = static_cast<uint8_t>((victim + 1) % kWays);
    e.value = make(text, extra);
    e.addr = &text;
    e.text = text;
    e.extra = extra;
    return e.value;
  }

 private:
  static constexpr size_t kSets = 64;
  static constexpr size_t kWays = 4;
  struct Entry {
    const std::string* addr = nullptr;
    std::string text;
    Extra extra{};
    V value{};
  };
  static size_t SetOf(const std::string* p) {
    // Fibonacci hashing: heap addresses differ mostly in their middle bits.
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) * 0x9E3779B97F4A7C15ull) >> 58);
  }
  Entry entries_[kSets * kWays];
  uint8_t next_[kSets] = {};
};

}  // namespace orvik::rego::internal
