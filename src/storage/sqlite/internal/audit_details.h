// The details text of an audit event.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/json/value.h"
#include "src/storage/records.h"

namespace orvik::storage::sqlite::internal {

// marshalAuditDetails encodes the event's details as a JSON object with keys
// in byte order and <, >, & escaped; a set `ProfileID` is written under
// "profile_id" (replacing any such key) without changing the event. No
// details and no profile give the text null.
base::Result<std::string> marshalAuditDetails(const AuditEvent& e);

// unmarshalAuditDetails fills `Details` and `ProfileID` from a stored text:
// empty or undecodable text leaves both empty; a text "profile_id" moves
// into `ProfileID`; numbers come back as doubles.
void unmarshalAuditDetails(std::string_view text, AuditEvent& e);

}  // namespace orvik::storage::sqlite::internal
