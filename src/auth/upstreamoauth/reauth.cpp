/*
 * Re-triggers a connector's sign-in. It looks the connector up, takes that record's reconnect
 * lock, and looks it up again to be sure it is still the same record. Then, depending on the
 * state, it refuses, reopens the pending link, or starts a new link sign-in through the hooks.
 */
#include "src/auth/upstreamoauth/reauth.h"

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/auth/upstreamoauth/signin.h"

namespace orvik::upstreamoauth {

namespace {

// Appends the quoted name to the sentinel's text while keeping the sentinel itself, so base::Is
// still matches it.
base::Error Named(const base::Error& sentinel, const std::string& name) {
  return base::WrapWithText(sentinel, sentinel.message() + ": " + base::Quote(name));
}

}  // namespace

std::pair<std::string, base::Status> RetriggerOAuth(const base::Context& ctx, const std::string& name,
                                                    const ReauthHooks& hooks) {
  auto first = hooks.lookup(name);
  if (!first) return {"", base::Errorf("no server named {} is connected to Orvik", base::Quote(name))};
  // The lock pointer comes from the first look-up. The second look-up runs under that lock,
  // because the record may have been replaced while waiting for it.
  std::lock_guard<std::mutex> reconnect(*first->reconnect_mu);
  auto again = hooks.lookup(name);
  if (!again) return {"", base::Errorf("no server named {} is connected to Orvik", base::Quote(name))};
  if (again->record != first->record) {
    return {"", base::Errorf("server {} is changing state; try again", base::Quote(name))};
  }
  // An empty state counts as healthy.
  if (again->state.empty() || again->state == "healthy") return {"", Named(ErrUpstreamAlreadyConnected, name)};
  // An existing sign-in is not restarted; its link is reopened and returned together with the
  // in-progress error.
  if (again->state == "auth_in_progress") {
    if (!again->auth_link_url.empty()) {
      if (auto st = openBrowser(again->auth_link_url); !st) {
        log::Warn("failed to reopen authorize link locally; returning URL only",
                  {{"server", name}, {"error", st.error()}});
      }
    }
    return {again->auth_link_url, Named(ErrReauthInProgress, name)};
  }
  auto url = hooks.start_authorization(ctx, name, again->config);
  if (!url) return {"", url.error()};
  return {*url, base::Ok()};
}

}  // namespace orvik::upstreamoauth
