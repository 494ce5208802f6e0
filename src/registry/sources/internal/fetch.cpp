/*
 * Request and decoding helpers shared by the registry sources. Fetch sends one GET and returns the
 * status and body, WithQuery rebuilds a URL's query string, DecodeAnswer parses the body and the
 * typed accessors read members of the parsed value. Every accessor goes through Present, so a
 * missing and a null member both give the type's default, while a member of another type fails
 * with a decoder-style message.
 */
#include "src/registry/sources/internal/fetch.h"

#include <algorithm>

#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "lib/json/json.h"

namespace orvik::registry::sources::internal {
namespace {

// Plus signs become spaces before percent-decoding, so an escaped "%2B" survives as a literal "+".
std::string QueryUnescape(std::string_view s) { return base::PercentDecode(base::ReplaceAll(s, "+", " ")); }

// Type names for the mismatch messages; the fallback "value" covers any type the switch does not
// list.
const char* TypeName(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return "bool";
    case json::Type::kNumber:
      return "number";
    case json::Type::kString:
      return "string";
    case json::Type::kArray:
      return "array";
    case json::Type::kObject:
      return "object";
  }
  return "value";
}

base::Error Mismatch(const json::Value& v, std::string_view key, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(v), key, want);
}

// Null counts as absent, which lets every accessor below return its default for it.
const json::Value* Present(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v && !v->IsNull() ? v : nullptr;
}

}  // namespace

std::shared_ptr<http::Client> NewClient() {
  return std::make_shared<http::Client>(http::DefaultTransport(), kClientTimeout);
}

base::Result<Answer> Fetch(const base::Context& ctx, http::Client& client, const std::string& url) {
  auto parsed = http::ParseURL(url);
  // A URL that parses but is not absolute is rejected here with its own message; both failures are
  // wrapped as "failed to create request".
  if (!parsed || !parsed->IsAbsolute()) {
    return base::Wrap(parsed ? base::New("parse " + base::Quote(url) + ": missing protocol scheme") : parsed.error(),
                      "failed to create request");
  }
  http::Request req{.method = "GET", .url = url};
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", "Orvik/1.0");
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return base::Wrap(resp.error(), "failed to make request");
  Answer answer{.status = (*resp)->status};
  auto body = (*resp)->ReadBody(kMaxAnswerBytes);
  if (!body) {
    // A body that breaks off still lets a non-200 status be reported;
    // a 200 with a broken body fails in decoding.
    if (answer.status == 200) return base::Wrap(body.error(), "failed to decode response");
    return answer;
  }
  answer.body = std::move(*body);
  return answer;
}

base::Result<std::string> WithQuery(const std::string& url, const std::map<std::string, std::string>& params) {
  auto u = http::ParseURL(url);
  if (!u) return base::Wrap(u.error(), "failed to parse URL");
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!u->raw_query.empty()) {
    for (const std::string& part : base::Split(u->raw_query, "&")) {
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string key = QueryUnescape(std::string_view(part).substr(0, eq));
      // An existing parameter whose decoded key is also in params is dropped, so params replaces
      // it instead of adding a second value.
      if (params.count(key)) continue;
      pairs.emplace_back(key, eq == std::string::npos ? "" : QueryUnescape(std::string_view(part).substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : params) pairs.emplace_back(k, v);
  // Stable, so repeated keys from the original query keep their order; "?b=1&a=2&size=5" with size
  // "20" becomes "a=2&b=1&size=20".
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query += '&';
    query += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  u->raw_query = query;
  u->force_query = false;
  return u->String();
}

base::Result<json::Value> DecodeAnswer(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return base::Wrap(v.error(), "failed to decode response");
  return std::move(*v);
}

base::Result<std::string> Text(const json::Value& obj, std::string_view key) {
  const json::Value* v = Present(obj, key);
  if (!v) return std::string();
  if (!v->IsString()) return Mismatch(*v, key, "string");
  return v->AsString();
}

base::Result<bool> Flag(const json::Value& obj, std::string_view key) {
  const json::Value* v = Present(obj, key);
  if (!v) return false;
  if (!v->IsBool()) return Mismatch(*v, key, "bool");
  return v->AsBool();
}

base::Result<double> Decimal(const json::Value& obj, std::string_view key) {
  const json::Value* v = Present(obj, key);
  if (!v) return 0.0;
  if (!v->IsNumber()) return Mismatch(*v, key, "float64");
  // A number AsDouble cannot give falls back to 0.0 instead of failing.
  return v->AsDouble().value_or(0.0);
}

base::Result<int64_t> Integer(const json::Value& obj, std::string_view key) {
  const json::Value* v = Present(obj, key);
  if (!v) return int64_t{0};
  // A number AsInt64 cannot give fails with the same "int" mismatch as a non-number.
  if (!v->IsNumber() || !v->AsInt64()) return Mismatch(*v, key, "int");
  return *v->AsInt64();
}

base::Result<const json::Value*> Member(const json::Value& obj, std::string_view key) {
  const json::Value* v = Present(obj, key);
  if (!v) return static_cast<const json::Value*>(nullptr);
  if (!v->IsObject()) return Mismatch(*v, key, "object");
  return v;
}

base::Result<std::vector<const json::Value*>> Items(const json::Value& obj, std::string_view key) {
  std::vector<const json::Value*> out;
  const json::Value* v = Present(obj, key);
  if (!v) return out;
  if (!v->IsArray()) return Mismatch(*v, key, "array");
  // The pointers refer into obj, so they are only usable while obj lives.
  for (const json::Value& item : v->AsArray()) out.push_back(&item);
  return out;
}

base::Result<std::vector<std::string>> TextItems(const json::Value& obj, std::string_view key) {
  auto items = Items(obj, key);
  if (!items) return items.error();
  std::vector<std::string> out;
  for (const json::Value* item : *items) {
    // Null items are skipped; a non-string item fails with the array's key in the message.
    if (item->IsNull()) continue;
    if (!item->IsString()) return Mismatch(*item, key, "string");
    out.push_back(item->AsString());
  }
  return out;
}

std::optional<std::string> ScalarText(const json::Value& v) {
  if (v.IsString()) return v.AsString();
  // A number becomes the text NumberText gives, so no double is formatted here.
  if (v.IsNumber()) return v.NumberText();
  if (v.IsBool()) return std::string(v.AsBool() ? "true" : "false");
  return std::nullopt;
}

}  // namespace orvik::registry::sources::internal
