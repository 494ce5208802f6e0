// Resource: the attributes that describe the process producing telemetry.
#pragma once

#include <string>
#include <vector>

#include "lib/base/result.h"
#include "src/observability/attribute.h"

namespace orvik::observability {

// kSchemaURL is the semantic-conventions schema the gateway's resource
// follows.
inline constexpr const char* kSchemaURL = "https://opentelemetry.io/schemas/1.26.0";

struct Resource {
  std::vector<KeyValue> attributes;  // unique keys, in order of first setting
  std::string schema_url;

  // Find returns the attribute's value, or nullptr.
  const AttrValue* Find(const std::string& key) const;
  void Set(std::string key, AttrValue value);
};

// ResourceFromEnv reads OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", values
// percent-decoded) and OTEL_SERVICE_NAME (which wins for "service.name").
// A malformed member is reported as an error; the members that parsed are
// still returned.
Resource ResourceFromEnv(base::Status* problem = nullptr);

// MergeResources gives base's attributes overwritten by update's. Two
// different non-empty schema URLs conflict: the result then has no schema
// URL and the error says so.
Resource MergeResources(const Resource& base, const Resource& update, base::Status* problem = nullptr);

}  // namespace orvik::observability
