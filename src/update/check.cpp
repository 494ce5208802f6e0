/*
 * Finds out whether a newer release exists by fetching the release server's VERSION file and
 * comparing it with the running version as semver. Every release fetch goes through releaseGet,
 * which allows only https, or http to a loopback host. releaseGet follows redirects itself so that
 * each hop is checked. Check writes the latest version and the check time to a JSON cache under
 * the user's config directory; ReadCachedResult reads it back without touching the network. Cache
 * write failures are ignored.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include "lib/base/error.h"
#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/http/client.h"
#include "lib/http/url.h"
#include "lib/json/json.h"
#include "lib/json/value.h"
#include "src/update/release_fetch.h"
#include "src/update/update.h"

namespace orvik::update {
namespace {

#ifndef ORVIK_RELEASE_BASE_URL
// Build-time default for the release server; ORVIK_CDN_BASE overrides it at run time in
// cdnBaseURL.
#define ORVIK_RELEASE_BASE_URL "https://releases.orvik.dev"
#endif

// VERSION holds one version string, so at most this many bytes are read from the response.
constexpr size_t kVersionReadBytes = 64;

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  return base::HasPrefix(host, "127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // HOME first, then the password database. An empty result makes cachePath fall back to a
  // relative path.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "";
}

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole string must be a number: "12" parses, while "12a" and "" do not.
  return ec == std::errc() && p == s.data() + s.size();
}

// writeCache replaces the cache file with one rename; every failure is
// dropped because the cache only feeds a notice.
void writeCache(const std::string& latest, base::Time now) {
  std::string path = cachePath();
  std::string dir = path.substr(0, path.rfind('/'));
  std::string partial;
  // Creates each ancestor in turn and ignores errors such as EEXIST. For "/home/u/.config/orvik",
  // the leading empty piece is skipped and the rest give "/home", "/home/u", "/home/u/.config" and
  // "/home/u/.config/orvik".
  for (const auto& part : base::Split(dir, "/")) {
    partial += part;
    if (!partial.empty()) ::mkdir(partial.c_str(), 0755);
    partial += "/";
  }
  std::string text = "{\n  \"latest_version\": " + json::QuoteString(latest) + ",\n  \"checked_at\": " +
                     json::QuoteString(base::FormatRFC3339NanoLocal(now)) + "\n}";
  std::string tmpl = dir + "/.update-check-XXXXXX.tmp";
  // The suffix length 4 keeps ".tmp" after the six X's that mkstemps replaces.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return;
  bool ok = true;
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also counts as a failure, so the loop cannot spin.
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  // The file is renamed into place only after a complete write and close, so the cache path holds
  // either the old file or the new one, never a partial write.
  if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) ::unlink(tmpl.c_str());
}

struct cacheEntry {
  std::string LatestVersion;
  base::Time CheckedAt{};
};

base::Result<cacheEntry> readCache() {
  auto text = base::ReadFile(cachePath());
  if (!text) return text.error();
  auto v = json::Parse(*text);
  if (!v) return v.error();
  // Fields that are absent or not strings keep their defaults, but a checked_at string that does
  // not parse fails the whole read.
  if (!v->IsObject()) return base::New("json: cannot unmarshal into update cache entry");
  cacheEntry e;
  if (const json::Value* lv = v->Find("latest_version"); lv && lv->IsString()) e.LatestVersion = lv->AsString();
  if (const json::Value* ca = v->Find("checked_at"); ca && ca->IsString()) {
    auto t = base::ParseRFC3339(ca->AsString());
    if (!t) return t.error();
    e.CheckedAt = *t;
  }
  return e;
}

}  // namespace

bool allowedReleaseURL(const http::URL& u) {
  // https needs a host; plain http is allowed only for loopback hosts, and every other scheme is
  // refused.
  if (u.scheme == "https" && !u.Hostname().empty()) return true;
  return u.scheme == "http" && IsLoopbackHost(u.Hostname());
}

base::Result<std::unique_ptr<http::Response>> releaseGet(const base::Context& ctx, std::string url,
                                                         std::chrono::seconds timeout) {
  // Redirects are followed here, not by the transport, so that none can
  // lead a release fetch off https.
  static const std::shared_ptr<http::Transport> transport = http::NewCurlTransport({.max_redirects = 0});
  http::Client client(transport, timeout);
  for (int hops = 0;; ++hops) {
    auto u = http::ParseURL(url);
    if (!u) return u.error();
    if (!allowedReleaseURL(*u)) return base::Errorf("refusing to fetch {}: not https", base::Quote(http::RedactURL(url)));
    auto resp = client.Get(ctx, url);
    if (!resp) return resp.error();
    int st = (*resp)->status;
    // A redirect status without a Location header is returned to the caller like any other
    // response.
    bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    if (!redirect || !(*resp)->header.Has("Location")) return resp;
    // Redirects are followed at hops 0 through 9; a redirect received at hops 10 fails, so at most
    // ten are followed.
    if (hops >= 10) return base::New("stopped after 10 redirects");
    // Location may be relative. It is resolved against the URL just fetched and then rechecked by
    // allowedReleaseURL at the top of the loop.
    auto next = u->Resolve((*resp)->header.Get("Location"));
    if (!next) return next.error();
    url = next->String();
  }
}

base::Result<std::string> cdnBaseURL() {
  std::string base = ORVIK_RELEASE_BASE_URL;
  // ORVIK_CDN_BASE replaces the default when it is set and nonempty. Trailing slashes are then
  // dropped so that appending "/VERSION" never gives "//".
  if (const char* env = std::getenv("ORVIK_CDN_BASE"); env && *env) base = env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto u = http::ParseURL(base);
  if (!u) return base::Wrap(u.error(), "invalid release server address");
  // An override from the environment must pass the same https rule as the default.
  if (allowedReleaseURL(*u)) return base;
  return base::Errorf("release server address {} is not https", base::Quote(base));
}

std::string cachePath() {
  std::string root;
  // XDG_CONFIG_HOME wins over HOME. With neither available, the path is relative to the working
  // directory.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    root = std::string(x) + "/orvik";
  } else {
    std::string home = HomeDir();
    root = home.empty() ? ".config/orvik" : home + "/.config/orvik";
  }
  return root + "/update-check.json";
}

bool validVersionText(std::string_view version) {
  // A leading "v" is ignored. The rest must be nonempty and contain only letters, digits, dots and
  // dashes, so "1.2.3-rc1" passes and "1.2/3" fails.
  if (base::HasPrefix(version, "v")) version.remove_prefix(1);
  if (version.empty()) return false;
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

ParsedSemver parseSemver(std::string_view text) {
  ParsedSemver out;
  if (base::HasPrefix(text, "v")) text.remove_prefix(1);
  std::string_view core = text;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    out.prerelease = std::string(text.substr(dash + 1));
  }
  size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return out;
  size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return out;
  if (!ParseInt(core.substr(0, d1), out.major) || !ParseInt(core.substr(d1 + 1, d2 - d1 - 1), out.minor) ||
      !ParseInt(core.substr(d2 + 1), out.patch)) {
    return out;
  }
  out.valid = true;
  return out;
}

bool semverNewer(std::string_view candidate, std::string_view reference) {
  ParsedSemver c = parseSemver(candidate), r = parseSemver(reference);
  if (!c.valid || !r.valid) return false;
  if (c.major != r.major) return c.major > r.major;
  if (c.minor != r.minor) return c.minor > r.minor;
  if (c.patch != r.patch) return c.patch > r.patch;
  // With equal numbers, a release beats its own prerelease ("1.2.3" over "1.2.3-rc1"); two
  // prereleases or two equal versions are not newer. Invalid input on either side is never newer,
  // so a build whose current version is not semver sees no update.
  return !r.prerelease.empty() && c.prerelease.empty();
}

base::Duration ParseCheckInterval(std::string_view text) {
  const base::Duration kDefault = std::chrono::hours(24);
  if (text.empty()) return kDefault;
  auto d = base::ParseDuration(text);
  // Empty, unparsable, zero or negative intervals fall back to 24 hours.
  if (!d || *d <= base::Duration::zero()) return kDefault;
  return *d;
}

base::Result<CheckResult> Check(const base::Context& ctx, const std::string& current) {
  auto base_url = cdnBaseURL();
  if (!base_url) return base::Wrap(base_url.error(), "create request");
  // Uses a two-second timeout.
  auto resp = releaseGet(ctx, *base_url + "/VERSION", std::chrono::seconds(2));
  if (!resp) return base::Wrap(resp.error(), "fetch VERSION");
  if ((*resp)->status != 200) return base::Errorf("fetch VERSION: HTTP {}", (*resp)->status);
  std::string body;
  char buf[kVersionReadBytes];
  while (body.size() < kVersionReadBytes) {
    auto n = (*resp)->body->Read(buf, kVersionReadBytes - body.size());
    if (!n) return base::Wrap(n.error(), "read VERSION");
    if (*n == 0) break;
    body.append(buf, *n);
  }
  std::string latest(base::TrimSpace(body));
  if (latest.empty()) return base::New("empty VERSION response");
  CheckResult r;
  r.CurrentVersion = current;
  r.LatestVersion = latest;
  // The cache is written whether or not an update is available.
  r.UpdateAvailable = semverNewer(latest, current);
  r.CheckedAt = base::Now();
  writeCache(latest, base::Now());
  return r;
}

base::Result<CheckResult> ReadCachedResult(const std::string& current) {
  auto e = readCache();
  if (!e) return e.error();
  CheckResult r;
  r.CurrentVersion = current;
  r.LatestVersion = e->LatestVersion;
  // Recomputed against the caller's current version, so a cache written before an upgrade does not
  // keep announcing that upgrade.
  r.UpdateAvailable = semverNewer(e->LatestVersion, current);
  r.CheckedAt = e->CheckedAt;
  return r;
}

}  // namespace orvik::update
