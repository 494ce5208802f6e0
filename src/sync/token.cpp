// Hub access-token refresh, one at a time inside the process (refreshMu_)
// and across processes (a lock file beside the configuration file), with
// adoption of a token that another process refreshed meanwhile.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/config/lock.h"
#include "src/sync/client.h"
#include "src/sync/wire.h"

namespace orvik::sync {

// An empty or unparsable string gives the zero time. needsTokenRefresh treats that as due and
// Snapshot::usable as not usable, so a bad stored expiry leads to a refresh.
base::Time parseTokenExpiry(const std::string& s) {
  if (s.empty()) return base::kZeroTime;
  auto t = base::ParseRFC3339(s);
  return t ? *t : base::kZeroTime;
}

// The zero time becomes an empty string, which parses back to zero. Other times lose their
// sub-second part, so the stored value holds whole seconds.
std::string formatTokenExpiry(base::Time t) {
  if (base::IsZero(t)) return "";
  return base::FormatRFC3339NanoLocal(std::chrono::floor<std::chrono::seconds>(t));
}

struct Client::Snapshot {
  std::string access, refresh, expiry;
  bool operator==(const Snapshot&) const = default;
  // Usable means a non-empty access token and a parseable expiry more than five minutes away. With
  // expiry 12:10 the token is usable until just before 12:05.
  bool usable() const {
    if (access.empty()) return false;
    base::Time e = parseTokenExpiry(expiry);
    return !base::IsZero(e) && base::Now() < e - std::chrono::minutes(5);
  }
  // Takes no tokenFieldsMu; in this file it is applied only to configurations just loaded from
  // disk into local values.
  static Snapshot Of(const config::Config& c) { return {c.Hub.AccessToken, c.Hub.RefreshToken, c.Hub.TokenExpiry}; }
};

namespace {

constexpr auto kRefreshMargin = std::chrono::minutes(5);

// A refresh is due when the expiry is zero or less than kRefreshMargin away. Expiry 12:00 at 11:56
// gives 11:56 > 11:55, so the result is true.
bool needsTokenRefresh(base::Time expiry) {
  return base::IsZero(expiry) || base::Now() > expiry - kRefreshMargin;
}

// The token fields of one configuration value are shared by the hub-sync
// and log-shipping tasks; every read and write of them goes through this
// lock (writes also hold the client's refresh mutex).
std::mutex& tokenFieldsMu() {
  static std::mutex mu;
  return mu;
}

// RefreshLock is the advisory lock on "<config>.hub-oauth-refresh.lock".
class RefreshLock {
 public:
  // The destructor releases, so the lock is dropped on every return path of its holder. Release
  // can run twice because fd_ goes back to -1.
  ~RefreshLock() { Release(); }
  void Release() {
    if (fd_ >= 0) {
      flock(fd_, LOCK_UN);
      close(fd_);
      fd_ = -1;
    }
  }
  int fd_ = -1;
};

// Polls a non-blocking exclusive flock every 50 ms, so the wait ends when the context does;
// EWOULDBLOCK and EINTR retry and other errors fail. Only the immediate parent directory is
// created, and EEXIST from a concurrent creator is accepted. On success the descriptor passes to
// out; on failure it is closed here.
base::Status acquireHubRefreshLock(const base::Context& ctx, const std::string& config_path, RefreshLock& out) {
  std::string path = config_path + ".hub-oauth-refresh.lock";
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Wrap(base::New(std::strerror(errno)), "create hub refresh lock directory");
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Wrap(base::New(std::strerror(errno)), "open hub refresh lock file");
  while (true) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      out.fd_ = fd;
      return base::Ok();
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int e = errno;
      close(fd);
      return base::Wrap(base::New(std::strerror(e)), "acquire hub refresh lock");
    }
    if (ctx.WaitFor(std::chrono::milliseconds(50))) {
      close(fd);
      return ctx.status().error();
    }
  }
}

// The config file lock covers only the load and is released before the result is checked, so it is
// also released on failure.
base::Result<config::Config> loadDiskConfig(const base::Context& ctx, const std::string& path) {
  auto lock = config::LockConfigFileContext(ctx, path);
  if (!lock) return base::Wrap(lock.error(), "lock config file");
  auto c = config::Load(path);
  config::UnlockConfigFile(std::move(*lock));
  if (!c) return base::Wrap(c.error(), "load config");
  return c;
}

std::string originOf(const std::string& url) {
  auto u = http::ParseURL(url);
  if (!u) return "";
  return u->scheme + "://" + base::ToLowerASCII(u->host);
}

}  // namespace

// The token fields are copied in and out under tokenFieldsMu().
static Client::Snapshot readSnap(const config::Config& c) {
  std::lock_guard lock(tokenFieldsMu());
  return {c.Hub.AccessToken, c.Hub.RefreshToken, c.Hub.TokenExpiry};
}
// The three fields change under one lock, so readSnap never sees a new access token paired with an
// old expiry.
static void writeSnap(config::Config& c, const Client::Snapshot& s) {
  std::lock_guard lock(tokenFieldsMu());
  c.Hub.AccessToken = s.access;
  c.Hub.RefreshToken = s.refresh;
  c.Hub.TokenExpiry = s.expiry;
}

// Checks the expiry without refreshMu_, so the common case takes no mutex. refreshLocked checks
// again under the mutex, so callers queued behind a refresh return without sending another
// request. Empty access tokens and deploy keys are never refreshed.
base::Status Client::EnsureValidToken(const base::Context& ctx, config::Config& cfg, const std::string& path) {
  Snapshot s0 = readSnap(cfg);
  if (s0.access.empty() || config::IsDeployKey(s0.access)) return base::Ok();
  if (!needsTokenRefresh(parseTokenExpiry(s0.expiry))) return base::Ok();
  std::lock_guard lock(refreshMu_);
  return refreshLocked(ctx, cfg, path, false);
}

base::Status Client::ForceTokenRefresh(const base::Context& ctx, config::Config& cfg, const std::string& path) {
  Snapshot s0 = readSnap(cfg);
  if (s0.access.empty() || config::IsDeployKey(s0.access)) return base::Ok();
  std::lock_guard lock(refreshMu_);
  base::Status st = refreshLocked(ctx, cfg, path, true);
  // A terminal auth error that does not already match ErrTerminalAuth is joined with it. Callers
  // testing for ErrTerminalAuth then see it, and its message gains that prefix.
  if (!st && IsTerminalAuthError(st.error()) && !base::Is(st.error(), ErrTerminalAuth))
    return base::WrapWithText(base::Join({ErrTerminalAuth, st.error()}),
                              ErrTerminalAuth.message() + ": " + st.error().message());
  return st;
}

// Needs refreshMu_ held. Without a path the refresh happens purely in memory, with no
// cross-process lock, disk adoption, disk fallback or save.
base::Status Client::refreshLocked(const base::Context& ctx, config::Config& cfg, const std::string& path, bool force) {
  Snapshot s = readSnap(cfg);
  if (!force && !needsTokenRefresh(parseTokenExpiry(s.expiry))) return base::Ok();
  auto noRefresh = [force]() {
    return force ? base::WrapWithText(ErrTerminalAuth, ErrTerminalAuth.message() +
                                                           ": no refresh token available - please run `orvik login` "
                                                           "to re-authenticate")
                 : base::WrapWithText(ErrTerminalAuth, ErrTerminalAuth.message() +
                                                           ": access token expired and no refresh token available - "
                                                           "please login again");
  };
  if (path.empty()) {
    if (s.refresh.empty()) return noRefresh();
    return doTokenRefresh(ctx, cfg, path, s.refresh, std::nullopt);
  }
  RefreshLock rl;
  // The lock stays held until return, covering the disk read, the token request and the save.
  if (auto st = acquireHubRefreshLock(ctx, path, rl); !st) return base::Wrap(st.error(), "acquire hub refresh lock");
  std::string refresh = s.refresh;
  Snapshot expected = s;
  auto disk = loadDiskConfig(ctx, path);
  if (disk) {
    Snapshot d = Snapshot::Of(*disk);
    // When forced, a disk token is adopted only if its access token differs from ours and is
    // usable, since ours is being replaced on purpose. Otherwise any usable change whose expiry is
    // not earlier is adopted. Memory expiring 12:00 and disk expiring 13:00 means no request is
    // made.
    bool adopt = force ? (d.access != s.access && d.usable())
                       : (!(d == s) && d.usable() && !(parseTokenExpiry(d.expiry) < parseTokenExpiry(s.expiry)));
    if (adopt) {
      writeSnap(cfg, d);
      SetAPIToken(d.access);
      return base::Ok();
    }
    // Another process may have rotated the refresh token, so the disk's token is preferred. The
    // disk snapshot then becomes what the save compares against.
    if (!d.refresh.empty()) {
      refresh = d.refresh;
      expected = d;
    }
  }
  if (refresh.empty()) return noRefresh();
  return doTokenRefresh(ctx, cfg, path, refresh, expected);
}

// A configured endpoint on the hub's origin is used after validation, with no network access.
// Otherwise OIDC discovery on the hub gives the endpoint and issuer. A configured endpoint on
// another origin replaces the discovered one, but must then share the issuer's origin.
base::Result<std::string> Client::resolveTokenEndpoint(const base::Context& ctx, config::Config& cfg) {
  std::string hub, configured;
  {
    std::lock_guard lock(tokenFieldsMu());
    hub = cfg.Hub.URL;
    configured = cfg.Hub.TokenEndpoint;
  }
  if (auto st = CheckHubURL(hub, "hub URL"); !st) return st.error();
  std::string hubOrigin = originOf(hub);
  if (!configured.empty() && originOf(configured) == hubOrigin) {
    if (auto st = CheckHubURL(configured, "token endpoint"); !st) return st.error();
    return configured;
  }
  // Discovery, also to confirm a configured endpoint on another host: it
  // must then be the issuer's.
  auto disc = [&]() -> base::Result<std::pair<std::string, std::string>> {
    auto reply = send(ctx, "GET", hub + "/.well-known/openid-configuration", "", "", "", false, "");
    if (!reply) return base::Wrap(reply.error(), "fetch discovery document");
    if (reply->status != 200) return base::Errorf("discovery endpoint returned status {}", reply->status);
    auto v = json::Parse(reply->body);
    if (!v || !v->IsObject()) return base::Wrap(parseError(v), "decode discovery document");
    std::string te = v->GetString("token_endpoint");
    if (te.empty()) return base::New("OIDC discovery document missing token_endpoint");
    return std::make_pair(te, v->GetString("issuer"));
  }();
  if (!disc) return base::Wrap(base::Wrap(disc.error(), "OIDC discovery"), "resolve token endpoint");
  auto [endpoint, issuer] = *disc;
  if (!configured.empty()) endpoint = configured;
  if (auto st = CheckHubURL(endpoint, "token endpoint"); !st) return base::Wrap(st.error(), "resolve token endpoint");
  std::string eo = originOf(endpoint);
  bool issuerOK = !issuer.empty() && static_cast<bool>(CheckHubURL(issuer, "issuer")) && originOf(issuer) == eo;
  if (eo != hubOrigin && !issuerOK)
    return base::Errorf("resolve token endpoint: token endpoint {} belongs neither to the hub nor to its issuer",
                        json::QuoteString(http::RedactURL(endpoint)));
  // Only a discovered endpoint is cached, so later refreshes skip discovery and the save can write
  // it to a file that lacks one.
  if (configured.empty()) {
    std::lock_guard lock(tokenFieldsMu());
    cfg.Hub.TokenEndpoint = endpoint;
  }
  return endpoint;
}

base::Status Client::doTokenRefresh(const base::Context& ctx, config::Config& cfg, const std::string& path,
                                    const std::string& refresh_token, const std::optional<Snapshot>& expected) {
  auto endpoint = resolveTokenEndpoint(ctx, cfg);
  if (!endpoint) return endpoint.error();

  // The refresh request.
  auto exchange = [&]() -> base::Result<Snapshot> {
    std::string form = "client_id=orvik-cli&grant_type=refresh_token&refresh_token=" + http::QueryEscape(refresh_token);
    auto reply = send(ctx, "POST", *endpoint, form, "application/x-www-form-urlencoded", "", false, "");
    if (!reply) return base::Wrap(reply.error(), "token request");
    const std::string& b = reply->body;
    if (base::HasPrefix(b, "<!DOCTYPE") || base::HasPrefix(b, "<html") || reply->html)
      return base::New("token endpoint returned HTML instead of JSON (possible redirect to login page - check OAuth2 configuration)");
    auto v = json::Parse(b);
    if (reply->status != 200) {
      if (!v || !v->IsObject() || v->GetString("error").empty())
        return base::Errorf("token refresh failed: status {}", reply->status);
      return base::Errorf("token refresh failed: {} - {}", v->GetString("error"), v->GetString("error_description"));
    }
    if (!v || !v->IsObject()) return base::Wrap(parseError(v), "decode token response");
    // A missing or non-positive expires_in falls back to one hour. A value of 1800 gives now plus
    // 30 minutes; 0 gives now plus 60.
    int64_t in = v->GetInt("expires_in").value_or(0);
    base::Time exp = base::Now() + (in > 0 ? std::chrono::seconds(in) : std::chrono::seconds(3600));
    std::string rt = v->GetString("refresh_token");
    // A reply without refresh_token keeps the token just used.
    return Snapshot{v->GetString("access_token"), rt.empty() ? refresh_token : rt, formatTokenExpiry(exp)};
  }();

  if (!exchange) {
    // A rejected refresh token may mean another process used it first. A usable disk copy that
    // differs from expected is taken over instead of failing.
    if (!path.empty() && IsTerminalAuthError(exchange.error()) && expected) {
      // Another process may have refreshed with the same refresh token.
      auto disk = loadDiskConfig(ctx, path);
      if (disk) {
        Snapshot d = Snapshot::Of(*disk);
        if (!(d == *expected) && d.usable()) {
          writeSnap(cfg, d);
          SetAPIToken(d.access);
          return base::Ok();
        }
      }
    }
    return base::Wrap(exchange.error(), "refresh token");
  }
  Snapshot use = *exchange;
  if (!path.empty()) {
    std::string te;
    {
      std::lock_guard lock(tokenFieldsMu());
      te = cfg.Hub.TokenEndpoint;
    }
    // Compare-and-save under the configuration file lock.
    auto lock = config::LockConfigFileContext(ctx, path);
    if (!lock) return base::Wrap(lock.error(), "lock config file");
    auto file = config::Load(path);
    if (!file) {
      // A file that does not load is the user's to fix; it is never
      // replaced by the in-memory copy. The new tokens serve this process.
      config::UnlockConfigFile(std::move(*lock));
      log::Warn("save refreshed tokens: " + file.error().message());
    } else {
      Snapshot d = Snapshot::Of(*file);
      Snapshot e = expected ? *expected : Snapshot{};
      // The file changed since expected was read, so the other writer's credentials win and the
      // tokens just obtained are dropped. If those credentials are unusable, the refresh ends with
      // ErrTerminalAuth.
      if (!(d == e)) {
        config::UnlockConfigFile(std::move(*lock));
        if (!d.usable())
          return base::WrapWithText(ErrTerminalAuth,
                                    ErrTerminalAuth.message() +
                                        ": hub credentials changed during refresh and the replacement is not usable "
                                        "- please login again");
        use = d;
      } else {
        // Only the token fields, and an endpoint the file lacks, are written into the freshly
        // loaded copy, so other settings on disk are kept.
        file->Hub.AccessToken = use.access;
        file->Hub.RefreshToken = use.refresh;
        file->Hub.TokenExpiry = use.expiry;
        if (file->Hub.TokenEndpoint.empty() && !te.empty()) file->Hub.TokenEndpoint = te;
        auto st = file->Save(path);
        config::UnlockConfigFile(std::move(*lock));
        if (!st) return base::Wrap(st.error(), "save refreshed tokens");
      }
    }
  }
  // Reached after a save, after a file that did not load, or after adopting a changed file; in
  // each case memory and the API token take use.
  writeSnap(cfg, use);
  SetAPIToken(use.access);
  return base::Ok();
}

}  // namespace orvik::sync
