// The `doctor` command: checks of the build, the platform, the detected
// agents and their drift, the configuration and profile seeding, and the
// optional Node.js and Docker; then, with --report, the diagnostics report.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/time.h"
#include "lib/cmdline/command.h"
#include "lib/tui/program.h"
#include "lib/tui/spinner.h"
#include "src/clients/detector.h"
#include "src/config/config.h"

namespace orvik::cli::commands {

// checkResult is one check's outcome: status "success", "warning" or
// "error", a short message and details (several lines allowed).
struct checkResult {
  std::string status;
  std::string message;
  std::string details;
};

struct check {
  std::string name;
  std::string description;
  std::string category;  // "System", "Agents", "Configuration", "Dependencies"
  std::function<checkResult()> run;
};

// DoctorCmd builds the `doctor` command for the build's identification.
std::unique_ptr<cmdline::Command> DoctorCmd(std::string version, std::string commit, std::string build_date);

// buildChecks is the ordered check list for the detected agents.
std::vector<check> buildChecks(const std::vector<clients::Client>& detected);
checkResult runDriftCheck(const std::vector<clients::Client>& detected);
checkResult runProfileSeedCheck(const std::optional<config::ProfileConfig>& profile);
// dockerVersionMessage is the message of a successful `docker --version`.
std::string dockerVersionMessage(std::string_view output);

// clientsDetectedMsg carries the detected agents into the terminal view.
struct clientsDetectedMsg {
  std::vector<clients::Client> clients;
};
// checkResultMsg carries the result of the running check.
struct checkResultMsg {
  checkResult result;
};

// doctorModel is the state of the doctor view: the animated terminal
// program and the plain run share it, so both print the same frame.
// Init starts the spinner and the agent detection; each check then runs
// after a 100 ms pause (so progress is visible), one at a time, the next
// one started when the previous result arrives; "q" or ctrl+c quits.
class doctorModel : public tui::Model {
 public:
  std::vector<check> checks;
  std::vector<checkResult> results;
  size_t current = 0;
  tui::Spinner spinner = tui::Spinner::Dot();
  bool done = false;
  bool detecting = true;
  bool verbose = false;
  base::Time startTime = base::kZeroTime;
  std::string version, commit, buildDate;

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;
  // runNextCheck is the command that runs checks[current] after the pause,
  // or none when every check has run.
  tui::Cmd runNextCheck() const;

  // elapsed is the time shown in the summary; replaceable in tests.
  std::function<base::Duration()> elapsed;
};

// newDoctorModel is the initial model: no checks yet, detecting, the dot
// spinner in the primary colour, startTime now.
doctorModel newDoctorModel(bool verbose, std::string version, std::string commit, std::string buildDate);

// runDoctorPlain detects the agents and runs every check without pause; the
// finished model's View is what the plain run prints.
doctorModel runDoctorPlain(bool verbose, const std::string& version, const std::string& commit,
                           const std::string& buildDate);

// runDoctor runs the whole command and returns its exit code; out and err
// receive standard output and standard error.
// The terminal view runs when both standard input and standard output are
// terminals (interactive), otherwise the plain run prints once through out.
int runDoctor(bool verbose, bool report, bool dry_run, const std::string& version, const std::string& commit,
              const std::string& buildDate, bool interactive, const std::function<void(std::string_view)>& out,
              const std::function<void(std::string_view)>& err);

// doctorRunVersion runs a probe (`node`, `docker`) with "--version" and a
// 5 s limit; replaceable for tests.
extern std::function<base::Result<std::string>(const std::string& command)> doctorRunVersion;

}  // namespace orvik::cli::commands
