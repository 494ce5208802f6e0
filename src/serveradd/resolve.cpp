/*
 * Resolves what a user typed for a new connector into one registry entry, and builds the typed
 * errors that report each way that can fail. Resolve tries the forms in order: an http/https URL
 * (kept as typed, with a derived name), a source coordinate such as "npm:<pkg>" (package checked,
 * then looked up directly), a qualified identifier (Get, then an exact match among Search
 * results), and finally a plain search whose candidates require an explicit choice. When nothing
 * is found, it may suggest a scheme. Each MakeError overload attaches its struct as the payload,
 * so callers can test with base::As<T>. ValidPackageName and SafeLaunchArgs keep package names
 * from being read as launcher options.
 */
#include <arpa/inet.h>
#include <libpsl.h>

#include <re2/re2.h>

#include "lib/base/strings.h"
#include "lib/http/query.h"
#include "lib/http/url.h"
#include "src/registry/sources/npm.h"
#include "src/registry/sources/official.h"
#include "src/serveradd/serveradd.h"

namespace orvik::serveradd {

namespace {

// Joins in the given order with ", ", so {"a", "b"} gives "a, b" and an empty vector gives "".
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

// The bundled list is loaded once; it is read-only afterwards.
const psl_ctx_t* PublicSuffixes() {
  // A function-local static, so the list is loaded on the first call only; psl_latest(nullptr)
  // asks for the newest list available, and a null result falls back to the list built into
  // libpsl.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return ctx;
}

// kNone means the host is no IP literal at all, which sends it on to the public-suffix check.
enum class IPKind { kNone, kLoopback, kOther };

IPKind ClassifyIP(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127 ? IPKind::kLoopback : IPKind::kOther;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, loop) ? IPKind::kLoopback : IPKind::kOther;
  }
  return IPKind::kNone;
}

}  // namespace

base::Error MakeError(InvalidURLError e) { return base::WithPayload(e, "invalid URL"); }
base::Error MakeError(NameRequiredError e) { return base::WithPayload(e, "server name required"); }
base::Error MakeError(RegistryLookupError e) {
  // A copy: the payload parameter takes e over before the cause is read.
  base::Error cause = e.Err;
  std::string text = cause.message();
  return base::WrapPayload(cause, std::move(e), std::move(text));
}
base::Error MakeError(RegistrySearchError e) {
  // A copy: the payload parameter takes e over before the cause is read.
  base::Error cause = e.Err;
  std::string text = cause.message();
  return base::WrapPayload(cause, std::move(e), std::move(text));
}
base::Error MakeError(NotFoundError e) {
  std::string text = "server " + base::Quote(e.Server) + " not found";
  return base::WithPayload(std::move(e), std::move(text));
}
// With one candidate, the text ends "; 1 candidate(s) require explicit selection"; the candidates
// themselves stay in the payload for the caller to offer.
base::Error MakeError(SelectionRequiredError e) {
  std::string text = "no exact match for " + base::Quote(e.Query) + "; " + std::to_string(e.Candidates.size()) +
                     " candidate(s) require explicit selection";
  return base::WithPayload(std::move(e), std::move(text));
}
base::Error MakeError(SchemeRequiredError e) {
  std::string text =
      base::Quote(e.Input) + " looks like a URL missing its scheme; retry with " + base::Quote(e.Suggested);
  return base::WithPayload(std::move(e), std::move(text));
}
base::Error MakeError(InvalidPackageError e) {
  std::string text = "invalid package name " + base::Quote(e.Identifier);
  return base::WithPayload(std::move(e), std::move(text));
}
base::Error MakeError(EnvValidationError e) {
  std::string text = "environment variables are not allowed: " + JoinNames(e.Rejected);
  return base::WithPayload(std::move(e), std::move(text));
}
base::Error MakeError(ConfigValueError e) {
  std::string text = "config values are not allowed: " + JoinNames(e.Rejected);
  return base::WithPayload(std::move(e), std::move(text));
}
base::Error MakeError(AdmissionCheckError e) {
  // A copy: the payload parameter takes e over before the cause is read.
  base::Error cause = e.Err;
  std::string text = cause.message();
  return base::WrapPayload(cause, std::move(e), std::move(text));
}
base::Error MakeError(AdmissionBlockedError e) {
  std::string text = e.Decision.BlockMessage();
  return base::WithPayload(std::move(e), std::move(text));
}
base::Error MakeError(MissingEnvError e) {
  std::string text = "missing required environment variables: " + JoinNames(e.Missing);
  return base::WithPayload(std::move(e), std::move(text));
}
base::Error MakeError(SaveError e) {
  // A copy: the payload parameter takes e over before the cause is read.
  base::Error cause = e.Err;
  std::string text = cause.message();
  return base::WrapPayload(cause, std::move(e), std::move(text));
}

// Each call builds fresh sources, the official one first and then npm; Resolve calls it once per
// registry resolution, and the variable can be reassigned to change what is asked.
std::function<std::vector<std::shared_ptr<const registry::Source>>()> registrySources = [] {
  return std::vector<std::shared_ptr<const registry::Source>>{registry::sources::NewOfficialSource(),
                                                              registry::sources::NewNPMSource()};
};

bool IsURL(std::string_view text) { return base::HasPrefix(text, "http://") || base::HasPrefix(text, "https://"); }

// The length limit and the leading-'-' refusal apply to every scheme before any pattern. A scheme
// other than "pypi" uses the npm pattern, so "@scope/-x" fails there, because the name after the
// scope must start with a letter, digit or '~'. "a b" and "x;rm" fail on the characters they
// contain.
bool ValidPackageName(std::string_view name, std::string_view scheme) {
  if (name.empty() || name.size() > 214 || name.front() == '-') return false;
  if (scheme == "pypi") {
    static const RE2 pypi(R"(^[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?(==[A-Za-z0-9.+!_-]+)?$)");
    return RE2::FullMatch(name, pypi);
  }
  // Legacy npm names may hold capitals; a version or tag may follow "@".
  static const RE2 npm(R"(^(@[A-Za-z0-9~][A-Za-z0-9._~-]*/)?[A-Za-z0-9~][A-Za-z0-9._~-]*(@[A-Za-z0-9.+_~^<>=*-]+)?$)");
  return RE2::FullMatch(name, npm);
}

base::Result<std::vector<std::string>> SafeLaunchArgs(const std::string& command,
                                                      const std::vector<std::string>& args) {
  // Only "npx" commands are rewritten; any other command's arguments pass through unchecked.
  if (command != "npx") return args;
  size_t at = (!args.empty() && args[0] == "-y") ? 1 : 0;
  // Returning args unchanged when "--" is already in place means a second pass never adds a second
  // separator.
  if (at < args.size() && args[at] == "--") return args;  // already separated
  // An args list that is empty or holds only "-y" has no package, and is reported with an empty
  // identifier.
  if (at >= args.size() || !ValidPackageName(args[at])) {
    return MakeError(InvalidPackageError{at < args.size() ? args[at] : ""});
  }
  std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(at));
  out.push_back("--");
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  return out;
}

std::optional<std::string> missingSchemeSuggestion(std::string_view input) {
  // Inputs starting with '@' are scoped package names, and source coordinates such as "npm:foo"
  // are registry input; neither is treated as a host.
  if (input.empty() || input.front() == '@' || registry::ParseSourceCoordinate(input).OK) return std::nullopt;
  // The "//" prefix makes the parser read the input as an authority, so "localhost:3000/mcp" gives
  // host "localhost:3000" and path "/mcp".
  auto u = http::ParseURL("//" + std::string(input));
  if (!u || u->host.empty() || !u->userinfo.empty()) return std::nullopt;
  std::string hostname = u->Hostname();
  if (hostname.empty()) return std::nullopt;
  std::string scheme;
  if (base::ToLowerASCII(hostname) == "localhost") {
    scheme = "http";
  } else if (IPKind kind = ClassifyIP(hostname); kind != IPKind::kNone) {
    scheme = kind == IPKind::kLoopback ? "http" : "https";
  } else {
    std::string lower = base::ToLowerASCII(hostname);
    const psl_ctx_t* psl = PublicSuffixes();
    if (!psl) return std::nullopt;
    // If no suffix is found, or the whole host is itself a suffix (as "co.uk" is), there is no
    // registrable name and no suggestion is made.
    const char* suffix = psl_unregistrable_domain(psl, lower.c_str());
    if (!suffix || lower == suffix) return std::nullopt;
    // The suffix must be an ICANN one matched by an explicit rule. A suffix only in the private
    // section, or one reached only through the implicit "*" rule (an unknown TLD), returns
    // nullopt, as the tests expect for "me.github.io" and "host.unknowntld".
    if (!psl_is_public_suffix2(psl, suffix, PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE)) return std::nullopt;
    scheme = "https";
  }
  std::string path = http::PathUnescape(u->path).value_or(u->path);
  std::string out = scheme + "://" + u->host + path;
  if (!u->raw_query.empty()) out += "?" + u->raw_query;
  return out;
}

std::string ExtractNameFromURL(std::string_view url) {
  auto u = http::ParseURL(url);
  if (!u || u->host.empty()) return "";
  std::string host = u->Hostname();
  size_t start = 0;
  // "<=" lets the loop read a trailing empty label after a final dot; that label is returned,
  // which is "" as well.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string label = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label != "api" && label != "mcp" && label != "www" && label != "server") return label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return "";
}

base::Result<ResolveResult> Resolve(const base::Context& parent, const AddRequest& req) {
  const std::string input(base::TrimSpace(req.Server));
  if (IsURL(input)) {
    auto u = http::ParseURL(input);
    if (!u || u->host.empty()) return MakeError(InvalidURLError{});
    std::string name = !req.CustomName.empty() ? req.CustomName : ExtractNameFromURL(input);
    if (name.empty()) return MakeError(NameRequiredError{});
    ResolveResult r;
    r.Entry.Name = name;
    r.Entry.URL = input;
    r.FromURLInput = true;
    return r;
  }

  // URL input returns above, without a timeout or any registry call; the 15-second limit covers
  // all the lookups below. The Canceller runs cancel on every return path, early errors included.
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(15));
  struct Canceller {
    base::CancelFunc& f;
    ~Canceller() { f(); }
  } canceller{cancel};
  auto sources = registrySources();

  if (auto coord = registry::ParseSourceCoordinate(input); coord.OK) {
    // The package part ends up on a command line: refuse what a launcher
    // could read as an option before any registry is asked.
    if (!ValidPackageName(coord.Value, coord.Scheme)) return MakeError(InvalidPackageError{coord.Value});
    // A lookup error and "looked up but absent" are kept apart: the first wraps the cause, the
    // second becomes NotFoundError.
    auto found = registry::ResolveSourceCoordinate(ctx, input, sources);
    if (!found) return MakeError(RegistryLookupError{found.error()});
    if (!*found) return MakeError(NotFoundError{input});
    return ResolveResult{(*found)->Entry, false};
  }

  registry::Registry reg = registry::NewRegistry(sources);
  const bool qualified = registry::QualifiedIdentifier(input);
  // For a qualified identifier a failed Get aborts the resolution, but a miss falls through to
  // Search.
  if (qualified) {
    auto got = reg.Get(ctx, input);
    if (!got) return MakeError(RegistryLookupError{got.error()});
    if (*got) return ResolveResult{(*got)->Entry, false};
  }
  auto results = reg.Search(ctx, input);
  if (!results) return MakeError(RegistrySearchError{results.error()});
  // Only qualified input may pick an exact match from the results, so a short name such as
  // "weather" is never resolved by itself, even when there is a single candidate.
  if (qualified) {
    for (const auto& r : *results) {
      if (registry::EntryMatchesExact(input, r.Entry)) return ResolveResult{r.Entry, false};
    }
  }
  if (!results->empty()) return MakeError(SelectionRequiredError{input, std::move(*results)});
  // A scheme is suggested only when the search found nothing, so a registry hit always takes
  // precedence over the URL reading.
  if (auto suggested = missingSchemeSuggestion(input)) return MakeError(SchemeRequiredError{input, *suggested});
  return MakeError(NotFoundError{input});
}

}  // namespace orvik::serveradd
