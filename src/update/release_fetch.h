// The one way the updater talks to the release server.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/client.h"
#include "lib/http/url.h"

namespace orvik::update {

// allowedReleaseURL: https, or http to a loopback host (a local server).
bool allowedReleaseURL(const http::URL& u);

// releaseGet sends a GET to url and follows up to ten redirects itself,
// refusing any hop (the first included) that allowedReleaseURL rejects, so a
// redirect cannot downgrade a release fetch to plain http.
base::Result<std::unique_ptr<http::Response>> releaseGet(const base::Context& ctx, std::string url,
                                                         std::chrono::seconds timeout);

}  // namespace orvik::update
