// The Hub account commands (`login`, `link`, `unlink`, `logout`) and the
// deploy-key link of a device.
//
//   root.AddCommand(commands::LoginCmd());
//   int code = commands::runLogin({.hub_url = hub.Base(), .no_browser = true, .port = 0});
//
// The run functions print on the terminal streams given and return the exit
// status; the commands end the process with it when it is not 0. Every write
// of the configuration file takes its lock, reloads the file, changes only
// the Hub keys of that step and saves. Tokens are never printed.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace orvik::config {
struct Config;
}
namespace orvik::sync {
struct LinkResponse;
}

namespace orvik::cli::commands {

std::unique_ptr<cmdline::Command> LoginCmd();
std::unique_ptr<cmdline::Command> LinkCmd();
std::unique_ptr<cmdline::Command> UnlinkCmd();
std::unique_ptr<cmdline::Command> LogoutCmd();

// kLoginCallbackPort is the loopback port of the terminal sign-in.
inline constexpr int kLoginCallbackPort = 19284;

// Terminal is where a run prints.
struct Terminal {
  FILE* out = stdout;
  FILE* err = stderr;
};

struct LoginOptions {
  std::string hub_url;
  bool no_browser = false;
  bool sso = false;
  // port of the loopback callback; 0 lets the system choose (tests).
  int port = kLoginCallbackPort;
  std::chrono::seconds wait = std::chrono::seconds(300);
  // open_browser replaces the browser opener (tests drive a fake browser).
  std::function<base::Status(const std::string& url)> open_browser;
  Terminal term;
};
int runLogin(const LoginOptions& opts);

// openBrowser starts xdg-open with the URL and does not wait for it
// (through the program's one replaceable opener).
base::Status openBrowser(const std::string& url);

// openHub prints where it goes and opens the default Hub in the browser;
// a browser that cannot be started only adds a hint. The configuration is
// not read.
void openHub(FILE* out);

struct LinkOptions {
  std::string workspace_id;
  std::string device_name;
  Terminal term;
};
int runLink(const LinkOptions& opts);
int runUnlink(bool force, Terminal term = {});
int runLogout(bool force, Terminal term = {});

// generateRandomState: 32 random bytes as unpadded base64url.
std::string generateRandomState();
// buildOAuth2AuthorizeURL replaces the endpoint's query with the sign-in
// parameters (keys sorted).
base::Result<std::string> buildOAuth2AuthorizeURL(const std::string& authorization_endpoint,
                                                  const std::string& code_challenge, const std::string& state,
                                                  const std::string& redirect_uri);
// errorHTML is the failure page showing message (escaped).
std::string errorHTML(const std::string& message);

// --- Device identity and deploy-key link ---

struct deviceIdentity {
  std::string email;
  std::string externalID;
  std::string gatewayName;
};

// Replaceable probes of the Ona cloud environment.
extern std::function<bool()> onaCLIAvailable;
struct OnaIdentity {
  std::string email;
  std::string environment_id;
};
extern std::function<base::Result<OnaIdentity>(const base::Context& ctx)> resolveOnaIdentity;

struct DeployKeyLinkResult {
  bool ok = false;
  std::shared_ptr<sync::LinkResponse> reply;  // set when ok
};
DeployKeyLinkResult performDeployKeyLink(const base::Context& ctx, const config::Config& cfg,
                                         const std::string& config_path, FILE* err = stderr);
DeployKeyLinkResult performDeployKeyLinkWithIdentity(const base::Context& ctx, const config::Config& cfg,
                                                     const std::string& config_path,
                                                     const std::optional<deviceIdentity>& identity,
                                                     FILE* err = stderr);

// resolveDeviceIdentity: e-mail (ORVIK_DEVICE_EMAIL, else device_email,
// normalised), external id (empty) and gateway name (host name).
deviceIdentity resolveDeviceIdentity(const config::Config* cfg);
std::string normalizeDeviceEmail(const std::string& email);
std::string gatewayHostname();
std::string shortRandID();
std::string formatOnaGatewayName(const std::string& email, const std::string& environment_id);
std::string shortOnaEnvID(const std::string& environment_id);

}  // namespace orvik::cli::commands
