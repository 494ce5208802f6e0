/*
 * Gives the dashboard handlers their shared answers and request readers. These are JSON and error
 * responses, status errors that carry their HTTP code as a payload for writeStatusError to find,
 * the store and permission gate that openTable and readTable run before a table is read, and
 * parsers for scope ids, pagination and the since filter. readTable calls openTable, then pre,
 * then read, and stops at the first failure after answering it.
 */
#include <cctype>
#include <limits>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/dashboard/internal.h"

namespace orvik::dashboard {

// The message is copied as the error's text before it is moved into the payload.
base::Error newStatusError(int code, std::string message) {
  std::string text = message;
  return base::WithPayload(httpStatusError{code, std::move(message)}, std::move(text));
}

void writeJSON(const http::ServerRequest& req, http::ResponseWriter& w, int status, const json::Value& v) {
  json::WriteOptions opts;
  // Keeps "<", ">" and "&" out of answers served from the pages' origin.
  opts.escape_html = true;
  // Any pretty parameter turns on two-space indentation.
  if (req.Query().Has("pretty")) opts.indent = "  ";
  // The content type is set before WriteHeader sends the status.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json::Write(v, opts) + "\n");
}

void writeError(const http::ServerRequest& req, http::ResponseWriter& w, int status, const std::string& message) {
  json::Object o;
  o.Set("error", message);
  writeJSON(req, w, status, o);
}

void writeStatusError(const http::ServerRequest& req, http::ResponseWriter& w, const base::Error& err) {
  if (const httpStatusError* se = base::As<httpStatusError>(err)) {
    writeError(req, w, se->code, se->message);
    return;
  }
  // Errors without a status payload get a fixed message, so their own text never reaches the
  // answer.
  writeError(req, w, 500, "internal error");
}

std::optional<PermittedWorkspaces> openTable(const http::ServerRequest& req, http::ResponseWriter& w,
                                             storage::Storage* store, const std::string& permission) {
  // A missing store is reported before any permission is checked.
  if (!store) {
    writeError(req, w, 503, "storage not configured");
    return std::nullopt;
  }
  auto permitted = permittedFor(req, permission);
  if (!permitted) {
    writeStatusError(req, w, permitted.error());
    return std::nullopt;
  }
  return std::move(*permitted);
}

bool readTable(const http::ServerRequest& req, http::ResponseWriter& w, storage::Storage* store,
               const std::function<base::Status(const PermittedWorkspaces&)>& read, const char* log_msg,
               const char* failure, const std::function<base::Status()>& pre) {
  // Always checks "workspace:view_traces", whatever table the caller reads.
  auto permitted = openTable(req, w, store, "workspace:view_traces");
  if (!permitted) return false;
  // pre runs only after access has passed, so a bad format from a caller without access still gets
  // the access error.
  if (pre) {
    if (auto st = pre(); !st) {
      writeStatusError(req, w, st.error());
      return false;
    }
  }
  if (auto st = read(*permitted); !st) {
    // Status errors from read keep their own code. Anything else counts as a store failure, logged
    // and answered with a 500.
    if (base::As<httpStatusError>(st.error())) {
      writeStatusError(req, w, st.error());
    } else {
      log::Error(log_msg, {{"error", st.error()}});
      writeError(req, w, 500, failure);
    }
    return false;
  }
  return true;
}

namespace {

// Looks at the primary query key, then the alias, then the request value under value_key, and an
// empty query value falls through. For example, "?workspace_id=&workspace=abc" yields "abc", and
// if nothing is found the result is empty.
std::string FromQueryOrValue(const http::ServerRequest& req, const char* primary, const char* alias,
                             const char* value_key) {
  http::Values q = req.Query();
  if (std::string v = q.Get(primary); !v.empty()) return v;
  if (std::string v = q.Get(alias); !v.empty()) return v;
  if (const std::string* v = req.Value<std::string>(value_key)) return *v;
  return "";
}

// ParseInt reads an optionally signed decimal integer that fits 64 bits.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A lone sign has no digits and fails.
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    int64_t d = s[i] - '0';
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    // Negative numbers are built by subtracting each digit, so "-9223372036854775808" fits
    // although its magnitude exceeds the largest int64.
    if (neg ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v)) return std::nullopt;
  }
  return v;
}

}  // namespace

std::string getWorkspaceID(const http::ServerRequest& req) {
  return FromQueryOrValue(req, "workspace_id", "workspace", "workspace_id");
}

std::string getGatewayID(const http::ServerRequest& req) {
  return FromQueryOrValue(req, "gateway_id", "gateway", "gateway_id");
}

Pagination parsePagination(const http::ServerRequest& req) {
  Pagination p;
  http::Values q = req.Query();
  if (std::string l = q.Get("limit"); !l.empty()) {
    auto v = ParseInt(l);
    // A limit that is unreadable, below 1 or above 200 keeps the default of 50. For example,
    // limit=500 gives 50 with capped set, and limit=0 gives 50 with capped unset.
    if (v && *v >= 1 && *v <= kMaxPageSize) p.limit = *v;
    if (v && *v > kMaxPageSize) p.capped = true;
  }
  if (std::string o = q.Get("offset"); !o.empty()) {
    auto v = ParseInt(o);
    // A negative or unreadable offset stays 0.
    if (v && *v >= 0) p.offset = *v;
  }
  return p;
}

base::Result<base::Time> parseSince(std::string_view text, base::Time now) {
  const base::Error bad = base::New(kSinceFormatText);
  // Tried first for digits ending in d or w. The digit check rejects the signs that ParseInt would
  // accept, and a count of zero falls through to the other forms.
  if (text.size() >= 2 && (text.back() == 'd' || text.back() == 'w')) {
    std::string_view digits = text.substr(0, text.size() - 1);
    bool all_digits = true;
    for (char c : digits) all_digits = all_digits && std::isdigit(static_cast<unsigned char>(c));
    if (all_digits) {
      auto n = ParseInt(digits);
      if (!n) return bad;  // does not fit 64 bits
      if (*n > 0) {
        // One day is 86400e9 ns and one week is 604800e9 ns.
        const int64_t unit = (text.back() == 'd' ? int64_t{24} : int64_t{168}) * 3600 * 1000000000LL;
        // The span must fit a duration and leave a representable time.
        if (*n > std::numeric_limits<int64_t>::max() / unit) return bad;
        // For days the largest n is 106751, because 106752 days exceed the int64 nanosecond range.
        int64_t span = *n * unit;
        int64_t now_ns = base::ToUnixNano(now);
        // now_ns minus span must stay above the int64 minimum.
        if (now_ns < std::numeric_limits<int64_t>::min() + span + 1) return bad;
        return now - base::Duration(span);
      }
    }
  }
  // A negative duration puts since after now. In either direction, the checks keep now - d inside
  // int64 nanoseconds.
  if (auto d = base::ParseDuration(text); d) {
    int64_t span = d->count();
    int64_t now_ns = base::ToUnixNano(now);
    if ((span > 0 && now_ns < std::numeric_limits<int64_t>::min() + span + 1) ||
        (span < 0 && now_ns > std::numeric_limits<int64_t>::max() + span)) {
      return bad;
    }
    return now - *d;
  }
  // An RFC 3339 time is taken as it is, without being compared with now.
  if (auto t = base::ParseRFC3339(text); t) return *t;
  return bad;
}

// Measures relative spans from the current time.
base::Result<base::Time> parseSince(std::string_view text) { return parseSince(text, base::Now()); }

}  // namespace orvik::dashboard
