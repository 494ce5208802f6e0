/*
 * Implements the reconnect command, which signs one named connector, or every connector that
 * selectReconnectCandidates picks, in again through the aggregator's OAuth flow. classifyAuthErr
 * maps each sign-in's error to an outcome. reconnectUpstreamAuth prints that outcome, and
 * runReconnectBatch tallies the outcomes into a summary and an exit code. During a batch, a
 * watcher thread feeds each SIGINT into reconnectInterruptController. The controller cancels the
 * sign-in registered at that moment with errReconnectInterrupted, and a second interrupt within
 * one second also marks the batch aborted.
 */
#include "src/modes/cli/commands/reconnect.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <algorithm>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/auth/upstreamoauth/core_auth.h"
#include "src/auth/upstreamoauth/errors.h"
#include "src/auth/upstreamoauth/store.h"
#include "src/config/config.h"
#include "src/config/paths.h"
#include "src/core/aggregator.h"
#include "src/core/auth_errors.h"
#include "src/modes/cli/commands/signals.h"
#include "src/registry/text.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {

// classifyAuthErr compares the context's cause with this error, which is how it tells a Ctrl+C
// skip apart from any other cancellation.
const base::Error errReconnectInterrupted = base::New("reconnect interrupted by user");

namespace {

namespace styles = orvik::tui::styles;

// Names pass through CleanText before styling, so control characters in a configured name do not
// reach the terminal as they are.
std::string Text(std::string_view s) { return styles::TextStyle.Render(registry::CleanText(s)); }

// Prints the sanitized error in the error style and yields exit code 1, so callers can return its
// value directly.
int exitReconnectError(const Writer& out, const base::Error& err) {
  out(styles::ErrorStyle.Render("Error: " + core::SanitizeUpstreamError(err)) + "\n");
  return 1;
}

// The checks run in order: configured, enabled, has a URL. The first one that fails decides the
// message, so a disabled stdio connector is reported as disabled. On success it returns a copy of
// the entry.
base::Result<config::UpstreamServer> resolveReconnectUpstream(const config::Config& cfg, const std::string& name) {
  auto it = cfg.Upstream.find(name);
  if (it == cfg.Upstream.end()) return base::New("connector " + base::Quote(name) + " is not configured");
  if (!it->second.Enabled) {
    return base::New("connector " + base::Quote(name) + " is disabled; run 'orvik connectors enable " + name +
                     "' first");
  }
  if (it->second.URL.empty()) {
    return base::New("connector " + base::Quote(name) + " uses stdio; reconnect requires an HTTP upstream URL");
  }
  return it->second;
}

// Runs one sign-in and prints its outcome. A kFailed outcome prints nothing here, because each
// caller reports the wrapped error itself: runReconnect through exitReconnectError, and
// runReconnectBatch inline.
std::pair<reconnectOutcome, std::optional<base::Error>> reconnectUpstreamAuth(
    const base::Context& ctx, core::Aggregator& agg, const std::string& name,
    std::function<void(const std::string&)> print_url, const Writer& out) {
  out(styles::InfoStyle.Render("⟳") + " Re-authenticating " + Text(name) + "...\n");
  auto st = agg.AuthorizeUpstream(ctx, name, std::move(print_url));
  std::optional<base::Error> err;
  if (!st) err = st.error();
  auto result = classifyAuthErr(ctx, name, err);
  switch (result.first) {
    case reconnectOutcome::kReconnected:
      out("\n" + styles::SuccessStyle.Render("✓") + " Re-authenticated " + Text(name) + ".\n");
      break;
    case reconnectOutcome::kNotOAuth:
      out("\n" + styles::InfoStyle.Render("ℹ") + " " + Text(name) +
          " does not use browser-based OAuth sign-in; nothing to re-authenticate.\n");
      break;
    case reconnectOutcome::kSkipped:
      out("\n" + styles::InfoStyle.Render("⚠") + " Skipped " + Text(name) + ".\n");
      break;
    case reconnectOutcome::kFailed:
      break;
  }
  return result;
}

// A load failure is wrapped with "load config". The config is moved into a shared_ptr because
// NewAggregator takes it in that form.
base::Result<std::shared_ptr<config::Config>> LoadConfig(const std::string& path) {
  auto loaded = config::LoadOrCreate(path);
  if (!loaded) return base::Wrap(loaded.error(), "load config");
  return std::make_shared<config::Config>(std::move(loaded->config));
}

// The core upstream auth hook is installed first, before the aggregator is built from the shared
// config.
std::shared_ptr<core::Aggregator> SignInAggregator(std::shared_ptr<config::Config> cfg) {
  upstreamoauth::InstallCoreUpstreamAuth();
  return core::NewAggregator(std::move(cfg));
}

// Reconnected is always listed, even at zero. The other rows appear only when non-empty, so a
// batch stopped early with no skips or failures shows just Reconnected and Not attempted.
void printReconnectSummary(const Writer& out, int reconnected, const std::vector<std::string>& skipped,
                           const std::vector<std::string>& failed, size_t not_attempted) {
  std::string text = "\n" + styles::SectionStyle.Render("Summary") + "\n";
  text += styles::KeyValue("Reconnected", std::to_string(reconnected)) + "\n";
  if (!skipped.empty()) text += styles::KeyValue("Skipped", base::JoinStrings(skipped, ", ")) + "\n";
  if (!failed.empty()) text += styles::KeyValue("Failed", base::JoinStrings(failed, ", ")) + "\n";
  if (not_attempted > 0) text += styles::KeyValue("Not attempted", std::to_string(not_attempted)) + "\n";
  out(text);
}

}  // namespace

// The order of the checks matters. No error means success. A missing bearer challenge means not
// OAuth, whatever the context state. A cancellation counts as kSkipped only when the context's
// cause is errReconnectInterrupted, that is, a Ctrl+C routed through the controller. Any other
// cancellation or error becomes kFailed, wrapped with the connector name.
std::pair<reconnectOutcome, std::optional<base::Error>> classifyAuthErr(const base::Context& ctx,
                                                                        const std::string& name,
                                                                        const std::optional<base::Error>& err) {
  if (!err) return {reconnectOutcome::kReconnected, std::nullopt};
  if (base::Is(*err, upstreamoauth::ErrNoBearerChallenge)) return {reconnectOutcome::kNotOAuth, std::nullopt};
  auto cause = ctx.Err();
  if (cause && base::Is(*cause, errReconnectInterrupted) &&
      (base::Is(*err, base::kErrCanceled) || base::Is(*err, errReconnectInterrupted))) {
    return {reconnectOutcome::kSkipped, std::nullopt};
  }
  return {reconnectOutcome::kFailed, base::Wrap(*err, "re-authenticate " + base::Quote(name))};
}

// The returned clearer captures this, so it must run while the controller is alive;
// runReconnectBatch calls it right after each sign-in returns.
std::function<void()> reconnectInterruptController::setActive(std::function<void(base::Error)> cancel) {
  std::lock_guard<std::mutex> lock(mu);
  activeCancel = std::move(cancel);
  return [this] {
    std::lock_guard<std::mutex> lock(mu);
    activeCancel = nullptr;
  };
}

// Each interrupt cancels the registered sign-in, if any. Two interrupts less than one second apart
// also set aborted. lastSignal moves on every call, so presses at 0 s and 0.8 s abort the batch,
// while presses at 0 s and 1.5 s only cancel whatever is active at each press. The cancel runs
// under the lock, so it cannot race setActive's clearer.
void reconnectInterruptController::handleInterrupt() {
  std::lock_guard<std::mutex> lock(mu);
  auto t = now_();
  if (haveSignal && t - lastSignal < std::chrono::seconds(1)) aborted = true;
  haveSignal = true;
  lastSignal = t;
  if (activeCancel) activeCancel(errReconnectInterrupted);
}

bool reconnectInterruptController::isAborted() {
  std::lock_guard<std::mutex> lock(mu);
  return aborted;
}

std::vector<std::string> selectReconnectCandidates(
    const config::Config& cfg, const std::function<std::optional<StoredToken>(const std::string&)>& token,
    const std::function<bool(const std::string&)>& can_refresh) {
  std::vector<std::string> names;
  for (const auto& [name, up] : cfg.Upstream) names.push_back(name);
  // Sorting makes the candidate order byte order, independent of how the config stores its
  // connectors.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : names) {
    const auto& up = cfg.Upstream.at(name);
    if (!up.Enabled || up.URL.empty()) continue;
    bool static_credential = false;
    // Any header named authorization, in any letter case, marks a static credential, and such
    // connectors are never offered for reconnect.
    for (const auto& [h, v] : up.Headers) static_credential = static_credential || base::ToLowerASCII(h) == "authorization";
    if (static_credential) continue;
    auto tok = token(name);
    if (tok) {
      // A token is fresh when it has an access token and either no expiry or more than 10 s left.
      // For example, an expiry 5 s away counts as stale, so the connector becomes a candidate
      // unless it has a refresh token that can_refresh accepts.
      const bool fresh = !tok->access.empty() &&
                         (!tok->expiry || *tok->expiry - std::chrono::seconds(10) > now);
      if (fresh || (!tok->refresh.empty() && can_refresh(name))) continue;
    }
    // Reached when there is no stored token at all, or when the stored one is stale and cannot be
    // refreshed.
    out.push_back(name);
  }
  return out;
}

bool runReconnectBatch(const base::Context& ctx, const std::vector<std::string>& names,
                       const std::function<bool(const base::Context& done)>& wait_interrupt, const SignInFunc& sign_in,
                       const Writer& out) {
  reconnectInterruptController controller([] { return std::chrono::steady_clock::now(); });
  // done exists only to tell the watcher thread to stop. finish() cancels it after the loop, so
  // wait_interrupt returns false and join() can return.
  auto [done, finish] = base::WithCancel(base::Context::Background());
  // The watcher references controller by reference, so it is joined before the function returns
  // and the controller is destroyed.
  std::thread watcher([&, done = done] {
    while (wait_interrupt(done)) controller.handleInterrupt();
  });
  int reconnected = 0;
  std::vector<std::string> skipped, failed;
  size_t attempted = 0;
  for (const auto& name : names) {
    // Checked before each name. After an abort or an outer cancellation, the remaining names are
    // counted as not attempted.
    if (controller.isAborted() || ctx.Done()) break;
    ++attempted;
    // Each sign-in gets its own child context with a cancel cause, so an interrupt cancels only
    // this connector, and the next connector starts with a fresh context.
    auto [one, cancel] = base::WithCancelCause(ctx);
    auto clear = controller.setActive(cancel);
    auto [outcome, err] = sign_in(one, name);
    // Clearing before the final cancel means an interrupt that arrives between sign-ins cancels
    // nothing and only counts toward the double-press abort.
    clear();
    // Releases the child context. The kErrCanceled cause is set after sign_in has already
    // classified its error, so it cannot turn this connector into a skip.
    cancel(base::kErrCanceled);
    switch (outcome) {
      case reconnectOutcome::kReconnected:
        ++reconnected;
        break;
      case reconnectOutcome::kSkipped:
        skipped.push_back(name);
        break;
      case reconnectOutcome::kFailed:
        failed.push_back(name);
        out(styles::ErrorStyle.Render("Error: " + core::SanitizeUpstreamError(err)) + "\n");
        break;
      case reconnectOutcome::kNotOAuth:
        break;
    }
  }
  // Example: with 5 names and an abort during the second sign-in, the loop breaks at the third,
  // giving attempted 2 and not_attempted 3.
  const size_t not_attempted = names.size() - attempted;
  if (not_attempted > 0) {
    out("\n" + styles::InfoStyle.Render("⚠") + " Stopped; " + std::to_string(not_attempted) +
        " connector(s) not attempted.\n");
  }
  if (reconnected > 0) {
    out(styles::FaintStyle.Render("Restart your agent (or 'orvik start') to apply the new tokens.") + "\n");
  }
  // kNotOAuth counts as clean, so a batch of only reconnected and non-OAuth connectors prints no
  // summary and exits 0.
  const bool unclean = !skipped.empty() || !failed.empty() || not_attempted > 0;
  if (unclean) printReconnectSummary(out, reconnected, skipped, failed, not_attempted);
  finish();
  watcher.join();
  return unclean;
}

// The name is checked against the config before any aggregator is built. An unknown, disabled or
// stdio connector therefore fails with exit code 1 and no sign-in is started.
int runReconnect(const base::Context& ctx, const std::string& config_path, const std::string& name,
                 const Writer& out) {
  auto restore = quietOAuthLogger();
  auto cfg = LoadConfig(config_path);
  if (!cfg) return exitReconnectError(out, cfg.error());
  if (auto up = resolveReconnectUpstream(**cfg, name); !up) return exitReconnectError(out, up.error());
  auto agg = SignInAggregator(*cfg);
  auto [outcome, err] = reconnectUpstreamAuth(ctx, *agg, name, printAuthorizeURL(out), out);
  base::IgnoreError(agg->Stop());  // connected nothing; waits for its tasks
  // Only kFailed is an error; kNotOAuth and kSkipped both end with exit code 0.
  if (outcome == reconnectOutcome::kFailed) return exitReconnectError(out, *err);
  if (outcome == reconnectOutcome::kReconnected) {
    out(styles::FaintStyle.Render("Restart your agent (or 'orvik start') to apply the new token.") + "\n");
  }
  restore();
  return 0;
}

int runReconnectAll(const base::Context& ctx, const std::string& config_path, const Writer& out) {
  auto restore = quietOAuthLogger();
  auto cfg = LoadConfig(config_path);
  if (!cfg) return exitReconnectError(out, cfg.error());
  // The token store is opened only in the batch form, where it decides which connectors need a
  // sign-in.
  auto tokens = upstreamoauth::NewTokenStore(config::TokenDir());
  if (!tokens) return exitReconnectError(out, base::Wrap(tokens.error(), "open token store"));
  const std::string client_dir = config::ClientDir();
  auto names = selectReconnectCandidates(
      **cfg,
      [&](const std::string& name) -> std::optional<StoredToken> {
        auto tok = (*tokens)->GetToken(name);
        // An unreadable token is logged and treated like a missing one, so the connector is
        // offered for sign-in rather than failing the whole batch.
        if (!tok) {
          log::Default().Warn("reconnect: could not read stored token; treating as needing re-auth",
                              {{"server", name}, {"error", tok.error()}});
          return std::nullopt;
        }
        if (!*tok) return std::nullopt;
        StoredToken s{(*tok)->access_token, (*tok)->refresh_token, std::nullopt};
        // A zero expiry is left as none, which selectReconnectCandidates treats as never expiring.
        if ((*tok)->expiry != base::kZeroTime) s.expiry = (*tok)->expiry;
        return s;
      },
      [&](const std::string& name) { return core::CanRefreshUpstreamToken(client_dir, name); });
  if (names.empty()) {
    out(styles::InfoStyle.Render("Nothing to reconnect.") + "\n");
    restore();
    return 0;
  }
  auto agg = SignInAggregator(*cfg);
  // SIGINT is delivered through a queue. The watcher treats a zero return from Wait as the batch
  // being done, so Wait must return 0 once done is cancelled.
  auto signals = SignalQueue::Notify({SIGINT});
  bool unclean = runReconnectBatch(
      ctx, names, [&](const base::Context& done) { return signals->Wait(done) != 0; },
      [&](const base::Context& c, const std::string& name) {
        return reconnectUpstreamAuth(c, *agg, name, printBatchAuthorizeURL(out), out);
      },
      out);
  // Signal delivery stops only after runReconnectBatch has joined its watcher.
  signals->Stop();
  base::IgnoreError(agg->Stop());
  restore();
  return unclean ? 1 : 0;
}

std::unique_ptr<cmdline::Command> ReconnectCmd() {
  // The string is shared between the flag binding and the run closure, so the parsed --config
  // value is read when the command runs.
  auto path = std::make_shared<std::string>();
  auto cmd = cmdline::NewCommand({
      .use = "reconnect [connector]",
      .short_help = "Re-authenticate OAuth connectors",
      .long_help = "Re-authenticate configured OAuth connectors from the terminal.\n\n"
                   "With a connector name, re-authenticates just that connector. With no argument,\n"
                   "re-authenticates every enabled OAuth connector that needs it (missing or expired\n"
                   "token), skipping ones that are already authenticated or use a static credential.\n\n"
                   "This is the terminal equivalent of the orvik_reconnect MCP tool. New tokens are\n"
                   "saved to Orvik's shared credential store. Restart your agent afterward so its\n"
                   "Orvik process loads them.",
      .args = cmdline::MaximumNArgs(1),
      .run = [path](cmdline::Command&, const std::vector<std::string>& args) -> base::Status {
        styles::DisableColorIfNotTTY(stdout);
        Writer out = StdoutWriter();
        // One argument selects the single-connector form and none selects the batch;
        // MaximumNArgs(1) rejects more.
        int code = args.size() == 1 ? runReconnect(base::Context::Background(), *path, args[0], out)
                                    : runReconnectAll(base::Context::Background(), *path, out);
        std::fflush(stdout);
        std::fflush(stderr);
        // A nonzero code ends the process with exactly that code after flushing, instead of
        // returning an error status.
        if (code != 0) std::exit(code);
        return base::Ok();
      },
  });
  cmd->StringFlag(path.get(), "config", "c", "", "Path to Orvik config file");
  return cmd;
}

}  // namespace orvik::cli::commands
