/*
 * HTTP-side helpers for export routes: they parse format words and JSON request bodies, write JSON
 * error replies and download headers, and trim and dedupe posted ids. `SinkDestination` gathers
 * rendered rows in a buffer and hands them to the stream sink in chunks of at least kFlushAt
 * bytes, plus whatever is left when Flush is called.
 */
#include "src/exporthttp/exporthttp.h"

#include <set>
#include <utility>

#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace orvik::exporthttp {
namespace {

// Enough rows per write that a large export is not one syscall per row.
constexpr size_t kFlushAt = 256 * 1024;

// The white space set includes the ASCII controls 0x09–0x0D besides the blank and the Unicode
// space separators.
bool IsUnicodeSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trim strips Unicode white space from both ends of valid UTF-8 text.
std::string Trim(std::string_view s) {
  // The lead byte sets the sequence length. An invalid lead byte or a sequence cut short by the
  // end of the text gives U+FFFD with length 1, which is not white space, so trimming stops there.
  // Continuation bytes are not checked.
  auto decode = [](std::string_view t, size_t i, size_t* len) -> uint32_t {
    auto b = static_cast<unsigned char>(t[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > t.size()) {
      *len = 1;
      return 0xFFFD;
    }
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
    *len = n;
    return cp;
  };
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    if (!IsUnicodeSpace(decode(s, begin, &len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    uint32_t c = decode(s, start, &len);
    // If the decoded length does not end exactly at end, for example a stray continuation byte,
    // trimming stops and the tail is kept.
    if (start + len != end || !IsUnicodeSpace(c)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::optional<Format> ParseFormat(std::string_view word) {
  if (word.empty() || word == "csv") return Format{"csv", "text/csv; charset=utf-8"};
  if (word == "json") return Format{"json", "application/json"};
  return std::nullopt;
}

void WriteErrorObject(http::ResponseWriter& w, int status, const std::string& message) {
  std::string body = "{\"error\":";
  json::WriteString(body, message);
  body += "}\n";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

void SetHeaders(http::ResponseWriter& w, const std::string& prefix, const std::string& format,
                const std::string& content_type) {
  w.Header().Set("Content-Type", content_type);
  w.Header().Set("Content-Disposition",
                 "attachment; filename=\"" + export_::Filename(prefix, format, base::Now()) + "\"");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

// Repeats are compared after trimming, so " a" and "a" count as one id and only the first is kept.
std::vector<std::string> DedupeIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    std::string t = Trim(id);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<json::Value> ParseJSONBody(const http::ServerRequest& req) {
  std::string ct = req.header.Get("Content-Type");
  if (!ct.empty()) {
    // Only the media type before any ';' is compared, trimmed and lowercased, so
    // "Application/JSON; charset=utf-8" passes. A request with no Content-Type is accepted.
    std::string media = base::ToLowerASCII(Trim(std::string_view(ct).substr(0, ct.find(';'))));
    if (media != "application/json") return base::New("request body must be JSON");
  }
  if (req.body.empty()) return json::Value(json::Object{});
  auto v = json::Parse(req.body);
  if (!v) return v.error();
  if (!v->IsObject()) return base::New("request body must be a JSON object");
  return std::move(*v);
}

base::Result<SelectionBody> ParseSelectionBody(const http::ServerRequest& req) {
  SelectionBody out;
  auto v = ParseJSONBody(req);
  if (!v) return v.error();
  // A missing or null "ids" leaves the list empty; any element that is not a string refuses the
  // whole body.
  if (const json::Value* ids = v->Find("ids"); ids && !ids->IsNull()) {
    if (!ids->IsArray()) return base::New("ids must be a list of strings");
    for (const auto& id : ids->AsArray()) {
      if (!id.IsString()) return base::New("ids must be a list of strings");
      out.ids.push_back(id.AsString());
    }
  }
  if (const json::Value* f = v->Find("format"); f && !f->IsNull()) {
    if (!f->IsString()) return base::New("format must be a string");
    out.format = f->AsString();
  }
  return out;
}

namespace internal {

// Nothing is sent until the buffer reaches kFlushAt, so most sink writes carry many rows.
base::Status SinkDestination::Write(std::string_view bytes) {
  buf_.append(bytes);
  if (buf_.size() >= kFlushAt) return Flush();
  return base::Ok();
}

base::Status SinkDestination::Flush() {
  if (buf_.empty()) return base::Ok();
  bool ok = sink_.Write(buf_);
  // The buffer is cleared even when the sink refuses, so a later Flush does not send the same
  // bytes again.
  buf_.clear();
  if (!ok) return base::New("write: client disconnected");
  return base::Ok();
}

}  // namespace internal
}  // namespace orvik::exporthttp
