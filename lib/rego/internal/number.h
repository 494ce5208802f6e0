// Exact decimal numbers for the values that do not fit int64 or a double.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/rego/value.h"

namespace orvik::rego::internal {

// Decimal is digits × 10^exp with no leading or trailing zeros in digits
// (zero is digits "" ). It is exact, never rounded.
struct Decimal {
  bool neg = false;
  std::string digits;
  int64_t exp = 0;

  bool is_zero() const { return digits.empty(); }
  bool is_integer() const { return digits.empty() || exp >= 0; }
  void Normalize();
};

std::optional<Decimal> ParseDecimal(std::string_view text);
Decimal DecimalFromInt(int64_t i);
Decimal DecimalFromDouble(double d);
int CompareDecimal(const Decimal& a, const Decimal& b);
// DecimalText writes plain notation for moderate exponents, e-notation else.
std::string DecimalText(const Decimal& d);
// Exact arithmetic.
Decimal AddDecimal(const Decimal& a, const Decimal& b);
Decimal SubDecimal(const Decimal& a, const Decimal& b);
Decimal MulDecimal(const Decimal& a, const Decimal& b);
// ToValue turns a decimal into the smallest form that keeps it exactly.
Value DecimalToValue(const Decimal& d);
// ValueToDecimal is exact for every number.
Decimal ValueToDecimal(const Value& v);
// FormatDouble writes the shortest text that reads back as d.
std::string FormatDouble(double d);

}  // namespace orvik::rego::internal
