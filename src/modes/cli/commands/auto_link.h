// The start command's background Hub step: browser sign-in with automatic
// device link, and the link of a device that is already signed in.
//
// The loopback server of the sign-in takes a token only together with the
// one-time state it put into the callback address, links only on a POST that
// carries that state from its own pages, and one sign-in at a time runs per
// configuration file (a lock file beside it), so parallel first starts open
// one browser page.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "lib/base/result.h"

namespace orvik::config {
struct Config;
}

namespace orvik::cli::commands {

struct StartHooks;

// The replaceable parts of the step (tests drive a fake browser and a
// shorter wait).
struct AutoLinkEnv {
  std::function<base::Status(const std::string& url)> open_browser;
  std::chrono::seconds wait = std::chrono::seconds(300);
  // report_diagnostics replaces the background report after a link.
  std::function<void(const std::string& path, const std::string& version)> report_diagnostics;
};
AutoLinkEnv& autoLinkEnv();

void autoLoginAndLink(const config::Config& cfg, const std::string& path, const std::string& version, bool verbose);
void tryAutoLink(const config::Config& cfg, const std::string& path, const std::string& version, bool verbose);

// InstallHubAccountStartHooks sets the start command's sign-in and link hooks.
void InstallHubAccountStartHooks(StartHooks& hooks);

}  // namespace orvik::cli::commands
