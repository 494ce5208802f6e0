// Proleptic Gregorian calendar arithmetic on days since 1970-01-01.
#pragma once

#include <cstdint>

namespace orvik::rego::internal {

// Converts between dates and day counts from 1970-01-01 in 400-year eras of 146097 days, counting
// years from March so the leap day falls last. DaysFromCivil and CivilFromDays are inverses.
// FloorDivide rounds toward negative infinity, e.g. FloorDivide(-1, 86400) is -1.
inline int64_t FloorDivide(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

inline bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline int DaysInMonth(int64_t y, int64_t m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeap(y)) return 29;
  // m must be 1 to 12, or the table is read out of range.
  return kDays[m - 1];
}

// Days since 1970-01-01 of a date (month 1-12).
inline int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count in the previous year, e.g. 2000-02-29 becomes day 365 of year 1999.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

inline void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  // Undoes the March-based year, so January and February move to the next year.
  y += m <= 2;
}

}  // namespace orvik::rego::internal
