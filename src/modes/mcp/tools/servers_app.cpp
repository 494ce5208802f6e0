#include <string>

#include "embedded/mcptools_app.h"
#include "lib/log/log.h"
#include "src/modes/mcp/tools/internal.h"

namespace orvik::mcptools {

std::string_view ServersAppPage() { return orvik::mcptools::app::Find("servers.html"); }

void registerServersAppResource(Dependencies deps) {
  mcp::Resource resource{
      .uri = kServersAppURI,
      .name = "orvik-connected-servers",
      .title = "Orvik — Connectors",
      .description = "Interactive manager for the connectors Orvik is connected to: view live status, discover/add new "
                     "connectors, and disable, enable, or remove existing ones.",
      .mime_type = kServersAppMimeType,
      .icons = deps.Icons,
  };
  // The page is the same for every read: the host asks for the one URI it
  // was given, so the requested URI is not checked.
  auto read = [](const base::Context&, mcp::ServerSession&, const mcp::ReadResourceParams&) {
    mcp::ReadResourceResult r;
    r.contents.push_back(mcp::ResourceContents::Text(kServersAppURI, kServersAppMimeType, std::string(ServersAppPage())));
    return base::Result<mcp::ReadResourceResult>(std::move(r));
  };
  if (auto st = deps.Server->AddResource(std::move(resource), std::move(read)); !st) {
    log::Warn("could not register the connector-manager page", {{"error", st.error().message()}});
  }
}

}  // namespace orvik::mcptools
