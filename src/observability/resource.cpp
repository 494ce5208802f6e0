/*
 * Resource attribute helpers: keyed lookup and upsert over an ordered list, parsing of
 * OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME, and merging in which the update wins. Set keeps
 * first-insertion order and replaces values in place, so a key never appears twice. Parse and
 * merge problems go to an optional Status out-parameter, and a usable Resource is still returned.
 */
#include "src/observability/resource.h"

#include <cstdlib>

#include "lib/base/strings.h"

namespace orvik::observability {

// Non-string values return a static empty string, so the returned reference stays valid.
const std::string& AttrText(const AttrValue& v) {
  static const std::string empty;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return empty;
}

// Linear scan; the pointer is valid until attributes is next changed.
const AttrValue* Resource::Find(const std::string& key) const {
  for (const auto& kv : attributes) {
    if (kv.key == key) return &kv.value;
  }
  return nullptr;
}

void Resource::Set(std::string key, AttrValue value) {
  for (auto& kv : attributes) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  attributes.push_back(KeyValue{std::move(key), std::move(value)});
}

namespace {

// Each %XY becomes one byte, so "a%2Cb" gives hi 2 and lo 12, byte 44, ','. A '%' with fewer than
// two characters after it, as in "%4", is an error.
base::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return base::New("invalid percent escape");
    int hi = base::HexDigitValue(s[i + 1]), lo = base::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return base::New("invalid percent escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

Resource ResourceFromEnv(base::Status* problem) {
  Resource r;
  std::vector<std::string> bad;
  // Empty members are skipped. Members with no '=', an empty key or a bad escape are collected in
  // bad and skipped while the rest are kept, and only values are percent-decoded.
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES"); env && *env) {
    for (const std::string& member : base::Split(env, ",")) {
      std::string_view m = base::TrimSpace(member);
      if (m.empty()) continue;
      size_t eq = m.find('=');
      if (eq == std::string_view::npos) {
        bad.emplace_back(m);
        continue;
      }
      std::string key(base::TrimSpace(m.substr(0, eq)));
      auto value = PercentDecode(base::TrimSpace(m.substr(eq + 1)));
      if (key.empty() || !value) {
        bad.emplace_back(m);
        continue;
      }
      r.Set(std::move(key), *value);
    }
  }
  // Applied after the attribute list, so it overrides a service.name member.
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name && *name) r.Set("service.name", std::string(name));
  if (problem) {
    if (bad.empty()) {
      *problem = base::Ok();
    } else {
      *problem = base::Errorf("malformed OTEL_RESOURCE_ATTRIBUTES members: {}", base::JoinStrings(bad, ", "));
    }
  }
  return r;
}

Resource MergeResources(const Resource& base, const Resource& update, base::Status* problem) {
  Resource out = base;
  for (const auto& kv : update.attributes) out.Set(kv.key, kv.value);
  if (problem) *problem = base::Ok();
  // An empty base schema takes the update's. Two different non-empty schemas clear the URL and
  // report a conflict, while equal schemas or an empty update keep the base's.
  if (base.schema_url.empty()) {
    out.schema_url = update.schema_url;
  } else if (!update.schema_url.empty() && update.schema_url != base.schema_url) {
    out.schema_url.clear();
    if (problem) *problem = base::Errorf("conflicting schema URL: {} and {}", base.schema_url, update.schema_url);
  }
  return out;
}

}  // namespace orvik::observability
