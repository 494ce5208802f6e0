#include "src/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include <utf8proc.h>

#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/yaml/codec.h"
#include "lib/yaml/emit.h"
#include "lib/yaml/parse.h"
#include "src/atomicfile/atomicfile.h"

namespace orvik::config {

const base::Error ErrHubAuthRequired = base::Sentinel("hub authentication required");
const base::Error ErrHubSessionExpired = base::Sentinel("hub oauth session expired");
const base::Error ErrInvalidDeployKey = base::Sentinel(
    "invalid deploy key format (expected " + std::string(kDeployKeyPrefix) + " prefix)");

std::function<std::optional<ManagedPrefs>()> ReadManagedPrefs = [] {
  return std::optional<ManagedPrefs>();
};

namespace {

const std::set<std::string, std::less<>>& EnforcementModes() {
  static const std::set<std::string, std::less<>> modes = {"block", "alert", "monitor", "redact"};
  return modes;
}

const std::set<std::string, std::less<>>& DriftEnforcements() {
  static const std::set<std::string, std::less<>> values = {"default", "enforce_all",
                                                            "auto_install", "detect_only", "off"};
  return values;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool StatOK(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// FindConfigFile is the search order used when no path is given.
std::string FindConfigFile() {
  if (!Profile().empty()) {
    std::string p = DefaultConfigPath();
    return StatOK(p) ? p : std::string();
  }
  std::vector<std::string> candidates = {"orvik.yaml", "orvik.yml", ".orvik.yaml", ".orvik.yml"};
  std::string root = RootDir();
  candidates.push_back(root + "/config.yaml");
  candidates.push_back(root + "/config.yml");
  std::string home = Env("HOME");
  std::string prefix = home.empty() ? std::string() : home + "/";
  candidates.push_back(prefix + ".orvik.yaml");
  candidates.push_back(prefix + ".orvik.yml");
  for (const std::string& c : candidates) {
    if (StatOK(c)) return c;
  }
  return {};
}

// ReadInto reads and decodes a file over cfg. A missing file is reported
// through *missing when that is given.
base::Status ReadInto(const std::string& path, Config& cfg, bool* missing) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (missing && base::Is(text.error(), base::kErrNotExist)) {
      *missing = true;
      return base::Ok();
    }
    return base::Wrap(text.error(), "failed to read config file");
  }
  if (auto st = Unmarshal(*text, cfg); !st) return base::Wrap(st.error(), "failed to parse config file");
  return base::Ok();
}

}  // namespace

// ---- connectors -------------------------------------------------------------

bool UpstreamServer::IsProfileManaged() const { return base::HasPrefix(ManagedBy, "profile:"); }

std::string ProfileManagedBy(std::string_view profile_id) {
  return "profile:" + std::string(profile_id);
}

void Config::AddUpstream(const std::string& name, UpstreamServer server) {
  Upstream[name] = std::move(server);
}

bool Config::RemoveUpstream(const std::string& name) { return Upstream.erase(name) > 0; }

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

bool LessUpstreamName(std::string_view a, std::string_view b) {
  std::u32string la = LowerRunes(a), lb = LowerRunes(b);
  if (la != lb) return la < lb;
  return a < b;
}

// ---- Hub credentials --------------------------------------------------------

bool IsDeployKey(std::string_view token) {
  return token.size() >= kDeployKeyPrefix.size() &&
         token.substr(0, kDeployKeyPrefix.size()) == kDeployKeyPrefix;
}

bool HubConfig::IsLinked() const { return Enabled && !GatewayID.empty(); }
bool HubConfig::IsLoggedIn() const { return !AccessToken.empty(); }

bool HubConfig::IsTokenExpired() const {
  if (TokenExpiry.empty()) return false;
  auto t = base::ParseRFC3339(TokenExpiry);
  // A well-formed expiry beyond the years the clock can hold is still in
  // the future; any other text that does not parse counts as expired.
  if (!t) {
    const auto* range = base::As<base::TimeOutOfRange>(t.error());
    return !(range && range->after);
  }
  return base::Now() > *t;
}

bool HubConfig::HasValidToken() const { return !AccessToken.empty() && !IsTokenExpired(); }

void HubConfig::ClearAuth() {
  AccessToken.clear();
  RefreshToken.clear();
  TokenExpiry.clear();
  SyncToken.clear();
}

std::string HubConfig::GetAuthToken() const {
  if (!AccessToken.empty()) return AccessToken;
  if (!SyncToken.empty()) return SyncToken;
  std::string env = Env("ORVIK_DEPLOY_KEY");
  if (!env.empty()) return env;
  return DeployKey;
}

bool HubConfig::IsAuthenticated() const {
  if (IsDeployKey(Env("ORVIK_DEPLOY_KEY")) || IsDeployKey(DeployKey)) return true;
  return HasValidToken();
}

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

void ApplyManagedPrefs(Config& cfg) {
  if (!ReadManagedPrefs) return;
  std::optional<ManagedPrefs> prefs = ReadManagedPrefs();
  if (!prefs) return;
  if (!prefs->DeployKey.empty()) cfg.Hub.DeployKey = prefs->DeployKey;
  if (!prefs->HubURL.empty()) cfg.Hub.URL = prefs->HubURL;
  if (prefs->DisableUpdates) cfg.Update.Enabled = false;
}

base::Result<Config> Load(const std::string& path) {
  std::string p = path.empty() ? FindConfigFile() : path;
  Config cfg = DefaultConfig();
  if (!p.empty()) {
    if (auto st = ReadInto(p, cfg, nullptr); !st) return st.error();
  }
  ApplyManagedPrefs(cfg);
  return cfg;
}

base::Result<Loaded> LoadOrCreate(const std::string& path) {
  std::string found = path.empty() ? FindConfigFile() : path;
  Loaded out{DefaultConfig(), found.empty() ? DefaultConfigPath() : found};
  if (!found.empty()) {
    bool missing = false;
    if (auto st = ReadInto(found, out.config, &missing); !st) return st.error();
    if (missing) out.config = DefaultConfig();
  }
  ApplyManagedPrefs(out.config);
  return out;
}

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
  auto found = LoadOrCreate(config_path);
  if (!found) return found.error();
  std::string path = found->path;
  auto lock = ctx ? LockConfigFileContext(*ctx, path) : LockConfigFile(path);
  if (!lock) return lock.error();
  // The handle unlocks on every way out below.
  ConfigLockHandle held = std::move(*lock);
  auto fresh = LoadOrCreate(path);
  if (!fresh) return fresh.error();
  if (auto st = change(fresh->config); !st) return st.error();
  if (auto st = fresh->config.Save(path); !st) return st.error();
  UnlockConfigFile(std::move(held));
  return path;
}

}  // namespace

base::Result<std::string> UpdateConfigFile(const std::string& config_path,
                                       const std::function<base::Status(Config&)>& change) {
  return Update(nullptr, config_path, change);
}

base::Result<std::string> UpdateConfigFileContext(const base::Context& ctx,
                                              const std::string& config_path,
                                              const std::function<base::Status(Config&)>& change) {
  return Update(&ctx, config_path, change);
}

}  // namespace orvik::config
