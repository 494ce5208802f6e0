// What both registry sources share: the request they send, reading a JSON
// answer and typed access to the members they use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/client.h"
#include "lib/json/value.h"

namespace orvik::registry::sources::internal {

// kClientTimeout bounds one request, answer included.
inline constexpr std::chrono::seconds kClientTimeout{10};
// kMaxAnswerBytes bounds an answer: package documents of busy npm packages
// run to several megabytes, anything far beyond is not a registry answer.
inline constexpr size_t kMaxAnswerBytes = 64u << 20;

std::shared_ptr<http::Client> NewClient();

// Answer is a received status and body.
struct Answer {
  int status = 0;
  std::string body;
};

// Fetch sends a GET with the registries' headers ("Accept"
// "application/json", "User-Agent" "Orvik/1.0") and reads the answer.
// Errors: "failed to create request: %w", "failed to make request: %w".
base::Result<Answer> Fetch(const base::Context& ctx, http::Client& client, const std::string& url);

// WithQuery keeps the query parameters url already has, sets params, and
// encodes them all in alphabetical order of their keys with form encoding.
// Error: "failed to parse URL: %w".
base::Result<std::string> WithQuery(const std::string& url, const std::map<std::string, std::string>& params);

// DecodeAnswer parses a JSON answer ("failed to decode response: %w").
base::Result<json::Value> DecodeAnswer(std::string_view body);

// Typed member access for decoding: a member that is missing or null
// leaves the default; one of another type fails, as a decoder would.
base::Result<std::string> Text(const json::Value& obj, std::string_view key);
base::Result<bool> Flag(const json::Value& obj, std::string_view key);
base::Result<double> Decimal(const json::Value& obj, std::string_view key);
base::Result<int64_t> Integer(const json::Value& obj, std::string_view key);
// Member returns the object under key, or nullptr when missing or null; an
// other type fails.
base::Result<const json::Value*> Member(const json::Value& obj, std::string_view key);
// Items returns the array under key (empty when missing or null).
base::Result<std::vector<const json::Value*>> Items(const json::Value& obj, std::string_view key);
// TextItems returns a list of texts under key.
base::Result<std::vector<std::string>> TextItems(const json::Value& obj, std::string_view key);

// ScalarText is the text of a string, number or boolean; nullopt otherwise.
std::optional<std::string> ScalarText(const json::Value& v);

}  // namespace orvik::registry::sources::internal
