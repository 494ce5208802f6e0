// Model attribution: the "_meta" objects of a call's raw request and raw
// response, decoded strictly into their expected shapes without building a
// tree of the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::pipeline::internal {

struct ModelUsageMeta {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
};

struct ModelMeta {
  std::string orvik_model;  // "orvik.model"
  std::string model;        // "model"
  std::optional<ModelUsageMeta> orvik_usage;  // "orvik.usage"
  std::optional<ModelUsageMeta> usage;        // "usage"

  // Model is "orvik.model" unless empty, else "model"; Usage prefers
  // "orvik.usage".
  const std::string& Model() const { return orvik_model.empty() ? model : orvik_model; }
  const std::optional<ModelUsageMeta>& Usage() const { return orvik_usage ? orvik_usage : usage; }
};

// RequestModelMeta reads params._meta of a raw JSON-RPC request;
// ResponseModelMeta reads _meta of a raw result. Text that is not JSON, or
// any value of the wrong type on the way (a number where a text belongs, a
// fraction where an integer belongs, params that is not an object), gives
// no meta at all.
std::optional<ModelMeta> RequestModelMeta(std::string_view raw);
std::optional<ModelMeta> ResponseModelMeta(std::string_view raw);

struct ModelAttribution {
  std::string model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
};

// AttributeModel chooses the model and token counts of a call.
ModelAttribution AttributeModel(std::string_view raw_request, std::string_view raw_response);

}  // namespace orvik::pipeline::internal
