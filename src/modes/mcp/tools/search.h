// The registry hits of orvik_search (also the candidates of adding by
// name), exposed for tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/json/value.h"
#include "src/registry/registry.h"

namespace orvik::mcptools {

struct SearchResultDTO {
  std::string Name, InstallName, DisplayName, Description, Source, Version, Author, Homepage, Repository;
  std::vector<std::string> RequiredEnv;
  int64_t WeeklyDownloads = 0;
  bool Official = false;
  bool Verified = false;
};

// toSearchDTO copies a hit with every text cleaned of control characters
// and bounded in length.
SearchResultDTO toSearchDTO(const registry::SearchResult& hit);
json::Value SearchResultDTOJSON(const SearchResultDTO& dto);
json::Value searchResultItemSchema();
// sanitizeRegistryText makes one model-facing line of at most 120 code
// points.
std::string sanitizeRegistryText(std::string_view text);
std::string formatDownloads(int64_t count);
std::string renderSearchText(const std::string& query, const std::vector<registry::SearchResult>& hits);

}  // namespace orvik::mcptools
