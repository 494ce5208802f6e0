/*
 * Builds the admission check for one-shot commands. It opens the governance store at a given path
 * and wraps the engine's admission function. Denials and rule-matched decisions are recorded as
 * audit events, and the check is returned together with a close hook that shares the store.
 * serverAddAdmission and enforceServerAddAdmission build it once per add and close it at once. The
 * failure mode decides whether store and evaluation errors become allows with one stderr warning
 * or are logged and passed on.
 */
#include "src/modes/cli/commands/server_admission.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/engine/assembly.h"
#include "src/observability/events.h"
#include "src/storage/sqlite/store.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {

namespace {

namespace styles = orvik::tui::styles;

void Warn(const std::string& line) {
  std::string text = styles::WarningStyle.Render(line) + "\n";
  std::fputs(text.c_str(), stderr);
}

}  // namespace

CLIServerAdmission newCLIServerAdmissionAt(const std::string& db_path, AdmissionFailure on_failure) {
  const bool closed = on_failure == AdmissionFailure::kRefuse;
  struct stat st {};
  // The file is checked before the store is opened, so a missing database returns early and stays
  // missing. The empty result has no Admit and a no-op Close.
  if (::stat(db_path.c_str(), &st) != 0) {
    // No database means no governance data to check against; a user's add
    // goes on, but never silently.
    if (closed) {
      log::Default().Warn("governance store not found", {{"path", db_path}});
    } else {
      Warn("Warning: governance store not found, allowing add without a governance check: " + db_path);
    }
    return {};
  }
  auto opened = storage::sqlite::New({.Path = db_path});
  if (!opened) {
    if (closed) {
      log::Default().Warn("could not open governance store", {{"error", opened.error()}});
    } else {
      Warn("Warning: could not open governance store, allowing add: " + opened.error().message());
    }
    return {};
  }
  // The close hook holds its own reference to the store, so Close works no matter who else still
  // holds it.
  std::shared_ptr<storage::sqlite::Store> store(std::move(*opened));
  auto core = engine::NewGovernanceServerAdmission(store);
  auto recorder = std::make_shared<observability::EventRecorder>(store);
  CLIServerAdmission out;
  out.Admit = [core, recorder, closed](const base::Context& ctx,
                                       const clients::ServerAdmissionTarget& t) -> base::Result<clients::ServerAdmission> {
    auto answer = core(ctx, t);
    if (!answer) {
      // In kRefuse mode the evaluation error is returned unchanged; otherwise it becomes an allow
      // after one warning line.
      if (closed) return answer.error();
      Warn("Warning: governance check failed, allowing add: " + answer.error().message());
      return clients::ServerAdmission{.Allowed = true};
    }
    // Only denials and allows that name a rule are recorded, so a plain allow from the posture
    // leaves no audit event. A recording failure is only logged, and the answer still stands.
    if (!answer->Allowed || !answer->RuleName.empty()) {
      auto st = recorder->RecordGovernanceAdmission(ctx, t.ServerName, t.ServerIdentity, t.Operation, t.ClientType,
                                                    answer->Action, answer->Reason, answer->RuleName, answer->Posture);
      if (!st) log::Default().Warn("could not record CLI governance admission", {{"error", st.error()}});
    }
    return *answer;
  };
  out.Close = [store] {
    if (auto st = store->Close(); !st) log::Default().Warn("close governance store", {{"error", st.error()}});
  };
  return out;
}

CLIServerAdmission newCLIServerAdmission(AdmissionFailure on_failure) {
  return newCLIServerAdmissionAt(config::StateDir() + "/orvik.db", on_failure);
}

std::pair<std::string, bool> serverAddAdmission(const std::string& name, const std::string& identity) {
  // This uses the allow-with-warning mode, so Admit, when present, never returns an error here.
  CLIServerAdmission admission = newCLIServerAdmission();
  // Without a store, Close is still called and the add is not blocked.
  if (!admission.Admit) {
    admission.Close();
    return {"", false};
  }
  clients::ServerAdmissionTarget target{clients::kServerAdd, name, "", identity};
  auto answer = admission.Admit(base::Context::Background(), target);
  admission.Close();
  // Only an answer that is present and not allowed blocks the add.
  if (answer && !answer->Allowed) return {answer->BlockMessage(), true};
  return {"", false};
}

void enforceServerAddAdmission(const std::string& name, const std::string& identity) {
  auto [message, blocked] = serverAddAdmission(name, identity);
  if (!blocked) return;
  std::string line = styles::ErrorStyle.Render(message) + "\n";
  // The refusal goes to stdout and is flushed before the process exits with status 1.
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace orvik::cli::commands
