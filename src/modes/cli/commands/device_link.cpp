// Deploy-key link of a device and the identity it reports to the Hub.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/base/crypto.h"
#include "lib/base/process.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/json/json.h"
#include "src/config/config.h"
#include "src/config/lock.h"
#include "src/modes/cli/commands/hub_account.h"
#include "src/modes/cli/commands/services.h"
#include "src/sync/client.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;

void line(FILE* f, const std::string& text) {
  std::fputs(text.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

base::Result<json::Value> runOnaJSON(const base::Context& ctx, std::vector<std::string> args, const char* what) {
  base::ProcessOptions opts;
  opts.argv = std::move(args);
  auto run = base::Run(ctx, opts, std::chrono::seconds(15));
  if (!run) return base::Wrapf(run.error(), "ona {}", what);
  if (!run->status.Success()) return base::Wrapf(base::New(run->status.String()), "ona {}", what);
  auto v = json::Parse(run->stdout_data);
  if (!v) return base::Wrapf(v.error(), "parse ona {}", what == std::string("environment get") ? "environment" : "user");
  return v;
}

base::Result<OnaIdentity> resolveOnaIdentityDefault(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(15));
  auto env = runOnaJSON(ctx, {"ona", "environment", "get", "-o", "json"}, "environment get");
  if (!env) {
    cancel();
    return env.error();
  }
  std::string env_id, creator;
  if (env->IsArray() && !env->AsArray().empty() && env->AsArray().front().IsObject()) {
    const json::Value& first = env->AsArray().front();
    env_id = first.GetString("id");
    if (const json::Value* md = first.Find("metadata"); md && md->IsObject())
      if (const json::Value* cr = md->Find("creator"); cr && cr->IsObject()) creator = cr->GetString("id");
  }
  if (creator.empty()) {
    cancel();
    return base::New("no creator ID in ona environment response");
  }
  auto user = runOnaJSON(ctx, {"ona", "user", "get", creator, "-o", "json"}, "user get");
  cancel();
  if (!user) return user.error();
  std::string email;
  if (user->IsArray() && !user->AsArray().empty() && user->AsArray().front().IsObject())
    email = user->AsArray().front().GetString("email");
  if (email.empty()) return base::New("no email in ona user response");
  return OnaIdentity{email, env_id};
}

std::optional<config::ProfileConfig> profileFromLink(const sync::LinkResponse& r) {
  if (r.ProfileID.empty()) return std::nullopt;
  config::ProfileConfig p;
  p.ID = r.ProfileID;
  p.Version = r.ProfileVersion;
  for (const auto& e : r.ProfileEntries) {
    config::ProfileEntry& pe = p.Entries.emplace_back();
    pe.Name = e.Name;
    pe.URL = e.URL;
    pe.Source = e.Source;
    pe.ClientID = e.ClientID;
    pe.ServerIdentityID = e.ServerIdentityID;
    pe.Origin = e.Origin;
    pe.Enabled = e.Enabled;
    pe.CredentialMode = e.CredentialMode;
    for (const auto& cv : e.ConfigValues) pe.ConfigValues.push_back({cv.Type, cv.Name, cv.Value});
    pe.Status = "pending";
  }
  return p;
}

}  // namespace

std::function<bool()> onaCLIAvailable = [] { return base::LookPath("ona").has_value(); };
std::function<base::Result<OnaIdentity>(const base::Context& ctx)> resolveOnaIdentity = resolveOnaIdentityDefault;

std::string normalizeDeviceEmail(const std::string& email) {
  std::string s(base::TrimSpace(email));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string shortRandID() {
  std::string b = base::RandomBytes(4);
  if (b.size() == 4) {
    std::string out;
    for (unsigned char c : b) out += fmt::format("{:02x}", c);
    return out;
  }
  return fmt::format("{:08x}", static_cast<uint32_t>(base::ToUnixNano(base::Now())));
}

std::string gatewayHostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return buf;
  return "orvik-" + shortRandID();
}

std::string shortOnaEnvID(const std::string& environment_id) {
  std::string s;
  for (char c : environment_id)
    if (c != '-') s += c;
  if (s.size() >= 20) return s.substr(12, 8);
  if (s.size() <= 8) return s;
  return s.substr(0, 8);
}

std::string formatOnaGatewayName(const std::string& email, const std::string& environment_id) {
  size_t at = email.find('@');
  std::string local = (at != std::string::npos && at > 0) ? email.substr(0, at) : email;
  std::string id = shortOnaEnvID(environment_id);
  return id.empty() ? local + "-ona" : local + "-ona-" + id;
}

deviceIdentity resolveDeviceIdentity(const config::Config* cfg) {
  deviceIdentity id;
  id.gatewayName = gatewayHostname();
  const char* env = std::getenv("ORVIK_DEVICE_EMAIL");
  std::string e = env ? normalizeDeviceEmail(env) : "";
  if (e.empty() && cfg) e = normalizeDeviceEmail(cfg->Hub.DeviceEmail);
  id.email = e;
  return id;
}

DeployKeyLinkResult performDeployKeyLink(const base::Context& ctx, const config::Config& cfg,
                                         const std::string& config_path, FILE* err) {
  std::optional<deviceIdentity> identity;
  if (onaCLIAvailable && onaCLIAvailable()) {
    auto ona = resolveOnaIdentity(ctx);
    if (!ona) {
      line(err, styles::WarningStyle.Render("Warning: could not resolve Ona identity: " + ona.error().message()));
    } else {
      identity = deviceIdentity{ona->email, "", formatOnaGatewayName(ona->email, ona->environment_id)};
    }
  }
  return performDeployKeyLinkWithIdentity(ctx, cfg, config_path, identity, err);
}

DeployKeyLinkResult performDeployKeyLinkWithIdentity(const base::Context& ctx, const config::Config& cfg,
                                                     const std::string& config_path,
                                                     const std::optional<deviceIdentity>& identity, FILE* err) {
  std::string key = cfg.Hub.GetAuthToken();
  if (!config::IsDeployKey(key) || !cfg.Hub.GatewayID.empty()) return {};
  deviceIdentity id = identity ? *identity : resolveDeviceIdentity(&cfg);
  std::string hub_url = cfg.Hub.URL.empty() ? services().DefaultHubURL() : cfg.Hub.URL;

  sync::Client client(hub_url, "", key, base::Duration(0), nullptr);
  sync::LinkRequest req;
  req.GatewayName = id.gatewayName;
  req.DeviceUserEmail = id.email;
  req.DeviceUserExternalID = id.externalID;
  req.Host = sync::CollectHostInfo();
  auto reply = client.Link(ctx, req);
  if (!reply) {
    line(err, styles::WarningStyle.Render("Warning: could not auto-link device: " + reply.error().message()));
    return {};
  }

  auto lock = config::LockConfigFile(config_path);
  if (!lock) {
    line(err, styles::WarningStyle.Render("Warning: could not lock config: " + lock.error().message()));
    return {};
  }
  auto fresh = config::LoadOrCreate(config_path);
  if (!fresh) {
    line(err, styles::WarningStyle.Render("Warning: could not reload config: " + fresh.error().message()));
    return {};
  }
  config::Config& c = fresh->config;
  if (!c.Hub.GatewayID.empty()) {
    line(err, styles::FaintStyle.Render("Device linked by another process: " + c.Hub.GatewayID));
    return {};
  }
  c.Hub.Enabled = true;
  c.Hub.URL = hub_url;
  c.Hub.GatewayID = reply->GatewayID;
  if (reply->Workspace && !reply->Workspace->ID.empty()) c.Hub.WorkspaceID = reply->Workspace->ID;
  c.Hub.Profile = profileFromLink(*reply);
  if (auto st = c.Save(config_path); !st) {
    line(err, styles::WarningStyle.Render("Warning: could not save device config: " + st.error().message()));
    return {};
  }
  line(err, styles::SuccessStyle.Render("Linked device " + reply->GatewayID));
  return {true, std::make_shared<sync::LinkResponse>(std::move(*reply))};
}

}  // namespace orvik::cli::commands
