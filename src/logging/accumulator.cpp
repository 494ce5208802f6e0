/*
 * Gathers extra log fields for one call in three maps guarded by one mutex: SetField replaces a
 * value, while AddCounter and AddLatency add to a running sum. Attrs copies all three under the
 * lock into one list, renames latencies with an "_ms" suffix, and sorts the list by key.
 * FromMetadata returns the accumulator only when the metadata entry holds exactly a shared_ptr to
 * an Accumulator.
 */
#include "src/logging/accumulator.h"

#include <algorithm>

namespace orvik::logging {

std::shared_ptr<Accumulator> NewAccumulator() { return std::make_shared<Accumulator>(); }

void Accumulator::SetField(std::string key, log::Value value) {
  std::lock_guard<std::mutex> lock(mu_);
  fields_[std::move(key)] = std::move(value);
}

void Accumulator::AddCounter(const std::string& key, int64_t delta) {
  std::lock_guard<std::mutex> lock(mu_);
  counters_[key] += delta;
}

void Accumulator::AddLatency(const std::string& key, base::Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  latencies_[key] += d;
}

log::Attrs Accumulator::Attrs() const {
  std::lock_guard<std::mutex> lock(mu_);
  log::Attrs out;
  out.reserve(fields_.size() + counters_.size() + latencies_.size());
  for (const auto& [k, v] : fields_) out.push_back({k, v});
  for (const auto& [k, v] : counters_) out.push_back({k, v});
  // The tick count is divided by 1e6; the test's 1000 plus 500 microseconds come out as 1.5.
  for (const auto& [k, v] : latencies_) out.push_back({k + "_ms", static_cast<double>(v.count()) / 1e6});
  // A stable sort keeps fields, then counters, then latencies in that order when two of them share
  // a key.
  std::stable_sort(out.begin(), out.end(), [](const log::Attr& a, const log::Attr& b) { return a.key < b.key; });
  return out;
}

std::shared_ptr<Accumulator> FromMetadata(const pipeline::MetadataMap& metadata) {
  auto it = metadata.find(kAccumulatorKey);
  if (it == metadata.end()) return nullptr;
  // The pointer form of any_cast returns null on a type mismatch instead of throwing, so a wrong
  // type yields nullptr.
  if (const auto* acc = std::any_cast<std::shared_ptr<Accumulator>>(&it->second)) return *acc;
  return nullptr;
}

}  // namespace orvik::logging
