// The `reconnect` command: signs one remote connector, or every enabled
// remote connector without a usable token, in again through the browser.
// Ctrl+C during a batch skips the connector being signed in; a second one
// within a second also stops the batch.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"
#include "src/modes/cli/commands/oauth_cli.h"

namespace orvik::config {
struct Config;
}
namespace orvik::core {
class Aggregator;
}

namespace orvik::cli::commands {

std::unique_ptr<cmdline::Command> ReconnectCmd();

// `errReconnectInterrupted` is the cause a Ctrl+C cancels a sign-in with.
extern const base::Error errReconnectInterrupted;  // "reconnect interrupted by user"

enum class reconnectOutcome { kReconnected, kNotOAuth, kSkipped, kFailed };

// `classifyAuthErr` reads the sign-in's error; for kFailed the error kept
// is "re-authenticate %q: %w".
std::pair<reconnectOutcome, std::optional<base::Error>> classifyAuthErr(const base::Context& ctx,
                                                                        const std::string& name,
                                                                        const std::optional<base::Error>& err);

// `reconnectInterruptController` turns interrupts into skips and a stop.
class reconnectInterruptController {
 public:
  explicit reconnectInterruptController(std::function<std::chrono::steady_clock::time_point()> now)
      : now_(std::move(now)) {}
  // setActive registers the sign-in in progress; the returned function
  // clears the registration.
  std::function<void()> setActive(std::function<void(base::Error)> cancel);
  void handleInterrupt();
  bool isAborted();

 private:
  std::mutex mu;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::function<void(base::Error)> activeCancel;
  bool haveSignal = false;
  std::chrono::steady_clock::time_point lastSignal;
  bool aborted = false;
};

// `selectReconnectCandidates`: enabled URL connectors without an
// Authorization header and without a usable stored token, in byte order.
struct StoredToken {
  std::string access, refresh;
  std::optional<std::chrono::system_clock::time_point> expiry;  // none: never expires
};
std::vector<std::string> selectReconnectCandidates(
    const config::Config& cfg, const std::function<std::optional<StoredToken>(const std::string&)>& token,
    const std::function<bool(const std::string&)>& can_refresh);

// `runReconnectBatch` signs the names in one after another; interrupts
// arrive through next_interrupt (which returns false once the batch is
// done). Returns true when anything was skipped, failed or not attempted.
using SignInFunc =
    std::function<std::pair<reconnectOutcome, std::optional<base::Error>>(const base::Context&, const std::string&)>;
bool runReconnectBatch(const base::Context& ctx, const std::vector<std::string>& names,
                       const std::function<bool(const base::Context& done)>& wait_interrupt, const SignInFunc& sign_in,
                       const Writer& out);

// Exit codes of the two forms.
int runReconnect(const base::Context& ctx, const std::string& config_path, const std::string& name, const Writer& out);
int runReconnectAll(const base::Context& ctx, const std::string& config_path, const Writer& out);

}  // namespace orvik::cli::commands
