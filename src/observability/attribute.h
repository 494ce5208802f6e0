// Attributes of spans, events, metric points and resources.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace orvik::observability {

// AttrValue is a text, a 64-bit integer, a floating-point number or a flag.
using AttrValue = std::variant<std::string, int64_t, double, bool>;

struct KeyValue {
  std::string key;
  AttrValue value;
  bool operator==(const KeyValue&) const = default;
};

// AttrText is the value when it is a text, else the empty text.
const std::string& AttrText(const AttrValue& v);

}  // namespace orvik::observability
