/*
 * Lists the constructors of every top-level command in registration order, each building its
 * command from the build information when called. It also defines the two commands that need no
 * file of their own: a hidden gateway-server stub and hub.
 */
#include "src/modes/cli/commands_table.h"

#include "src/modes/cli/commands/add.h"
#include "src/modes/cli/commands/config.h"
#include "src/modes/cli/commands/connectors.h"
#include "src/modes/cli/commands/dashboard.h"
#include "src/modes/cli/commands/demo.h"
#include "src/modes/cli/commands/doctor.h"
#include "src/modes/cli/commands/hub_account.h"
#include "src/modes/cli/commands/install.h"
#include "src/modes/cli/commands/migrate.h"
#include "src/modes/cli/commands/reconnect.h"
#include "src/modes/cli/commands/search.h"
#include "src/modes/cli/commands/services.h"
#include "src/modes/cli/commands/start.h"
#include "src/modes/cli/commands/uninstall.h"
#include "src/modes/cli/commands/update.h"
#include "src/modes/cli/commands/version.h"

namespace orvik::cli {

// Registration order of the top-level commands. Commands of other
// subsystems take their place here as they are built:
//   1 version, 2 doctor, 3 install, 4 uninstall, 5 migrate, 6 start,
//   7 gateway-server, 8 dashboard, 9 connectors, 10 reconnect, 11 search,
//   12 add, 13 config, 14 login, 15 link, 16 unlink, 17 logout, 18 hub,
//   19 update, 20 demo, 21 _selfcheck.
const std::vector<CommandConstructor>& TopLevelCommands() {
  // The static table is initialized once, on first call, even when called from several threads;
  // callers always get the same vector, but each constructor makes a new command every time it
  // runs.
  static const std::vector<CommandConstructor> table = {
      [](const BuildInfo& b) { return commands::VersionCmd(b.version, b.commit, b.date); },
      [](const BuildInfo& b) { return commands::DoctorCmd(b.version, b.commit, b.date); },
      [](const BuildInfo&) { return commands::InstallCmd(); },
      [](const BuildInfo&) { return commands::UninstallCmd(); },
      [](const BuildInfo&) { return commands::MigrateCmd(); },
      [](const BuildInfo& b) { return commands::StartCmd(b.version, b.RequireSignIn()); },
      [](const BuildInfo&) { return GatewayServerCmd(); },
      [](const BuildInfo&) { return commands::DashboardCmd(); },
      [](const BuildInfo&) { return commands::ConnectorsCmd(); },
      [](const BuildInfo&) { return commands::ReconnectCmd(); },
      [](const BuildInfo&) { return commands::SearchCmd(); },
      [](const BuildInfo&) { return commands::AddCmd(); },
      [](const BuildInfo&) { return commands::ConfigCmd(); },
      [](const BuildInfo&) { return commands::LoginCmd(); },
      [](const BuildInfo&) { return commands::LinkCmd(); },
      [](const BuildInfo&) { return commands::UnlinkCmd(); },
      [](const BuildInfo&) { return commands::LogoutCmd(); },
      [](const BuildInfo&) { return HubCmd(); },
      [](const BuildInfo& b) { return commands::UpdateCmd(b.version); },
      [](const BuildInfo&) { return commands::DemoCmd(); },
      [](const BuildInfo& b) { return commands::SelfCheckCmd(b.version); },
  };
  return table;
}

std::unique_ptr<cmdline::Command> GatewayServerCmd() {
  return cmdline::NewCommand({
      .use = "gateway-server",
      .short_help = "Run Orvik as a hosted remote MCP server (preview)",
      .long_help = "The hosted device server is not included in this build. Rebuild with `-tags gatewayserver`.",
      .hidden = true,
      .run = [](cmdline::Command&, const std::vector<std::string>&) -> base::Status {
        // The command is hidden and its run always fails with this error, so it can never succeed
        // in this build.
        return base::New("gateway-server is not available in this build; rebuild with -tags gatewayserver");
      },
  });
}

std::unique_ptr<cmdline::Command> HubCmd() {
  return cmdline::NewCommand({
      .use = "hub",
      .short_help = "Open Orvik Hub",
      .long_help = "Open Orvik Hub (" + commands::services().DefaultHubURL() + ") in your default browser.",
      .run = [](cmdline::Command&, const std::vector<std::string>&) -> base::Status {
        // Opening the browser is left to services(); run always reports success.
        commands::services().OpenHub();
        return base::Ok();
      },
  });
}

}  // namespace orvik::cli
