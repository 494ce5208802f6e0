// The install wizard: a full-screen form of `install` that finds the
// installed agents, lets the user pick some, shows what will change, writes
// the gateway's entry into each one and finally asks about signing in.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/tui/program.h"
#include "lib/tui/spinner.h"
#include "src/clients/detector.h"

namespace orvik::tui::wizards {

enum class InstallStep : int {
  kDetecting = 0,
  kSelectAgents = 1,
  kConfirm = 2,
  kInstalling = 3,
  kComplete = 4,
  kLoginPrompt = 5,
  kError = 6,
};

struct detectClientsMsg {
  std::vector<clients::Client> clients;
  std::optional<base::Error> err;
};

struct installCompleteMsg {
  std::map<std::string, std::string> backupPaths;
  std::optional<base::Error> err;
};

// installDetectorFactory makes the detector of one background step; tests
// put fake adapters in.
using installDetectorFactory = std::function<clients::Detector()>;

class InstallWizard : public tui::Model {
 public:
  explicit InstallWizard(installDetectorFactory factory = clients::NewDetector);

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;

  void SetOrvikPath(std::string p) { orvikPath = std::move(p); }
  void SetOrvikConfigPath(std::string p) { orvikConfigPath = std::move(p); }
  bool LoginRequested() const { return loginRequested; }
  bool Completed() const { return completed; }
  const std::map<std::string, std::string>& GetBackupPaths() const { return backupPaths; }
  std::vector<clients::Client> GetSelectedClients() const;
  InstallStep Step() const { return step; }

  // detectClients and installToClients are the background steps.
  tui::Cmd detectClients() const;
  tui::Cmd installToClients() const;

 private:
  std::string viewSelect() const;
  std::string viewConfirm() const;
  std::string viewComplete() const;
  std::string viewError() const;
  int selectedCount() const;

  InstallStep step = InstallStep::kDetecting;
  installDetectorFactory detectorFactory;
  std::vector<clients::Client> detectedClients;
  std::map<size_t, bool> selectedClients;
  size_t cursor = 0;
  tui::Spinner spinner;
  std::optional<base::Error> err;
  std::map<std::string, std::string> backupPaths;
  std::string orvikPath;
  std::string orvikConfigPath;
  bool loginRequested = false;
  bool completed = false;
};

// formatClientStatus is the parenthesised status after an agent's name.
std::string formatClientStatus(const clients::Client& c);

// gatewayEntryFor is the entry `orvik` the wizard writes.
clients::MCPServerConfig gatewayEntryFor(const std::string& orvik_path, const std::string& config_path);

// installToClientsWith writes the gateway entry into the selected agents in
// order, stopping at the first failure or when ctx ends (the agents after
// that are left alone).
installCompleteMsg installToClientsWith(const base::Context& ctx, clients::Detector& detector,
                                        const std::vector<clients::Client>& selected, const std::string& orvik_path,
                                        const std::string& config_path);

struct InstallWizardResult {
  bool completed = false;
  bool loginRequested = false;
};

// RunInstallWizard runs the wizard on the alternate screen. It returns once
// every background write has ended.
base::Result<InstallWizardResult> RunInstallWizard(const std::string& orvik_path, const std::string& config_path);

}  // namespace orvik::tui::wizards
