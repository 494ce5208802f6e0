// The errors that the aggregator (core) and this package share: the
// sentinels both compare by identity and the payloads both look for with
// base::As. Defined once here, in a target that needs only base, so that
// core can name them without depending on this package and the package
// without depending on core (core re-exports them under its own names).
#pragma once

#include <string>

#include "lib/base/error.h"

namespace orvik::upstreamoauth {

// `ErrOAuthFlowAttempted`: "OAuth flow attempted".
extern const base::Error ErrOAuthFlowAttempted;
// `ErrNoOAuthMetadata`: "no OAuth metadata".
extern const base::Error ErrNoOAuthMetadata;
// `ErrNoBearerChallenge`: "no OAuth metadata: no Bearer challenge", which
// wraps `ErrNoOAuthMetadata`.
extern const base::Error ErrNoBearerChallenge;
// `ErrUpstreamAlreadyConnected`: "upstream is already connected".
extern const base::Error ErrUpstreamAlreadyConnected;
// `ErrUpstreamRemovedDuringAuthorization`: "upstream removed during
// authorization; token discarded".
extern const base::Error ErrUpstreamRemovedDuringAuthorization;

// `OAuthError` is the payload of a failed token request: the `error`,
// `error_description` and `error_uri` of the answer (empty when the answer
// had none) and its HTTP status. core's classifiers read `code`.
struct OAuthError {
  std::string code;
  std::string description;
  std::string uri;
  int status = 0;
};

// `oauthFlowError` is the payload of the error a connection fails with when
// a server refuses it and no interactive sign-in may run: `hasChallenge`
// tells whether the refusal carried a Bearer challenge. The error's text is
// detail's and it wraps detail (which wraps `ErrOAuthFlowAttempted`).
struct oauthFlowError {
  base::Error detail;
  bool hasChallenge = false;
};

}  // namespace orvik::upstreamoauth
