/*
 * Loads, checks, edits and saves the gateway configuration, and holds the helpers for upstream
 * entries and hub credentials. A load takes the given path or the first file of the search order,
 * reads it through ReadConfigText (owner, mode and size checks), decodes it over DefaultConfig,
 * then lets ApplyManagedPrefs override a few hub and update fields. Edits go through Update: find
 * the path, take the file lock, reload under the lock, apply the change, then save atomically.
 * ReadManagedPrefs and ReportUnknownKeys are process-wide replaceable hooks, and WarnUnknownKeys
 * keeps a process-wide record of what it has reported.
 */
#include "src/config/config.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include <utf8proc.h>

#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/log/log.h"
#include "lib/yaml/codec.h"
#include "lib/yaml/emit.h"
#include "lib/yaml/parse.h"
#include "src/atomicfile/atomicfile.h"

namespace orvik::config {

// Sentinels returned by CheckHubAuth, so callers can tell a missing login from an expired session
// from a malformed deploy key.
const base::Error ErrHubAuthRequired = base::Sentinel("hub authentication required");
const base::Error ErrHubSessionExpired = base::Sentinel("hub oauth session expired");
// Built from kDeployKeyPrefix, so the message names the same prefix that IsDeployKey checks.
const base::Error ErrInvalidDeployKey = base::Sentinel(
    "invalid deploy key format (expected " + std::string(kDeployKeyPrefix) + " prefix)");

// Hook called by ApplyManagedPrefs after every load; the default returns no prefs, so nothing is
// overridden until it is replaced.
std::function<std::optional<ManagedPrefs>()> ReadManagedPrefs = [] {
  return std::optional<ManagedPrefs>();
};

// Hook called by WarnUnknownKeys with the file path and a comma-separated key list; setting it to
// an empty function silences the report, since the caller tests it first.
std::function<void(const std::string& path, const std::string& keys)> ReportUnknownKeys =
    [](const std::string& path, const std::string& keys) {
      log::Warn("configuration file has unknown keys, which are ignored", {{"path", path}, {"keys", keys}});
    };

namespace {

// Allowed enforcement_mode values, checked by Validate only when a rule sets a mode; the match is
// exact and case-sensitive.
const std::set<std::string, std::less<>>& EnforcementModes() {
  static const std::set<std::string, std::less<>> modes = {"block", "alert", "monitor", "redact"};
  return modes;
}

// Allowed drift_detection.enforcement values; as with the modes, an empty value is never checked
// against this set.
const std::set<std::string, std::less<>>& DriftEnforcements() {
  static const std::set<std::string, std::less<>> values = {"default", "enforce_all",
                                                            "auto_install", "detect_only", "off"};
  return values;
}

// An unset variable and one set to the empty string both come back empty, so callers cannot tell
// them apart.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// stat follows links, so a dangling link counts as absent, and no file type is checked, so a
// directory with a candidate's name would be chosen.
bool StatOK(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// FindConfigFile is the search order used when no path is given.
std::string FindConfigFile() {
  // With a profile active only DefaultConfigPath is considered; if it is absent the result is
  // empty, so Load falls back to defaults and LoadOrCreate targets that same default path.
  if (!Profile().empty()) {
    std::string p = DefaultConfigPath();
    return StatOK(p) ? p : std::string();
  }
  // These relative names resolve against the working directory and come first, so an orvik.yml
  // there wins over RootDir's config.yaml and over the home files.
  std::vector<std::string> candidates = {"orvik.yaml", "orvik.yml", ".orvik.yaml", ".orvik.yml"};
  std::string root = RootDir();
  candidates.push_back(root + "/config.yaml");
  candidates.push_back(root + "/config.yml");
  std::string home = Env("HOME");
  // With HOME unset the prefix is empty, and the last two candidates repeat relative names already
  // tried earlier.
  std::string prefix = home.empty() ? std::string() : home + "/";
  candidates.push_back(prefix + ".orvik.yaml");
  candidates.push_back(prefix + ".orvik.yml");
  for (const std::string& c : candidates) {
    if (StatOK(c)) return c;
  }
  return {};
}

// A configuration names the commands the gateway runs; larger files are
// refused before they are read (YAML decoding takes many times the size).
constexpr off_t kMaxConfigBytes = off_t{10} << 20;

// OwnerPrivateGroup reports whether gid is the private group of the user
// uid (named after the user, no other listed member): group write to such
// a group gives no one else access, as with a user-private-group mask.
bool OwnerPrivateGroup(uid_t uid, gid_t gid) {
  // sysconf may report no limit (-1), hence the fallback size; unlike the group lookup below this
  // one is not retried on ERANGE, so a too-small buffer just gives false.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> pwbuf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* pwp = nullptr;
  // The group must be the user's primary group; any lookup failure counts as not private, which
  // keeps group write forbidden.
  if (::getpwuid_r(uid, &pw, pwbuf.data(), pwbuf.size(), &pwp) != 0 || !pwp || pw.pw_gid != gid) return false;
  size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> grbuf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct group gr {};
  struct group* grp = nullptr;
  int rc = 0;
  // Group entries with many members can exceed the buffer, so it doubles on ERANGE up to 4 MiB;
  // past that rc stays ERANGE and the function returns false.
  while ((rc = ::getgrgid_r(gid, &gr, grbuf.data(), grbuf.size(), &grp)) == ERANGE && grbuf.size() < (1u << 22)) {
    grbuf.resize(grbuf.size() * 2);
  }
  if (rc != 0 || !grp || std::string_view(gr.gr_name) != pw.pw_name) return false;
  // Every listed member must be the user; an empty member list passes. Group "ann" with members
  // {"ann"} passes, {"ann","bob"} fails.
  for (char** m = gr.gr_mem; m && *m; ++m) {
    if (std::string_view(*m) != pw.pw_name) return false;
  }
  return true;
}

// CheckNotWritableByOthers refuses a file or directory that a user other
// than this one (or root) owns, or that group or others may write: whoever
// can change the configuration can make the gateway run any command. A
// sticky directory (such as /tmp) protects the files of others in it, and
// group write to the owner's private group is harmless.
base::Status CheckNotWritableByOthers(const struct stat& st, const std::string& what, const std::string& path) {
  // Compared against the effective uid; files owned by root are accepted as well as the caller's
  // own.
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    return base::Errorf(
        "{} {} is owned by another user (uid {}), who could make the gateway run any command; refusing to use it",
        what, path, st.st_uid);
  }
  // 022 selects the group-write and other-write bits.
  mode_t wide = st.st_mode & 022;
  // Only group write is forgiven, and only for the owner's private group: mode 0664 gives wide 0
  // and passes, while 0666 keeps 002 and fails unless the sticky-directory case applies.
  if ((wide & 020) && OwnerPrivateGroup(st.st_uid, st.st_gid)) wide &= ~mode_t{020};
  // The sticky exemption covers directories only, and it applies only after the owner check above
  // has passed.
  if (wide == 0 || (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))) return base::Ok();
  return base::Errorf(
      "{} {} is writable by other users (mode {:04o}), who could make the gateway run any command; refusing to "
      "use it (fix with: chmod go-w {})",
      what, path, st.st_mode & 07777, path);
}

// "config.yaml" gives ".", "/config.yaml" gives "/", and "a/b/c.yaml" gives "a/b".
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// ReadConfigText reads the configuration file at path after checking that
// no one else can change it (the file, the directory it is named in, and
// the directory of the file a link leads to) and that it is at most 10 MiB.
base::Result<std::string> ReadConfigText(const std::string& path) {
  // The checks below use fstat on this same descriptor, so the file checked is the file whose
  // bytes are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  // Closes the descriptor on every return below, including the error returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::PathError("stat", path, errno);
  // Pipes, devices and other non-regular files skip the owner, directory and size checks; only the
  // bound in the read loop applies to them.
  if (S_ISREG(st.st_mode)) {
    if (auto ok = CheckNotWritableByOthers(st, "configuration file", path); !ok) return ok.error();
    // Both the directory holding the given name and the directory of the real target are checked,
    // since write access to either lets someone swap the file.
    std::vector<std::string> dirs = {DirOf(path)};
    // If realpath fails only the named directory is checked.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real) {
      std::string real_dir = DirOf(real);
      std::free(real);
      if (real_dir != dirs[0]) dirs.push_back(real_dir);
    }
    for (const std::string& dir : dirs) {
      struct stat dst {};
      if (::stat(dir.c_str(), &dst) != 0) return base::PathError("stat", dir, errno);
      if (auto ok = CheckNotWritableByOthers(dst, "directory", dir); !ok) return ok.error();
    }
    if (st.st_size > kMaxConfigBytes) {
      return base::Errorf("configuration file {} is {} bytes, more than the limit of 10 MiB", path,
                          static_cast<int64_t>(st.st_size));
    }
  }
  std::string out;
  // Reads in 64 KiB chunks; EINTR is retried, and any other read error ends the load.
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Also bounds a file that grows while it is read, or one that is not
    // a regular file.
    if (static_cast<off_t>(out.size()) > kMaxConfigBytes) {
      return base::Errorf("configuration file {} is more than the limit of 10 MiB", path);
    }
  }
  return out;
}

// WarnUnknownKeys logs one line naming the keys of the file that nothing
// reads, once per file and set of keys in this process (the writer
// protocol reloads the file for every change).
void WarnUnknownKeys(const std::string& path, const std::vector<std::string>& keys) {
  // An empty list reports nothing and records nothing.
  if (keys.empty()) return;
  std::string list;
  // Keys are joined in the order given, so the same keys in another order count as a new set and
  // are reported again.
  for (const std::string& k : keys) list += (list.empty() ? "" : ", ") + k;
  // Statics shared by all threads; the mutex guards only the set, and the hook itself is called
  // outside the lock.
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mu);
    // The record key is the path, a newline and the key list; the set grows by one for each new
    // pair and is never cleared.
    if (!warned.insert(path + "\n" + list).second) return;
  }
  if (ReportUnknownKeys) ReportUnknownKeys(path, list);
}

// ReadInto reads and decodes a file over cfg. A missing file is reported
// through *missing when that is given.
base::Status ReadInto(const std::string& path, Config& cfg, bool* missing) {
  // The file is decoded over cfg, so Load's caller gets the defaults in DefaultConfig for anything
  // the file leaves out.
  auto text = ReadConfigText(path);
  if (!text) {
    // Only a not-exist error counts as missing, and only when the caller asks; permission,
    // ownership and size refusals still fail.
    if (missing && base::Is(text.error(), base::kErrNotExist)) {
      *missing = true;
      return base::Ok();
    }
    return base::Wrap(text.error(), "failed to read config file");
  }
  std::vector<std::string> unknown;
  if (auto st = Unmarshal(*text, cfg, &unknown); !st) return base::Wrap(st.error(), "failed to parse config file");
  WarnUnknownKeys(path, unknown);
  return base::Ok();
}

}  // namespace

// ---- connectors -------------------------------------------------------------

bool UpstreamServer::IsProfileManaged() const { return base::HasPrefix(ManagedBy, "profile:"); }

// Builds the ManagedBy value that IsProfileManaged recognises by its prefix; "abc" gives
// "profile:abc".
std::string ProfileManagedBy(std::string_view profile_id) {
  return "profile:" + std::string(profile_id);
}

// Replaces any existing entry with the same name.
void Config::AddUpstream(const std::string& name, UpstreamServer server) {
  Upstream[name] = std::move(server);
}

// True only when an entry of that name existed and was removed.
bool Config::RemoveUpstream(const std::string& name) { return Upstream.erase(name) > 0; }

// An unknown name is an error, and no entry is created for it.
base::Status Config::SetUpstreamEnabled(const std::string& name, bool enabled) {
  auto it = Upstream.find(name);
  if (it == Upstream.end()) return base::Errorf("upstream {} not found", base::Quote(name));
  it->second.Enabled = enabled;
  return base::Ok();
}

base::Status Config::SetUpstreamHeaders(const std::string& name,
                                        std::map<std::string, std::string> headers) {
  auto it = Upstream.find(name);
  if (it == Upstream.end()) return base::Errorf("upstream {} not found", base::Quote(name));
  it->second.Headers = std::move(headers);
  return base::Ok();
}

std::optional<UpstreamServer> Config::GetUpstream(const std::string& name) const {
  auto it = Upstream.find(name);
  if (it == Upstream.end()) return std::nullopt;
  return it->second;
}

bool Config::HasUpstream(const std::string& name) const { return Upstream.count(name) > 0; }

// Returns copies of the enabled entries, keyed and ordered as in Upstream.
std::map<std::string, UpstreamServer> Config::EnabledUpstreams() const {
  std::map<std::string, UpstreamServer> out;
  for (const auto& [name, s] : Upstream) {
    if (s.Enabled) out.emplace(name, s);
  }
  return out;
}

namespace {

// LowerRunes lower-cases every code point; invalid bytes read as U+FFFD.
std::u32string LowerRunes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.value))));
    i += r.size;
  }
  return out;
}

}  // namespace

// Orders names case-insensitively by code point, then breaks ties byte-wise so distinct names
// never compare equal: "Alpha" and "alpha" lower alike, and 'A' < 'a' puts "Alpha" first, while
// "Alpha" sorts before "beta" because "alpha" < "beta".
bool LessUpstreamName(std::string_view a, std::string_view b) {
  std::u32string la = LowerRunes(a), lb = LowerRunes(b);
  if (la != lb) return la < lb;
  return a < b;
}

// ---- Hub credentials --------------------------------------------------------

bool IsDeployKey(std::string_view token) {
  // Only the prefix is checked; the bare prefix alone counts as a deploy key.
  return token.size() >= kDeployKeyPrefix.size() &&
         token.substr(0, kDeployKeyPrefix.size()) == kDeployKeyPrefix;
}

bool HubConfig::IsLinked() const { return Enabled && !GatewayID.empty(); }
bool HubConfig::IsLoggedIn() const { return !AccessToken.empty(); }

// An empty expiry means the token never expires.
bool HubConfig::IsTokenExpired() const {
  if (TokenExpiry.empty()) return false;
  auto t = base::ParseRFC3339(TokenExpiry);
  // A well-formed expiry beyond the years the clock can hold is still in
  // the future; any other text that does not parse counts as expired.
  if (!t) {
    // A far-future but well-formed date gives an after-range error and counts as not expired;
    // garbled text counts as expired.
    const auto* range = base::As<base::TimeOutOfRange>(t.error());
    return !(range && range->after);
  }
  return base::Now() > *t;
}

bool HubConfig::HasValidToken() const { return !AccessToken.empty() && !IsTokenExpired(); }

// DeployKey is kept; only the session fields are cleared.
void HubConfig::ClearAuth() {
  AccessToken.clear();
  RefreshToken.clear();
  TokenExpiry.clear();
  SyncToken.clear();
}

// Returns the first non-empty of access token, sync token, ORVIK_DEPLOY_KEY and the configured
// deploy key; expiry is not consulted here, which HasValidToken does.
std::string HubConfig::GetAuthToken() const {
  if (!AccessToken.empty()) return AccessToken;
  if (!SyncToken.empty()) return SyncToken;
  std::string env = Env("ORVIK_DEPLOY_KEY");
  if (!env.empty()) return env;
  return DeployKey;
}

// A deploy key of the right shape, in the environment or the config, is enough whatever the token
// state; otherwise an unexpired access token is required.
bool HubConfig::IsAuthenticated() const {
  if (IsDeployKey(Env("ORVIK_DEPLOY_KEY")) || IsDeployKey(DeployKey)) return true;
  return HasValidToken();
}

// A deploy-key token replaces DeployKey and clears every session field. Any other token sets
// AccessToken only, and a zero expiry leaves the previous TokenExpiry in place.
void HubConfig::SetLoginToken(std::string_view token, base::Time expiry) {
  if (IsDeployKey(token)) {
    DeployKey = std::string(token);
    AccessToken.clear();
    RefreshToken.clear();
    TokenExpiry.clear();
    SyncToken.clear();
    return;
  }
  AccessToken = std::string(token);
  if (!base::IsZero(expiry)) TokenExpiry = base::FormatRFC3339(expiry);
}

// The environment key takes precedence: a malformed ORVIK_DEPLOY_KEY fails with
// ErrInvalidDeployKey even when the configured key is well-formed. The sync token is not
// considered here.
base::Status CheckHubAuth(const Config& cfg) {
  std::string env = Env("ORVIK_DEPLOY_KEY");
  if (!env.empty()) {
    if (IsDeployKey(env)) return base::Ok();
    return ErrInvalidDeployKey;
  }
  const HubConfig& hub = cfg.Hub;
  if (!hub.DeployKey.empty()) {
    if (IsDeployKey(hub.DeployKey)) return base::Ok();
    return ErrInvalidDeployKey;
  }
  if (!hub.AccessToken.empty() && !hub.IsTokenExpired()) return base::Ok();
  if (!hub.AccessToken.empty()) return ErrHubSessionExpired;
  return ErrHubAuthRequired;
}

// ---- loading, validating, saving ---------------------------------------------

Config DefaultConfig() {
  // Base values that the file is decoded over; fields not set here keep their type's defaults.
  Config c;
  c.Version = std::string(1, '1');  // a literal here trips a false -Wrestrict of g++ 12 at -O3
  c.Server.Name = "orvik";
  c.Server.LogLevel = "info";
  c.Observability.Enabled = false;
  c.Observability.ServiceName = "orvik";
  c.Hub.Enabled = false;
  c.Hub.URL = std::string(kDefaultHubURL);
  c.Hub.SyncInterval = "60s";
  c.Hub.OfflineMode = false;
  c.Hub.LogShipping.Interval = "60s";
  c.Update.Enabled = true;
  c.Update.CheckInterval = "24h";
  return c;
}

// Runs after the file is read, so managed values win over it; only non-empty fields override, and
// DisableUpdates can switch updates off but never back on.
void ApplyManagedPrefs(Config& cfg) {
  if (!ReadManagedPrefs) return;
  std::optional<ManagedPrefs> prefs = ReadManagedPrefs();
  if (!prefs) return;
  if (!prefs->DeployKey.empty()) cfg.Hub.DeployKey = prefs->DeployKey;
  if (!prefs->HubURL.empty()) cfg.Hub.URL = prefs->HubURL;
  if (prefs->DisableUpdates) cfg.Update.Enabled = false;
}

// When no file is found the defaults are returned without error; an explicit path that does not
// exist is an error, since no missing flag is passed.
base::Result<Config> Load(const std::string& path) {
  std::string p = path.empty() ? FindConfigFile() : path;
  Config cfg = DefaultConfig();
  if (!p.empty()) {
    if (auto st = ReadInto(p, cfg, nullptr); !st) return st.error();
  }
  ApplyManagedPrefs(cfg);
  return cfg;
}

// A missing file is not an error; the returned path is the file found or else the default path, so
// a later Save has somewhere to write.
base::Result<Loaded> LoadOrCreate(const std::string& path) {
  std::string found = path.empty() ? FindConfigFile() : path;
  Loaded out{DefaultConfig(), found.empty() ? DefaultConfigPath() : found};
  if (!found.empty()) {
    bool missing = false;
    if (auto st = ReadInto(found, out.config, &missing); !st) return st.error();
    // Starts again from fresh defaults when the found file has gone.
    if (missing) out.config = DefaultConfig();
  }
  ApplyManagedPrefs(out.config);
  return out;
}

// Stops at the first problem; rule indexes in messages count from 0, and duplicate guardrail types
// are matched exactly, case included.
base::Status Config::Validate() const {
  if (Server.Name.empty()) return base::New("server.name is required");
  for (const auto& [name, s] : Upstream) {
    if (s.Command.empty() && s.URL.empty()) {
      return base::Errorf("upstream {}: either command or url is required", base::Quote(name));
    }
    if (!s.Command.empty() && !s.URL.empty()) {
      return base::Errorf("upstream {}: cannot specify both command and url", base::Quote(name));
    }
  }
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < Guardrails.Rules.size(); ++i) {
    const GuardrailRuleConfig& r = Guardrails.Rules[i];
    if (r.GuardrailType.empty()) return base::Errorf("guardrails.rules[{}]: guardrail_type is required", i);
    if (!seen.insert(r.GuardrailType).second) {
      return base::Errorf("guardrails.rules[{}]: duplicate guardrail_type {}", i,
                          base::Quote(r.GuardrailType));
    }
    if (!r.EnforcementMode.empty() && !EnforcementModes().count(r.EnforcementMode)) {
      return base::Errorf(
          "guardrails.rules[{}]: enforcement_mode must be one of \"block\", \"alert\", "
          "\"monitor\", \"redact\", got {}",
          i, base::Quote(r.EnforcementMode));
    }
  }
  const DriftDetectionConfig& d = DriftDetection;
  if (!d.Enforcement.empty() && !DriftEnforcements().count(d.Enforcement)) {
    return base::Errorf(
        "drift_detection.enforcement must be one of \"default\", \"enforce_all\", "
        "\"auto_install\", \"detect_only\", \"off\", got {}",
        base::Quote(d.Enforcement));
  }
  // An empty scan_interval is not checked; any other value must parse with base::ParseDuration.
  if (!d.ScanInterval.empty()) {
    if (auto dur = base::ParseDuration(d.ScanInterval); !dur) {
      return base::Wrapf(dur.error(),
                         "drift_detection.scan_interval must be a Go duration string (e.g., "
                         "\"60s\", \"5m\"), got {}",
                         base::Quote(d.ScanInterval));
    }
  }
  return base::Ok();
}

// An empty path saves to DefaultConfigPath; the file gets mode 0600 and any directory that has to
// be created gets 0700.
base::Status Config::Save(const std::string& path) const {
  std::string p = path.empty() ? DefaultConfigPath() : path;
  auto text = Marshal(*this);
  if (!text) return base::Wrap(text.error(), "failed to marshal config");
  // Written through a symbolic link, so a linked configuration (dotfile
  // managers) keeps its link.
  if (auto st = atomicfile::WriteFile(
          p, *text, {atomicfile::Mode(0600), atomicfile::DirMode(0700), atomicfile::ResolveSymlinks()});
      !st) {
    return base::Wrap(st.error(), "failed to write config file");
  }
  return base::Ok();
}

namespace {

base::Result<std::string> Update(const base::Context* ctx, const std::string& config_path,
                                 const std::function<base::Status(Config&)>& change) {
  // This first load only picks the path; the file is read again under the lock, so changes saved
  // by another writer between this read and the lock are kept.
  auto found = LoadOrCreate(config_path);
  if (!found) return found.error();
  std::string path = found->path;
  auto lock = ctx ? LockConfigFileContext(*ctx, path) : LockConfigFile(path);
  if (!lock) return lock.error();
  // The handle unlocks on every way out below.
  ConfigLockHandle held = std::move(*lock);
  auto fresh = LoadOrCreate(path);
  if (!fresh) return fresh.error();
  // A failing change returns before Save, leaving the file as it was.
  if (auto st = change(fresh->config); !st) return st.error();
  if (auto st = fresh->config.Save(path); !st) return st.error();
  UnlockConfigFile(std::move(held));
  return path;
}

}  // namespace

// Same as UpdateConfigFileContext but takes the lock with LockConfigFile instead of the context
// form.
base::Result<std::string> UpdateConfigFile(const std::string& config_path,
                                       const std::function<base::Status(Config&)>& change) {
  return Update(nullptr, config_path, change);
}

// Takes the file lock through LockConfigFileContext with ctx, then runs the same reload, change
// and save steps as UpdateConfigFile.
base::Result<std::string> UpdateConfigFileContext(const base::Context& ctx,
                                              const std::string& config_path,
                                              const std::function<base::Status(Config&)>& change) {
  return Update(&ctx, config_path, change);
}

}  // namespace orvik::config
