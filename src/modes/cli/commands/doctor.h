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

// renderDoctorReport is the finished view: logo and version, every
// category with its checks, the summary and the recommendations.
std::string renderDoctorReport(const std::vector<check>& checks, const std::vector<checkResult>& results,
                               bool verbose, const std::string& version, const std::string& commit,
                               base::Duration elapsed);

// runDoctor runs the whole command and returns its exit code; out and err
// receive standard output and standard error.
int runDoctor(bool verbose, bool report, bool dry_run, const std::string& version, const std::string& commit,
              const std::function<void(std::string_view)>& out, const std::function<void(std::string_view)>& err);

// doctorRunVersion runs a probe (`node`, `docker`) with "--version" and a
// 5 s limit; replaceable for tests.
extern std::function<base::Result<std::string>(const std::string& command)> doctorRunVersion;

}  // namespace orvik::cli::commands
