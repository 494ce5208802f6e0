/*
 * Starts the OAuth sign-in of upstreams that are seeded, enabled, report needs_auth and use oauth,
 * at most once per upstream within the cooldown, with attempt times shared through a JSON marker
 * file in the state directory. run picks and sorts the candidates, takes a non-blocking lock
 * beside the marker, reads the times with readAttempts, and records each attempt with
 * writeAttempts before asking the aggregator to retrigger sign-in. A failed start drops its record
 * again so a later run retries, and each started sign-in prints its link on stderr.
 */
#include "src/modes/cli/commands/seed_auth_sweep.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <sstream>

#include "lib/base/filelock.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/atomicfile/atomicfile.h"
#include "src/auth/upstreamoauth/signin.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {

// A missing file gives an empty map silently and an unreadable one gives it with a warning. A
// parse error, a value that is not an object, or any entry that is not an RFC 3339 string discards
// the whole file, so one bad entry makes every upstream due again instead of leaving a partial
// map.
std::map<std::string, base::Time> readAttempts(const base::Context&, const std::string& path) {
  std::map<std::string, base::Time> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno != ENOENT)
      log::Warn("seed-auth sweep: could not read marker file", {{"path", path}, {"error", std::strerror(errno)}});
    return out;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::Parse(ss.str());
  std::string problem;
  if (!v) problem = v.error().message();
  else if (!v->IsObject()) problem = "not a JSON object";
  if (problem.empty()) {
    for (const auto& [k, val] : v->AsObject()) {
      auto t = val.IsString() ? base::ParseRFC3339(val.AsString()) : base::Result<base::Time>(base::New("not a time"));
      if (!t) {
        problem = "value of " + k + " is not a time";
        break;
      }
      out[k] = *t;
    }
  }
  if (!problem.empty()) {
    log::Warn("seed-auth sweep: ignoring corrupt marker file", {{"path", path}, {"error", problem}});
    out.clear();
  }
  return out;
}

void writeAttempts(const base::Context&, const std::string& path, const std::map<std::string, base::Time>& m) {
  json::Object o;
  for (const auto& [k, t] : m) o.Set(k, base::FormatRFC3339NanoLocal(t));
  if (auto st = atomicfile::WriteFile(path, json::Write(o), {atomicfile::Mode(0600)}); !st)
    log::Warn("seed-auth sweep: could not write marker file", {{"path", path}, {"error", st.error().message()}});
}

void seedAuthSweeper::run(const base::Context& ctx) {
  // Setting the variable to any non-empty value turns the sweep off for this run.
  if (const char* off = std::getenv("ORVIK_NO_SEED_AUTH"); off && *off) return;
  if (seeded.empty() || !aggregator) return;
  std::vector<std::string> candidates;
  for (const auto& i : aggregator->UpstreamInfos()) {
    if (seeded.count(i.Name) && enabled.count(i.Name) && i.State == "needs_auth" && i.AuthMethod == "oauth")
      candidates.push_back(i.Name);
  }
  if (candidates.empty()) return;
  std::sort(candidates.begin(), candidates.end());

  std::string marker = stateDir + "/profile-seed-auth.json";
  std::optional<base::FileLock> lock;
  // If the lock cannot be opened or tried, only a warning is logged and the sweep goes on
  // unlocked; only a lock that another process holds ends the run. The optional keeps the lock
  // held until run returns.
  if (auto f = base::FileLock::Open(marker + ".lock", 0600); !f) {
    log::Warn("seed-auth sweep: could not acquire marker lock; continuing unlocked", {{"error", f.error().message()}});
  } else if (auto got = f->TryLock(); !got) {
    log::Warn("seed-auth sweep: could not acquire marker lock; continuing unlocked",
              {{"error", got.error().message()}});
  } else if (!*got) {
    log::Info("seed-auth sweep: another gateway process is sweeping; skipping");
    return;
  } else {
    lock = std::move(*f);
  }

  auto attempts = readAttempts(ctx, marker);
  for (const auto& name : candidates) {
    if (ctx.Err()) return;
    base::Time t = now();
    if (auto it = attempts.find(name); it != attempts.end()) {
      auto since = t - it->second;
      // A recorded time in the future gives a negative gap and does not hold the upstream back.
      // With the 24-hour default, an attempt 10 hours ago is skipped and one 30 hours ago is
      // retried.
      if (since >= base::Duration(0) && since < cooldown) {
        log::Info("seed-auth sweep: skipping recently attempted upstream",
                  {{"upstream", name}, {"last_attempt", base::FormatRFC3339NanoLocal(it->second)}});
        continue;
      }
    }
    // The attempt is written before sign-in starts, so a process that dies during the call still
    // counts as having tried.
    attempts[name] = t;
    writeAttempts(ctx, marker, attempts);
    auto [link, st] = aggregator->RetriggerOAuth(ctx, name);
    if (!st) {
      // A sign-in already under way keeps its record. Any other failure removes the record and
      // rewrites the file, so the next start tries again.
      if (base::Is(st.error(), upstreamoauth::ErrReauthInProgress)) {
        log::Info("seed-auth sweep: sign-in already in progress", {{"upstream", name}});
      } else {
        log::Warn("seed-auth sweep: could not start sign-in", {{"upstream", name}, {"error", st.error().message()}});
        attempts.erase(name);
        writeAttempts(ctx, marker, attempts);
      }
      continue;
    }
    std::string line = tui::styles::FaintStyle.Render("Opening browser to sign in to " + name + ": " + link) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace orvik::cli::commands
