// Governance admission for the one-shot terminal commands. The gateway's
// own admission function (engine::NewGovernanceServerAdmission over the
// store it opened) reports failures to its callers; the commands instead
// open the state database for one command, never refuse because of their
// own failures (each such allow is announced in one warning line on
// stderr), and record every telling decision as an audit event.
#pragma once

#include <functional>
#include <string>

#include "src/clients/server_admission.h"

namespace orvik::cli::commands {

// CLIServerAdmission is the pair the caller owns: the function (empty when
// the store could not be reached) and the close function, called exactly
// once when the caller is done; the function must not be used after it.
struct CLIServerAdmission {
  clients::ServerAdmissionFunc Admit;
  std::function<void()> Close = [] {};
};

// AdmissionFailure says what a failure of the check itself means: a user's
// own add is allowed with a warning line; connectors that the Hub pushes
// (a workspace profile) are refused, with no function at all when the
// store cannot be reached and the evaluation's error otherwise.
enum class AdmissionFailure { kAllowWithWarning, kRefuse };

// `newCLIServerAdmissionAt` opens the database at db_path without creating
// or migrating it. With kAllowWithWarning the returned function never
// fails: a governance error allows with "Warning: governance check failed,
// allowing add: ...".
CLIServerAdmission newCLIServerAdmissionAt(const std::string& db_path,
                                           AdmissionFailure on_failure = AdmissionFailure::kAllowWithWarning);
// `newCLIServerAdmission` is newCLIServerAdmissionAt for orvik.db in the
// active profile's state directory.
CLIServerAdmission newCLIServerAdmission(AdmissionFailure on_failure = AdmissionFailure::kAllowWithWarning);

// `serverAddAdmission` asks with operation server_add for the connector
// name and its server identity (serveridentity::Value of the entry about
// to be written); returns the block message and true when refused.
std::pair<std::string, bool> serverAddAdmission(const std::string& name, const std::string& identity);

// `enforceServerAddAdmission` returns when the add may go on; a refusal
// prints the block message (error style) on stdout and exits with code 1.
void enforceServerAddAdmission(const std::string& name, const std::string& identity);

}  // namespace orvik::cli::commands
