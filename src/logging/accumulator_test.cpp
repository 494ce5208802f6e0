/*
 * Checks that Accumulator replaces repeated fields, sums counters and latencies, and lists
 * everything sorted by key, and that FromMetadata returns the accumulator only when the metadata
 * entry has the right type.
 */
#include "src/logging/accumulator.h"

#include <gtest/gtest.h>

namespace orvik::logging {
namespace {

std::string Render(const log::Attrs& attrs) {
  // A fixed time and message make the rendered line depend only on the attributes, so the test can
  // search it for a substring.
  return log::FormatJSONLine(log::Record{base::FromUnix(0), log::Level::kInfo, "m", attrs}, {});
}

TEST(Accumulator, SumsAndSortsByKey) {
  auto acc = NewAccumulator();
  acc->SetField("zeta", "z");
  acc->SetField("alpha", "first");
  acc->SetField("alpha", "replaced");
  acc->AddCounter("calls", 1);
  acc->AddCounter("calls", 2);
  acc->AddLatency("db", std::chrono::microseconds(1000));
  acc->AddLatency("db", std::chrono::microseconds(500));
  auto attrs = acc->Attrs();
  std::vector<std::string> keys;
  for (const auto& a : attrs) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "calls", "db_ms", "zeta"}));
  // "alpha" keeps its last value, the counter sums to 3, and 1000 plus 500 microseconds render as
  // 1.5.
  EXPECT_NE(Render(attrs).find(R"("alpha":"replaced","calls":3,"db_ms":1.5,"zeta":"z")"), std::string::npos)
      << Render(attrs);
}

TEST(Accumulator, FromMetadata) {
  pipeline::MetadataMap md;
  EXPECT_EQ(FromMetadata(md), nullptr);
  // An entry of the wrong type is treated the same as a missing one.
  md[kAccumulatorKey] = std::string("not an accumulator");
  EXPECT_EQ(FromMetadata(md), nullptr);
  auto acc = NewAccumulator();
  md[kAccumulatorKey] = acc;
  EXPECT_EQ(FromMetadata(md), acc);
}

}  // namespace
}  // namespace orvik::logging
