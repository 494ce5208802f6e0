// Gathering the string values of JSON documents under a byte budget, for
// guardrail checks that compare or match text.
//
//   auto [strings, partial] = jsonscan::Collect(value, 262144);
//   auto r = jsonscan::CollectJSONStringValues(raw_response, 10 << 20);
//
// Both ways collect string values only, never object keys, and report when
// the budget or the nesting depth cut the result short ("partial"); callers
// treat a partial result as an incomplete scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/value.h"

namespace orvik::jsonscan {

// kMaxDepth is the deepest nesting the walk visits (the root is depth 0).
inline constexpr int kMaxDepth = 16;
// kMaxCollectJSONInput is the longest text CollectJSON decodes.
inline constexpr size_t kMaxCollectJSONInput = 1048576;

// Collector walks decoded values, sharing one budget across walks. Once
// partial it collects nothing more.
class Collector {
 public:
  explicit Collector(int64_t budget);
  void Walk(const json::Value& v);
  const std::vector<std::string>& Out() const { return out_; }
  std::vector<std::string>& Out() { return out_; }
  bool Partial() const { return partial_; }

 private:
  void walk(const json::Value& v, int depth);
  int64_t collected_ = 0;
  int64_t budget_;
  bool partial_;
  std::vector<std::string> out_;
};

// Field is one text of a request as the guardrail policies read it: an
// object member's name or a string value, with the path that leads to it
// ("tool_params.files.0.path"; a member's name carries its member's path).
struct Field {
  std::string label;
  std::string_view value;  // as sent: the walked document's own text, valid while it is
  std::string canonical;   // Canonical(value); empty when it equals value
  std::string folded;      // FoldCase of the canonical form
  bool key = false;
};

// FieldCollector walks decoded values like Collector, sharing one budget
// across walks, but also collects member names and gives each text its
// canonical form (computed once, here). Names and values both count
// against the budget; nesting deeper than kMaxDepth marks it partial.
class FieldCollector {
 public:
  explicit FieldCollector(int64_t budget);
  // Walk visits v with root as the label of v itself. The fields refer to
  // v's texts, so v must outlive them (a temporary is refused).
  void Walk(const json::Value& v, const std::string& root);
  void Walk(json::Value&& v, const std::string& root) = delete;
  // Add collects one text that is not part of a document (a resource URI);
  // the field refers to value, which must outlive it.
  void Add(const std::string& label, const std::string& value);
  void Add(const std::string& label, std::string&& value) = delete;
  const std::vector<Field>& Fields() const { return fields_; }
  std::vector<Field>& Fields() { return fields_; }
  bool Partial() const { return partial_; }

 private:
  void walk(const json::Value& v, std::string& label, int depth);
  bool take(const std::string& label, const std::string& text, bool key);
  int64_t collected_ = 0;
  int64_t budget_;
  bool partial_;
  std::vector<Field> fields_;
};

struct Collected {
  std::vector<std::string> strings;
  bool partial = false;
};

// Collect walks one value with a new collector; members of an object are
// visited in byte order of their names.
Collected Collect(const json::Value& v, int64_t budget);
// CollectJSON decodes text (at most 1 MiB, else partial without decoding)
// and collects it; a decoding failure is returned.
base::Result<Collected> CollectJSON(std::string_view text, int64_t budget);
// CollectJSONStringValues scans raw JSON text in one pass without building a
// tree: strings in document order, stopping as partial at the budget.
// Errors: "unexpected object close at byte %d", "unexpected array close at
// byte %d", "unterminated JSON string", "decode JSON string at byte %d: %w",
// "incomplete JSON".
base::Result<Collected> CollectJSONStringValues(std::string_view text, int64_t budget);

}  // namespace orvik::jsonscan
