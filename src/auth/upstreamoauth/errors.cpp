#include "src/auth/upstreamoauth/errors.h"

namespace orvik::upstreamoauth {

const base::Error ErrOAuthFlowAttempted = base::Sentinel("OAuth flow attempted");
const base::Error ErrNoOAuthMetadata = base::Sentinel("no OAuth metadata");
// Defined here, after the sentinel it wraps, so that static initialisation
// sees it made.
const base::Error ErrNoBearerChallenge =
    base::WrapWithText(ErrNoOAuthMetadata, ErrNoOAuthMetadata.message() + ": no Bearer challenge");
const base::Error ErrUpstreamAlreadyConnected = base::Sentinel("upstream is already connected");
const base::Error ErrUpstreamRemovedDuringAuthorization =
    base::Sentinel("upstream removed during authorization; token discarded");

}  // namespace orvik::upstreamoauth
