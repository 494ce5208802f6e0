// The migrate wizard: a full-screen form of `migrate` that finds the
// servers configured in the installed agents, lets the user pick some (and
// decide whether a differing namesake replaces a connector the gateway
// already has), shows every change to the gateway configuration and to each
// agent's file, asks, and then migrates.
//
// Nothing is written before the user confirms. The migration runs to its
// end once started, also when the user quits meanwhile: the program waits
// for it, so the caller may close what the admission function uses as soon
// as RunMigrateWizard returns, and learns the outcome from the result.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/tui/program.h"
#include "lib/tui/spinner.h"
#include "src/clients/migrator.h"
#include "src/tui/components/diff.h"
#include "src/tui/wizards/migrate_plan.h"

namespace orvik::tui::wizards {

enum class MigrateStep : int {
  kDiscovering = 0,
  kSelectConnectors = 1,
  kPreview = 2,
  kConfirm = 3,
  kMigrating = 4,
  kComplete = 5,
  kError = 6,
};

struct discoverServersMsg {
  std::vector<clients::Client> installed;
  std::vector<clients::MigrationServer> discovered;
  std::map<std::string, config::UpstreamServer> existing;
  std::vector<std::string> warnings;
  std::optional<base::Error> err;
};

struct migrateCompleteMsg {
  clients::MigrationResult result;
  clients::MigrationPlan plan;
  std::optional<base::Error> err;
};

// migrateOutcome is what the background migration leaves for the caller,
// whether or not the wizard was still there to show it.
struct migrateOutcome {
  std::mutex mu;
  bool ran = false;
  std::optional<clients::MigrationResult> result;
  std::optional<base::Error> err;
};

class MigrateWizard : public tui::Model {
 public:
  MigrateWizard();

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;

  void SetOrvikPath(std::string p) { orvikPath = std::move(p); }
  void SetOrvikConfigPath(std::string p) { orvikConfigPath = std::move(p); }
  void SetServerAdmission(clients::ServerAdmissionFunc f) { admission = std::move(f); }

  MigrateStep Step() const { return step; }
  const std::vector<migrationCandidate>& Rows() const { return rows; }
  const std::shared_ptr<migrateOutcome>& Outcome() const { return outcome; }

  // discoverServers and executeMigration are the background steps.
  tui::Cmd discoverServers() const;
  tui::Cmd executeMigration() const;

 private:
  void preparePreview();
  size_t selectedCount() const;
  std::string viewSelect() const;
  std::string viewPreview() const;
  std::string viewConfirm() const;
  std::string viewComplete() const;
  std::string viewError() const;

  MigrateStep step = MigrateStep::kDiscovering;
  int width = 0, height = 0;
  clients::ServerAdmissionFunc admission;
  std::vector<clients::Client> installed;
  std::map<std::string, config::UpstreamServer> existing;
  std::vector<migrationCandidate> rows;
  std::vector<bool> selectedServers;
  size_t cursor = 0;
  tui::Spinner spinner;
  std::optional<base::Error> err;
  std::optional<clients::MigrationPlan> plan;
  std::optional<clients::MigrationResult> result;
  std::string orvikPath;
  std::string orvikConfigPath;
  components::MultiConfigDiff diff;
  std::vector<std::string> warnings;
  // duplicates: names held by more than one agent.
  std::map<std::string, std::vector<clients::MigrationServer>> duplicates;
  std::shared_ptr<migrateOutcome> outcome = std::make_shared<migrateOutcome>();
};

struct MigrateWizardResult {
  bool ran = false;  // a migration was started and has ended
  clients::MigrationResult result;
  std::optional<base::Error> err;  // the migration could not start (agents not detected)
};

// RunMigrateWizard runs the wizard on the alternate screen and returns once
// no background step is running any more.
base::Result<MigrateWizardResult> RunMigrateWizard(const std::string& orvik_path, const std::string& config_path,
                                                   clients::ServerAdmissionFunc admission);

}  // namespace orvik::tui::wizards
