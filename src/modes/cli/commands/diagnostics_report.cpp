#include "src/modes/cli/commands/diagnostics_report.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>

#include "lib/base/os.h"
#include "lib/base/process.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/json/json.h"
#include "src/config/paths.h"
#include "src/redact/redact.h"
#include "src/sync/client.h"
#include "src/update/managed.h"

namespace orvik::cli::commands {
namespace {

constexpr const char* kRedacted = "[REDACTED]";

const RE2& URLUserinfo() {
  static const RE2 re(R"re((?i)(\b[a-z][a-z0-9+.\-]*://)[^/\s@'"]+@)re");
  return re;
}
const RE2& URLQueryValue() {
  static const RE2 re(R"re(([?&][A-Za-z0-9_.\-\[\]%]+=)[^&\s#"'<>]+)re");
  return re;
}
// A secret-named flag and its value, as one argument ("--token=x") or two
// on the same line ("--token x").
const RE2& SecretFlagValue() {
  static const RE2 re(
      R"re((?i)(--?[a-z0-9_\-]*(?:token|secret|password|passwd|pwd|api[_\-]?key|access[_\-]?key|private[_\-]?key|auth|credentials?)[a-z0-9_\-]*)(=|[ \t]+)("[^"\n]*"|'[^'\n]*'|[^\s"']+))re");
  return re;
}
// "password=...", "\"api_key\": \"...\"" and the like in log lines.
const RE2& SecretAssignment() {
  static const RE2 re(
      R"re((?i)(\b[a-z0-9_\-]*(?:password|passwd|secret|token|api[_\-]?key|access[_\-]?key|private[_\-]?key)"?[ \t]*[=:][ \t]*"?)([^\s"',}&]+))re");
  return re;
}
const RE2& EmailAddress() {
  static const RE2 re(R"re(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,}\b)re");
  return re;
}

std::string homeDir() { return base::Getenv("HOME").value_or(""); }

// redactURL masks a URL's user information and every query value.
std::string redactURL(std::string url) {
  RE2::GlobalReplace(&url, URLUserinfo(), R"(\1[REDACTED]@)");
  RE2::GlobalReplace(&url, URLQueryValue(), R"(\1[REDACTED])");
  return url;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool secretFlagName(std::string_view flag) {
  if (flag.size() < 2 || flag[0] != '-') return false;
  std::string f = lower(flag);
  for (const char* w : {"token", "secret", "password", "passwd", "pwd", "apikey", "api-key", "api_key", "access-key",
                        "access_key", "private-key", "private_key", "auth", "credential"}) {
    if (f.find(w) != std::string::npos) return true;
  }
  return false;
}

// redactArgs masks the value of every secret-named flag (in either form)
// and the credentials of any URL argument.
std::vector<std::string> redactArgs(std::vector<std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string& a = args[i];
    size_t eq = a.find('=');
    if (a.starts_with("-") && eq != std::string::npos && secretFlagName(a.substr(0, eq))) {
      a = a.substr(0, eq + 1) + kRedacted;
      continue;
    }
    if (eq == std::string::npos && secretFlagName(a) && i + 1 < args.size()) {
      args[++i] = kRedacted;
      continue;
    }
    a = redactURL(a);
  }
  return args;
}

bool secretKeyName(std::string_view key) {
  std::string k = lower(key);
  for (const char* w : {"secret", "token", "password", "passwd", "webhook", "credential", "apikey", "api_key", "api-key",
                        "auth", "cookie", "signature", "private", "dsn", "bearer"}) {
    if (k.find(w) != std::string::npos) return true;
  }
  // Whole words only for the short ones ("key", "url"): "keywords" stays.
  std::string word;
  auto is_secret_word = [](const std::string& w) {
    return w == "key" || w == "url" || w == "uri" || w == "endpoint" || w == "pat";
  };
  for (char c : k + ".") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += c;
    } else {
      if (is_secret_word(word)) return true;
      word.clear();
    }
  }
  return false;
}

bool looksLikeURL(std::string_view v) {
  static const RE2 re(R"re((?i)^[a-z][a-z0-9+.\-]*://)re");
  return RE2::PartialMatch(v, re);
}

// redactNode masks, in a guardrail's configuration, every scalar under a
// secret-named key (the whole subtree) and every URL anywhere; comments,
// which may hold anything, are dropped.
void redactNode(yaml::Node& n, bool secret) {
  n.head_comment.clear();
  n.line_comment.clear();
  n.foot_comment.clear();
  if (n.IsAlias() && n.alias) {
    yaml::Node copy = *n.alias;
    copy.anchor.clear();
    n = std::move(copy);
  }
  if (n.IsScalar()) {
    if (n.IsNull()) return;
    if (secret || looksLikeURL(n.value)) n = yaml::Node::String(kRedacted);
    return;
  }
  if (n.IsMapping()) {
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      yaml::Node& key = n.children[i];
      key.head_comment.clear();
      key.line_comment.clear();
      key.foot_comment.clear();
      redactNode(n.children[i + 1], secret || secretKeyName(key.value));
    }
    return;
  }
  for (yaml::Node& c : n.children) redactNode(c, secret);
}

std::string modeString(mode_t mode) {
  std::string s = "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

std::string executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

json::Value installState(const config::Config& cfg) {
  json::Object o;
  std::string exe = executablePath();
  std::string resolved = exe;
  if (!exe.empty()) {
    std::error_code ec;
    auto canon = std::filesystem::canonical(exe, ec);
    if (!ec) resolved = canon.string();
  }
  o.Set("current_class", update::ClassifyExecutablePath(resolved));
  o.Set("managed_runtime_migration_enabled", update::ManagedRuntimeMigrationEnabled(&cfg));
  if (!exe.empty()) o.Set("current_path", sanitizeDiagnosticText(exe));
  if (auto managed = update::ManagedRuntimePath()) {
    o.Set("managed_runtime_path", sanitizeDiagnosticText(*managed));
    struct stat st {};
    bool present = ::stat(managed->c_str(), &st) == 0;
    o.Set("managed_runtime_present", present);
    if (present) o.Set("managed_runtime_mode", modeString(st.st_mode & 0777));
  }
  return o;
}

base::Result<json::Array> collectDiagnosticsClients(const base::Context& ctx) {
  clients::DetectAllResult r = diagnosticsDetectClients(ctx);
  if (r.err) return *r.err;
  json::Array out;
  for (const clients::Client& c : r.clients) {
    json::Array errors;
    for (const std::string& e : c.Errors) errors.push_back(sanitizeDiagnosticText(e));
    json::Object o;
    o.Set("type", c.Type);
    o.Set("name", c.Name);
    o.Set("installed", c.Installed);
    o.Set("config_detected", c.ConfigDetected);
    o.Set("config_exists", c.ConfigExists);
    o.Set("orvik_configured", c.HasOrvikConfigured());
    o.Set("mcp_server_count", c.MCPServerCount());
    o.Set("other_server_count", c.NonOrvikMCPServerCount());
    o.Set("errors", std::move(errors));
    out.push_back(std::move(o));
  }
  return out;
}

std::string defaultHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::function<clients::DetectAllResult(const base::Context&)> diagnosticsDetectClients =
    [](const base::Context& ctx) { return clients::NewDetector().DetectAll(ctx); };
std::function<std::string()> diagnosticsHostname = defaultHostname;

std::string sanitizeDiagnosticText(std::string_view text) {
  if (text.empty()) return "";
  std::string out(text);
  if (std::string home = homeDir(); home.size() > 1) out = base::ReplaceAll(out, home, "~");
  if (std::string host = diagnosticsHostname(); host.size() > 2) out = base::ReplaceAll(out, host, "[REDACTED_HOSTNAME]");
  out = redact::Text(out);
  RE2::GlobalReplace(&out, URLUserinfo(), R"(\1[REDACTED]@)");
  RE2::GlobalReplace(&out, URLQueryValue(), R"(\1[REDACTED])");
  RE2::GlobalReplace(&out, SecretFlagValue(), R"(\1\2[REDACTED])");
  RE2::GlobalReplace(&out, SecretAssignment(), R"(\1[REDACTED])");
  RE2::GlobalReplace(&out, EmailAddress(), "[REDACTED_EMAIL]");
  return out;
}

config::UpstreamServer RedactUpstreamSecretsForDisplay(const config::UpstreamServer& server) {
  config::UpstreamServer out = server;
  for (auto& [k, v] : out.Env) v = kRedacted;
  for (auto& [k, v] : out.Headers) v = kRedacted;
  if (!out.ClientSecret.empty()) out.ClientSecret = kRedacted;
  for (auto& [k, v] : out.Extra) v = yaml::Node::String(kRedacted);
  return out;
}

base::Result<std::string> buildRedactedConfigSnapshot(const config::Config& cfg) {
  config::Config c = cfg;
  auto mask = [](std::string& s) {
    if (!s.empty()) s = kRedacted;
  };
  mask(c.Hub.AccessToken);
  mask(c.Hub.RefreshToken);
  mask(c.Hub.SyncToken);
  mask(c.Hub.DeployKey);
  mask(c.Agent.SystemPrompt);
  c.Hub.URL = redactURL(c.Hub.URL);
  c.Hub.TokenEndpoint = redactURL(c.Hub.TokenEndpoint);
  c.Agent.BaseURL = redactURL(c.Agent.BaseURL);
  c.Observability.Endpoint = redactURL(c.Observability.Endpoint);
  if (c.Hub.Profile) {
    for (config::ProfileEntry& e : c.Hub.Profile->Entries) {
      for (auto& [k, v] : e.Env) v = kRedacted;
      for (config::ProfileConfigValue& cv : e.ConfigValues) cv.Value = kRedacted;
      e.URL = redactURL(e.URL);
    }
  }
  std::map<std::string, config::UpstreamServer> upstream;
  for (const auto& [name, server] : c.Upstream) {
    config::UpstreamServer s = RedactUpstreamSecretsForDisplay(server);
    s.URL = redactURL(s.URL);
    s.Args = redactArgs(std::move(s.Args));
    s.HTTPClient.reset();
    upstream.emplace(name, std::move(s));
  }
  c.Upstream = std::move(upstream);
  for (config::GuardrailRuleConfig& rule : c.Guardrails.Rules) {
    for (auto& [key, node] : rule.Config) redactNode(node, secretKeyName(key));
  }
  auto text = config::Marshal(c);
  if (!text) return base::Wrap(text.error(), "marshal redacted config");
  return sanitizeDiagnosticText(*text);
}

json::Value readDiagnosticsArtifact(const std::string& path) {
  json::Object o;
  auto fail = [&o](const base::Error& err) {
    o.Set("error", sanitizeDiagnosticText(err.message()));
    return json::Value(o);
  };
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0) {
    int err = errno;
    o.Set("present", false);
    if (err == ENOENT) return o;
    return fail(base::PathError("stat", path, err));
  }
  o.Set("present", true);
  // O_NONBLOCK: a FIFO planted at the path must not hang the report.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(base::PathError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(base::New("read " + path + ": not a regular file"));
  if (st.st_uid != ::geteuid()) return fail(base::New("read " + path + ": not owned by the current user"));
  const int64_t size = st.st_size;
  const bool truncated = size > kDiagnosticsArtifactLimit;
  off_t offset = truncated ? static_cast<off_t>(size - kDiagnosticsArtifactLimit) : 0;
  if (::lseek(fd, offset, SEEK_SET) < 0) return fail(base::PathError("seek", path, errno));
  std::string data;
  char buf[8192];
  while (static_cast<int64_t>(data.size()) < kDiagnosticsArtifactLimit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (static_cast<int64_t>(data.size()) > kDiagnosticsArtifactLimit) data.resize(kDiagnosticsArtifactLimit);
  std::string content = sanitizeDiagnosticText(data);
  if (truncated) content = "[TRUNCATED TO LAST 16KB]\n" + content;
  o.Set("size_bytes", size);
  o.Set("truncated", truncated);
  o.Set("content", content);
  return o;
}

base::Result<json::Value> collectDiagnosticsPayload(const base::Context& ctx, const config::Config& cfg,
                                                    const std::string& config_path, const std::string& version) {
  json::Object clients_obj;
  if (auto detected = collectDiagnosticsClients(ctx)) {
    clients_obj.Set("detected", std::move(*detected));
  } else {
    clients_obj.Set("detected", nullptr);
    clients_obj.Set("error", sanitizeDiagnosticText("detecting agents: " + detected.error().message()));
  }
  auto snapshot = buildRedactedConfigSnapshot(cfg);
  if (!snapshot) return snapshot.error();
  const std::string state = config::StateDir();
  json::Object artifacts;
  artifacts.Set("postinstall_log", readDiagnosticsArtifact("/tmp/orvik-postinstall.log"));
  artifacts.Set("setup_agent_log", readDiagnosticsArtifact("/tmp/orvik-setup-agent.log"));
  artifacts.Set("sync_log", readDiagnosticsArtifact(state + "/sync.log"));
  artifacts.Set("crash_log", readDiagnosticsArtifact(state + "/crash.log"));
  json::Object prefs;
  for (const char* k : {"auto_setup_present", "deploy_key_present", "user_email_present", "user_external_id_present",
                        "hub_url_present"}) {
    prefs.Set(k, false);
  }
  json::Object hub;
  hub.Set("url", sanitizeDiagnosticText(redactURL(cfg.Hub.URL)));
  hub.Set("enabled", cfg.Hub.Enabled);
  hub.Set("gateway_linked", !cfg.Hub.GatewayID.empty());
  hub.Set("workspace_id", cfg.Hub.WorkspaceID);
  hub.Set("offline_mode", cfg.Hub.OfflineMode);
  hub.Set("sync_interval", cfg.Hub.SyncInterval);
  json::Object p;
  p.Set("orvik_version", version);
  p.Set("os", "linux");
#if defined(__aarch64__)
  p.Set("architecture", "arm64");
#else
  p.Set("architecture", "amd64");
#endif
  p.Set("config_path", sanitizeDiagnosticText(config_path));
  p.Set("config", json::Object{{"snapshot", *snapshot}});
  p.Set("clients", std::move(clients_obj));
  p.Set("install", installState(cfg));
  p.Set("managed_preferences", std::move(prefs));
  p.Set("artifacts", std::move(artifacts));
  p.Set("hub", std::move(hub));
  return json::Value(std::move(p));
}

base::Status dryRunDiagnostics(const base::Context& ctx, const config::Config& cfg, const std::string& config_path,
                               const std::string& version, const std::function<void(std::string_view)>& out) {
  auto payload = collectDiagnosticsPayload(ctx, cfg, config_path, version);
  if (!payload) return base::Wrap(payload.error(), "collecting diagnostics payload");
  out(json::Write(*payload, {.sort_keys = true, .escape_html = true, .indent = "  "}) + "\n");
  return base::Ok();
}

base::Status reportDiagnostics(const base::Context& ctx, config::Config* cfg, const std::string& config_path,
                               const std::string& version, const std::string& trigger) {
  if (!cfg) return base::New("config is required");
  if (!cfg->Hub.IsAuthenticated()) return base::New("device is not authenticated with Orvik Hub");
  std::shared_ptr<sync::Client> client = sync::Client::NewClientFromConfig(*cfg, nullptr);
  if (auto st = client->EnsureValidToken(ctx, *cfg, config_path); !st) {
    return base::Wrap(st.error(), "refreshing hub auth");
  }
  auto payload = collectDiagnosticsPayload(ctx, *cfg, config_path, version);
  if (!payload) return base::Wrap(payload.error(), "collecting diagnostics payload");
  sync::DiagnosticsReportRequest req{.Trigger = trigger,
                                     .GatewayID = cfg->Hub.GatewayID,
                                     .WorkspaceID = cfg->Hub.WorkspaceID,
                                     .GeneratedAt = base::Now(),
                                     .Payload = std::move(payload->AsObject())};
  if (auto st = client->UploadDiagnostics(ctx, req); !st) return base::Wrap(st.error(), "uploading diagnostics report");
  return base::Ok();
}

}  // namespace orvik::cli::commands
