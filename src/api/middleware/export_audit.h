// The export audit: every data export of the dashboard becomes one
// "data.export" security event of the exporting user's organisation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/http/server.h"
#include "src/secevents/secevents.h"

namespace orvik::api::middleware {

// `ExportAudit` runs the export handler, then `emitExportEvent`, and
// returns the handler's result unchanged. A streamed body is audited once
// it has been sent, when its row count and completeness are known. With
// no emitter nothing is recorded.
http::Middleware ExportAudit(const secevents::Emitter* emitter);

// `emitExportEvent` records the export of req (answered by w, with the
// handler's error) through emitter. Nothing without an emitter, for a
// deploy key's API token, without an AuthContext or without an
// organisation. The store call is bounded and ignores the request's
// cancellation; a failure is only logged.
void emitExportEvent(const http::ServerRequest& req, const http::ResponseWriter& w,
                     const secevents::Emitter* emitter, const std::optional<base::Error>& handler_error);

// `exportStatus`: the response's status when the handler succeeded or the
// response is committed, an HTTP error's own code, else 500.
int exportStatus(const http::ResponseWriter& w, const std::optional<base::Error>& handler_error);

// `exportResourceFromPath` names what a route exports: the segment before
// its last "/export" with "-" as "_" ("admin-log" gives "admin_log",
// "servers/catalog" gives "servers"), "unknown" when there is none.
std::string exportResourceFromPath(std::string_view path);

}  // namespace orvik::api::middleware
