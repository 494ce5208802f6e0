// providers.aws.sign_req: AWS Signature Version 4 for a request object.
// Pure computation: the credentials and the time are given to the call and
// nothing is sent.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "lib/base/crypto.h"
#include "lib/rego/internal/builtin_util.h"

namespace orvik::rego::internal {

namespace {

// Prefixes every error this builtin throws.
constexpr std::string_view kFn = "providers.aws.sign_req";

// Returns the raw 32-byte HMAC-SHA256, not hex, so each result can serve as the next key in the
// signing-key chain below.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &n);
  return std::string(reinterpret_cast<char*>(mac), n);
}

// Letters, digits and "-_.~" are the only bytes never escaped.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Percent-encodes every byte outside the unreserved set (and '/' when
// keep_slash is false).
std::string UriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      // A space becomes "%20", and "/" becomes "%2F" unless keep_slash is set.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Only "%" followed by two hex digits is decoded. A trailing "%4" or "%zz" stays as written.
// plus_is_space turns "+" into a space, which is done for query parts but not paths.
std::string UriDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = base::HexDecode(s.substr(i + 1, 2));
      if (hex && hex->size() == 1) {
        out += *hex;
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::string Lower(std::string s) {
  // Lowercases ASCII letters only, byte by byte.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Header values are trimmed and inner runs of spaces collapse to one.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Returns a reference into cfg, or a shared empty string for a missing optional key. A present key
// that is not a string throws even when optional.
const std::string& ConfigString(const Value& cfg, const char* key, bool required) {
  static const std::string kEmpty;
  const Value* v = cfg.Find(key);
  if (!v) {
    if (required) ThrowBuiltin(kFn, fmt::format("invalid aws_config: missing required key {}", key));
    return kEmpty;
  }
  if (!v->is_string()) ThrowBuiltin(kFn, fmt::format("invalid aws_config: {} must be a string", key));
  return v->as_string();
}

std::optional<Value> SignRequest(BuiltinContext&, Args a) {
  const Value& req = ObjArg(kFn, a, 0);
  const Value& cfg = ObjArg(kFn, a, 1);
  // ns is read as nanoseconds since the Unix epoch, turned into a UTC timestamp below.
  int64_t ns = IntArg(kFn, a, 2);

  const std::string& access_key = ConfigString(cfg, "aws_access_key", true);
  const std::string& secret = ConfigString(cfg, "aws_secret_access_key", true);
  const std::string& service = ConfigString(cfg, "aws_service", true);
  const std::string& region = ConfigString(cfg, "aws_region", true);
  const std::string& token = ConfigString(cfg, "aws_session_token", false);
  bool unsigned_payload = false;
  if (const Value* d = cfg.Find("disable_payload_signing")) {
    if (!d->is_bool()) ThrowBuiltin(kFn, "invalid aws_config: disable_payload_signing must be a boolean");
    unsigned_payload = d->as_bool();
  }

  const Value* method_v = req.Find("method");
  const Value* url_v = req.Find("url");
  if (!method_v || !method_v->is_string()) ThrowBuiltin(kFn, "request: method must be a string");
  if (!url_v || !url_v->is_string()) ThrowBuiltin(kFn, "request: url must be a string");
  std::string method = method_v->as_string();
  // The method is uppercased, so "get" signs as "GET".
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Split the URL: scheme://host[:port]/path?query#fragment.
  std::string_view url = url_v->as_string();
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) ThrowBuiltin(kFn, fmt::format("request: invalid url {}", url));
  std::string_view rest = url.substr(scheme_end + 3);
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  size_t path_start = rest.find_first_of("/?");
  std::string host(rest.substr(0, path_start));
  // Userinfo is dropped but a port is kept: "u:p@h:8080" gives host "h:8080", which is signed as
  // the host header.
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.empty()) ThrowBuiltin(kFn, fmt::format("request: invalid url {}", url));
  rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  std::string_view path = rest, query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }

  // The payload: raw_body as given, else body as JSON.
  std::string body;
  if (const Value* raw = req.Find("raw_body")) {
    if (!raw->is_string()) ThrowBuiltin(kFn, "request: raw_body must be a string");
    body = raw->as_string();
  } else if (const Value* b = req.Find("body"); b && !b->is_null()) {
    body = b->ToJSON();
  }
  // With neither raw_body nor body, the hash is that of the empty string.
  std::string payload_hash = unsigned_payload ? "UNSIGNED-PAYLOAD" : base::SHA256Hex(body);

  // Floor division so times before the epoch round down: ns = -1 gives secs = -1, where plain
  // division would give 0. ns = 1500000000 gives 1.
  time_t secs = static_cast<time_t>(ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char amz_date[32], date[16];
  strftime(amz_date, sizeof amz_date, "%Y%m%dT%H%M%SZ", &tm);
  strftime(date, sizeof date, "%Y%m%d", &tm);

  // Headers: the request's own, then the ones the signature needs.
  std::vector<std::pair<Value, Value>> out_headers;
  std::vector<std::pair<std::string, std::string>> canon;
  if (const Value* hs = req.Find("headers")) {
    if (!hs->is_object()) ThrowBuiltin(kFn, "request: headers must be an object");
    for (const auto& [k, v] : hs->members()) {
      if (!k.is_string()) ThrowBuiltin(kFn, "request: header names must be strings");
      // Non-string header values are signed as their JSON text, so the number 5 becomes "5".
      std::string value = v.is_string() ? v.as_string() : v.ToJSON();
      std::string name = Lower(k.as_string());
      // Any Authorization from the caller is dropped, since the signed one is appended at the end.
      if (name == "authorization") continue;
      out_headers.emplace_back(k, Value::String(value));
      canon.emplace_back(name, CanonicalValue(value));
    }
  }
  // Replaces any same-named header, case-insensitively in the output and exactly in canon, whose
  // names are already lowercase. A caller's "Host" is thus replaced by the URL's host.
  auto add = [&](const char* name, const std::string& value) {
    auto same = [&](const auto& h) { return h.first == name; };
    canon.erase(std::remove_if(canon.begin(), canon.end(), same), canon.end());
    out_headers.erase(std::remove_if(out_headers.begin(), out_headers.end(),
                                     [&](const auto& h) { return Lower(h.first.as_string()) == name; }),
                      out_headers.end());
    canon.emplace_back(name, value);
    out_headers.emplace_back(Value::String(name), Value::String(value));
  };
  add("host", host);
  add("x-amz-date", amz_date);
  add("x-amz-content-sha256", payload_hash);
  if (!token.empty()) add("x-amz-security-token", token);
  // Sorting by name, then value, orders the canonical lines. Repeated names are kept as separate
  // lines, and signed_headers becomes a list like "host;x-amz-content-sha256;x-amz-date".
  std::sort(canon.begin(), canon.end());

  std::string canonical_headers, signed_headers;
  for (const auto& [k, v] : canon) {
    canonical_headers += k + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ";";
    signed_headers += k;
  }

  // Query parameters sorted by encoded name, then value.
  std::vector<std::pair<std::string, std::string>> params;
  // Example: "b=2&a=x+y&&c" gives "a=x%20y&b=2&c=". Empty pieces are skipped, and a name without
  // "=" gets an empty value.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    std::string k = UriEncode(UriDecode(kv.substr(0, eq), true), false);
    std::string v = eq == std::string_view::npos ? "" : UriEncode(UriDecode(kv.substr(eq + 1), true), false);
    params.emplace_back(std::move(k), std::move(v));
  }
  std::sort(params.begin(), params.end());
  std::string canonical_query;
  for (const auto& [k, v] : params) {
    if (!canonical_query.empty()) canonical_query += "&";
    canonical_query += k + "=" + v;
  }

  // S3 paths are encoded once; other services encode the escaped path again.
  std::string decoded = UriDecode(path, false);
  std::string canonical_uri = path.empty() ? "/" : UriEncode(decoded, true);
  if (service != "s3" && !path.empty()) canonical_uri = UriEncode(canonical_uri, true);

  // canonical_headers ends in a newline, so a blank line separates it from signed_headers.
  std::string canonical_request = method + "\n" + canonical_uri + "\n" + canonical_query + "\n" + canonical_headers +
                                  "\n" + signed_headers + "\n" + payload_hash;
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, base::SHA256Hex(canonical_request));
  // The signing key is chained through date, region, service and "aws4_request", the same parts as
  // scope. It is wiped after use, but the secret string is not.
  std::string key = Hmac("AWS4" + secret, date);
  key = Hmac(key, region);
  key = Hmac(key, service);
  key = Hmac(key, "aws4_request");
  std::string signature = base::HexEncode(Hmac(key, to_sign));
  OPENSSL_cleanse(key.data(), key.size());

  out_headers.emplace_back(Value::String("Authorization"),
                           Value::String(fmt::format("AWS4-HMAC-SHA256 Credential={}/{},SignedHeaders={},Signature={}",
                                                     access_key, scope, signed_headers, signature)));
  std::vector<std::pair<Value, Value>> out;
  // Every request member except headers is copied through, then headers is replaced by the signed
  // set ending in Authorization.
  for (const auto& [k, v] : req.members()) {
    if (!(k.is_string() && k.as_string() == "headers")) out.emplace_back(k, v);
  }
  out.emplace_back(Value::String("headers"), Value::Object(std::move(out_headers)));
  return Value::Object(std::move(out));
}

}  // namespace

// Registers the builtin with three arguments: the request object, the config object and the time
// in nanoseconds.
void RegisterAWS(BuiltinMap& m) { Add(m, "providers.aws.sign_req", 3, SignRequest); }

}  // namespace orvik::rego::internal
