// Seeding of the workspace connector profile into the configuration.
#include "src/modes/cli/commands/profile_seed.h"

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/config/lock.h"
#include "src/modes/cli/commands/server_admission.h"
#include "src/serveradd/serveradd.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;
// Once a "failed" entry reaches this many attempts it counts as settled and is never retried.
constexpr int64_t kMaxSeedAttempts = 10;

// index points into the profile entries of the configuration that was read before locking. The
// resolved result and request carry the unlocked resolve work into the locked apply phase.
struct pendingProfileSeed {
  size_t index;
  std::string name;
  serveradd::ResolveResult resolved;
  serveradd::AddRequest req;
};
// An empty status or serverName leaves that field unchanged. incrementAttempts and resetAttempts
// adjust the entry's attempt count.
struct profileSeedStatusUpdate {
  std::string status, serverName;
  bool incrementAttempts = false, resetAttempts = false;
};

bool hasOneInput(const config::ProfileEntry& e) { return e.URL.empty() != e.Source.empty(); }

// A terminal status is settled only while the entry still has exactly one of URL or Source. For
// example, a "seeded" entry later edited to have both becomes unsettled, so the next pass marks it
// invalid.
bool settled(const config::ProfileEntry& e) {
  const std::string& s = e.Status;
  bool done = s == "seeded" || s == "seeded-disabled" || s == "skipped-exists" || s == "skipped-conflict" ||
              s == "invalid" || (s == "failed" && e.Attempts >= kMaxSeedAttempts);
  return done && (s == "invalid" || hasOneInput(e));
}

// These are errors that the same input would raise again, so the entry is marked invalid instead
// of counting toward retries.
bool deterministic(const base::Error& err) {
  return base::As<serveradd::InvalidURLError>(err) || base::As<serveradd::NameRequiredError>(err) ||
         base::As<serveradd::EnvValidationError>(err) || base::As<serveradd::ConfigValueError>(err) ||
         base::As<serveradd::SelectionRequiredError>(err) || base::As<serveradd::SchemeRequiredError>(err);
}

// Returns whether anything changed. Settled entries are left untouched so that a terminal status
// is never overwritten. Example: with Attempts at 9, failedOnce sets it to 10 and logs the give-up
// warning once, and settled() then holds.
bool applyStatus(config::Config& cfg, size_t index, const profileSeedStatusUpdate& u) {
  if (!cfg.Hub.Profile || index >= cfg.Hub.Profile->Entries.size()) return false;
  config::ProfileEntry& e = cfg.Hub.Profile->Entries[index];
  if (settled(e)) return false;
  bool changed = false;
  if (!u.status.empty() && u.status != e.Status) e.Status = u.status, changed = true;
  if (!u.serverName.empty() && u.serverName != e.Name) e.Name = u.serverName, changed = true;
  if (u.resetAttempts && e.Attempts != 0) e.Attempts = 0, changed = true;
  if (u.incrementAttempts && e.Attempts < kMaxSeedAttempts) {
    ++e.Attempts;
    changed = true;
    if (e.Attempts == kMaxSeedAttempts)
      log::Warn("profile seed giving up", {{"server", e.Name}, {"attempts", kMaxSeedAttempts}});
  }
  return changed;
}

profileSeedStatusUpdate invalid() { return {"invalid", "", false, true}; }
profileSeedStatusUpdate failedOnce() { return {"failed", "", true, false}; }

// Runs against the configuration read before locking. It records outcomes by entry index in
// updates and collects entries ready to add in pending; nothing is written here.
void resolveEntries(const base::Context& ctx, const config::Config& cfg, std::vector<pendingProfileSeed>& pending,
                    std::map<size_t, profileSeedStatusUpdate>& updates) {
  const config::ProfileConfig& p = *cfg.Hub.Profile;
  for (size_t i = 0; i < p.Entries.size(); ++i) {
    const config::ProfileEntry& e = p.Entries[i];
    if (settled(e)) continue;
    if (!hasOneInput(e)) {
      updates[i] = invalid();
      log::Warn("profile seed entry invalid",
                {{"server", e.Name}, {"detail", "entry must have exactly one of url or source"}});
      continue;
    }
    // After trimming, only empty, "none", "per_user" and "workspace_shared" are accepted.
    std::string mode(base::TrimSpace(e.CredentialMode));
    if (!mode.empty() && mode != "none" && mode != "per_user" && mode != "workspace_shared") {
      updates[i] = invalid();
      log::Warn("profile seed entry invalid", {{"server", e.Name}, {"detail", "invalid credential mode"}});
      continue;
    }
    serveradd::AddRequest req;
    req.Server = e.URL.empty() ? e.Source : e.URL;
    req.CustomName = e.Name;
    req.Env = e.Env;
    req.ClientID = e.ClientID;
    req.Disabled = !e.Enabled;
    req.ConfigValues = e.ConfigValues;
    req.ManagedBy = config::ProfileManagedBy(p.ID);
    auto routed = serveradd::RouteConfigValues(req);
    if (!routed) {
      updates[i] = invalid();
      log::Warn("profile seed entry invalid", {{"server", e.Name}, {"error", routed.error().message()}});
      continue;
    }
    req = std::move(*routed);
    // Hosted credential modes are always seeded disabled, with a note explaining why.
    if (mode == "per_user" || mode == "workspace_shared") {
      req.Disabled = true;
      req.DescriptionNote = "requires hosted " + mode + " credentials - disabled at provisioning";
    }
    auto r = serveradd::Resolve(ctx, req);
    if (!r) {
      // On cancellation the pass stops without recording this entry, so a timeout does not use up
      // one of its attempts.
      if (ctx.Err()) {
        log::Warn("profile seed pass canceled", {{"server", e.Name}, {"error", r.error().message()}});
        return;
      }
      bool det = deterministic(r.error());
      updates[i] = det ? invalid() : failedOnce();
      log::Warn(det ? "profile seed entry invalid" : "profile seed resolve failed",
                {{"server", e.Name}, {"source", e.Source}, {"url", e.URL}, {"error", r.error().message()}});
      continue;
    }
    std::string name = serveradd::ServerName(&*r, e.Name);
    std::vector<std::string> missing;
    // A required variable that is absent or empty does not block seeding. Example: with
    // RequiredEnv {A, B} and Env {A: ""}, the note reads "requires A, B - disabled at
    // provisioning".
    for (const auto& env : r->Entry.RequiredEnv) {
      auto it = req.Env.find(env);
      if (it == req.Env.end() || it->second.empty()) missing.push_back(env);
    }
    if (!missing.empty()) {
      req.Disabled = true;
      req.AllowMissingRequiredEnv = true;
      req.DescriptionNote = "requires " + base::JoinStrings(missing, ", ") + " - disabled at provisioning";
    }
    pending.push_back({i, name, std::move(*r), std::move(req)});
  }
}

// Matches any configured upstream by trimmed URL or by Source, whatever its name. If the server
// cannot be built, this reports no match and leaves the decision to Apply.
bool identityExists(const config::Config& cfg, const pendingProfileSeed& p) {
  auto built = serveradd::BuildUpstreamServer(p.resolved.Entry, p.req);
  if (!built) return false;
  std::string url(base::TrimSpace(built->URL));
  for (const auto& [name, up] : cfg.Upstream) {
    if (!url.empty() && std::string(base::TrimSpace(up.URL)) == url) return true;
    if (!built->Source.empty() && up.Source == built->Source) return true;
  }
  return false;
}

}  // namespace

// Works in two phases. Entries are resolved without the lock; then the file is locked, reloaded
// and checked to still hold the same profile ID and version, and the pending entries are applied
// to that fresh copy and saved once.
base::Status applyProfileSeed(const base::Context& ctx, const std::string& path) {
  auto loaded = config::LoadOrCreate(path);
  if (!loaded) return base::Wrap(loaded.error(), "load config for profile seed");
  const config::Config& first = loaded->config;
  if (!first.Hub.Profile) return base::Ok();
  bool all_settled = true;
  for (const auto& e : first.Hub.Profile->Entries) all_settled = all_settled && settled(e);
  // If every entry is already settled, the function returns before resolving anything or taking
  // the lock.
  if (all_settled) return base::Ok();

  std::vector<pendingProfileSeed> pending;
  std::map<size_t, profileSeedStatusUpdate> updates;
  resolveEntries(ctx, first, pending, updates);

  // The pass's time limit bounds the wait for the lock too: a stuck holder
  // must not keep this step (and the caller) waiting for ever.
  auto lock = config::LockConfigFileContext(ctx, loaded->path);
  if (!lock) return base::Wrap(lock.error(), "lock config for profile seed");
  // The file is reloaded under the lock because another process may have changed it since the
  // first load. The ID and version check below keeps the saved indices pointing at the same
  // entries.
  auto fresh = config::LoadOrCreate(loaded->path);
  if (!fresh) return base::Wrap(fresh.error(), "reload config for profile seed");
  auto cfg = std::make_shared<config::Config>(std::move(fresh->config));
  if (!cfg->Hub.Profile || cfg->Hub.Profile->ID != first.Hub.Profile->ID ||
      cfg->Hub.Profile->Version != first.Hub.Profile->Version)
    return base::Ok();

  // Connectors the Hub pushes are admitted fail-closed.
  CLIServerAdmission admission = newCLIServerAdmission(AdmissionFailure::kRefuse);
  // Closes the admission on every return path after this point.
  struct Closer {
    CLIServerAdmission& a;
    ~Closer() { a.Close(); }
  } closer{admission};

  bool changed = false;
  // applyStatus is placed on the left of || so that it always runs, even once changed is already
  // true.
  for (const auto& [i, u] : updates) changed = applyStatus(*cfg, i, u) || changed;
  int seeded_enabled = 0, seeded_disabled = 0;
  for (const auto& p : pending) {
    if (ctx.Err()) break;
    // An entry settled in the fresh copy, for example by another process, is skipped.
    if (!cfg->Hub.Profile || p.index >= cfg->Hub.Profile->Entries.size() ||
        settled(cfg->Hub.Profile->Entries[p.index]))
      continue;
    if (identityExists(*cfg, p)) {
      changed = applyStatus(*cfg, p.index, {"skipped-exists", "", false, true}) || changed;
      log::Info("profile seed skipped: matching server already configured", {{"server", p.name}});
      continue;
    }
    if (!admission.Admit) {
      // Without the governance store nobody can vouch for the entry: keep
      // it out and try again at a later start.
      changed = applyStatus(*cfg, p.index, failedOnce()) || changed;
      log::Warn("profile seed blocked: governance store unavailable", {{"server", p.name}});
      continue;
    }
    auto added = serveradd::Apply(
        ctx, &p.resolved,
        {.Request = p.req, .Config = cfg, .ConfigPath = loaded->path, .Admission = admission.Admit, .NoSave = true});
    if (!added) {
      const base::Error& err = added.error();
      if (base::As<serveradd::AdmissionBlockedError>(err)) {
        changed = applyStatus(*cfg, p.index, invalid()) || changed;
        log::Warn("profile seed blocked by governance", {{"server", p.name}, {"error", err.message()}});
      } else if (deterministic(err)) {
        changed = applyStatus(*cfg, p.index, invalid()) || changed;
        log::Warn("profile seed entry invalid", {{"server", p.name}, {"error", err.message()}});
      } else {
        changed = applyStatus(*cfg, p.index, failedOnce()) || changed;
        log::Warn("profile seed apply failed", {{"server", p.name}, {"error", err.message()}});
      }
      continue;
    }
    if (added->Skipped) {
      changed = applyStatus(*cfg, p.index, {"skipped-conflict", "", false, true}) || changed;
      log::Warn("profile seed name conflict: existing server has a different identity",
                {{"server", p.name}, {"detail", std::string(base::TrimSpace(added->SkipReason))}});
      continue;
    }
    // The configuration gained a server, so it must be saved even if applyStatus reports no status
    // change.
    changed = true;  // a connector was added
    bool now = applyStatus(*cfg, p.index,
                           {p.req.Disabled ? "seeded-disabled" : "seeded", added->ServerName, false, true});
    // The counter rises only when the status actually changed, so the message below reflects only
    // this pass.
    if (now) (p.req.Disabled ? seeded_disabled : seeded_enabled)++;
    if (p.req.Disabled)
      log::Info("profile seed applied disabled", {{"server", added->ServerName}, {"reason", p.req.DescriptionNote}});
    else
      log::Info("profile seed applied", {{"server", added->ServerName}});
  }
  if (changed) {
    if (auto st = cfg->Save(loaded->path); !st) return base::Wrap(st.error(), "save profile-seeded config");
  }

  std::map<std::string, int64_t> counts;
  // These counts cover every entry, including those settled in earlier runs, unlike the
  // seeded_enabled and seeded_disabled counters. Missing statuses read as zero.
  for (const auto& e : cfg->Hub.Profile->Entries) ++counts[e.Status];
  log::Info("profile seed completed", {{"seeded", counts["seeded"]},
                                       {"skipped", counts["skipped-exists"]},
                                       {"conflicts", counts["skipped-conflict"]},
                                       {"disabled", counts["seeded-disabled"]},
                                       {"failed", counts["failed"]},
                                       {"invalid", counts["invalid"]}});
  auto say = [](const std::string& s) {
    std::fputs((s + "\n").c_str(), stderr);
    std::fflush(stderr);
  };
  if (seeded_enabled > 0)
    say(styles::SuccessStyle.Render(fmt::format(
        "Seeded {} connector(s) from your workspace profile — they'll be live the next time your agent starts.",
        seeded_enabled)));
  if (seeded_disabled > 0)
    say(styles::WarningStyle.Render(
        fmt::format("{} profile connector(s) seeded disabled (missing credentials or required config) — run "
                    "`orvik doctor` for details.",
                    seeded_disabled)));
  // A "failed" entry still under the attempt cap is counted here as well.
  int64_t bad = counts["failed"] + counts["invalid"] + counts["skipped-conflict"];
  if (bad > 0)
    say(styles::WarningStyle.Render(
        fmt::format("{} profile connector(s) could not be seeded — run `orvik doctor` for details.", bad)));
  return base::Ok();
}

base::Status applyProfileSeedBounded(const std::string& path) {
  // The 120-second limit covers resolving, the wait for the lock and applying, and cancel releases
  // the timer afterwards.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  auto st = applyProfileSeed(ctx, path);
  cancel();
  return st;
}

}  // namespace orvik::cli::commands
