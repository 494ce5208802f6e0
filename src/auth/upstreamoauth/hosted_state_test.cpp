/*
 * Exercises the hosted state code with a fixed clock and an in-memory pending store: the exact
 * signed-state layout and JSON, validation messages and their order, and MintProxiedAuthorize's
 * argument checks, configuration failures and store failure.
 */
#include "src/auth/upstreamoauth/hosted_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/crypto.h"
#include "lib/json/json.h"

namespace orvik::upstreamoauth {
namespace {

using namespace std::chrono_literals;

// Keeps flows in a map keyed by nonce; Put overwrites an existing nonce, and setting fail makes
// Put refuse without storing, which the last Mint case relies on.
class MemoryPending : public PendingStore {
 public:
  base::Result<PendingState> Peek(const base::Context&, const std::string& n) override { return items.at(n); }
  base::Result<int> PurgeExpired(const base::Context&) override { return 0; }
  base::Status Put(const base::Context&, const PendingState& p) override {
    if (fail) return base::New("disk full");
    items[p.Nonce] = p;
    return base::Ok();
  }
  base::Result<PendingState> Take(const base::Context&, const std::string& n) override { return items.at(n); }
  std::map<std::string, PendingState> items;
  bool fail = false;
};

// Pinning the clock at 1700000000 makes the timestamps predictable: a 10 min TTL gives exp
// 1700000600.
base::Time Fixed() { return base::FromUnix(1700000000); }

TEST(HostedState, SignedStateFormat) {
  StateSigner signer("k3y", Fixed);
  auto claims = signer.NewStateClaims("ws1", "up1", "u1", 10min);
  ASSERT_TRUE(claims);
  // 16 random bytes as unpadded base64url are 22 characters.
  EXPECT_EQ(claims->Nonce.size(), 22u);
  auto signed_state = signer.Sign(*claims);
  ASSERT_TRUE(signed_state) << signed_state.error().message();
  size_t dot = signed_state->find('.');
  ASSERT_NE(dot, std::string::npos);
  std::string payload = signed_state->substr(0, dot);
  std::string sig = signed_state->substr(dot + 1);
  // A 32-byte HMAC-SHA-256 tag encodes to 43 characters with no padding.
  EXPECT_EQ(sig.size(), 43u);
  EXPECT_EQ(sig, base::Base64URLEncode(base::HMACSHA256("k3y", payload), false));
  auto json = base::Base64URLDecode(payload);
  ASSERT_TRUE(json);
  // The whole compact JSON text is compared, so key order, the absence of spaces and integer
  // timestamps are all fixed by this test.
  EXPECT_EQ(*json, R"({"v":"v1","ws":"ws1","up":"up1","uid":"u1","n":")" + claims->Nonce +
                       R"(","iat":1700000000,"exp":1700000600})");
  // Clearing the user shows the uid key is omitted rather than written empty.
  claims->UserID.clear();
  auto no_user = signer.Sign(*claims);
  ASSERT_TRUE(no_user);
  EXPECT_THAT(*base::Base64URLDecode(no_user->substr(0, no_user->find('.'))),
              ::testing::Not(::testing::HasSubstr("uid")));
  EXPECT_FALSE(claims->IsPerUser());
}

TEST(HostedState, Validation) {
  // good passes every check; each case breaks one field so that only the named message can be the
  // first failure.
  StateClaims good{.V = "v1", .Workspace = "w", .Upstream = "u", .Nonce = "n", .IssuedAt = 1, .ExpiresAt = 2};
  struct Case {
    std::function<void(StateClaims&)> change;
    const char* want;
  } cases[] = {
      {[](StateClaims& c) { c.V = "v2"; }, "upstream oauth: state version \"v2\" is not supported"},
      {[](StateClaims& c) { c.Nonce.clear(); }, "upstream oauth: state is missing required fields"},
      {[](StateClaims& c) { c.IssuedAt = 0; }, "upstream oauth: state has no timestamps"},
      {[](StateClaims& c) { c.ExpiresAt = 1; }, "upstream oauth: state expiry precedes issuance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    StateClaims claims = good;
    c.change(claims);
    // The last case sets ExpiresAt to 1, equal to IssuedAt, which still fails because the check
    // uses >=.
    EXPECT_EQ(claims.Validate().error().message(), c.want);
  }
  StateSigner signer("k");
  StateClaims v2 = good;
  v2.V = "v2";
  EXPECT_EQ(signer.Sign(v2).error().message(), "upstream oauth: state version \"v2\" is not supported");
  StateClaims empty_version = good;
  empty_version.V.clear();
  // Sign fills an empty version with v1 instead of rejecting it, unlike calling Validate directly.
  EXPECT_TRUE(signer.Sign(empty_version));
}

TEST(HostedState, Mint) {
  StateSigner signer("key");
  auto store = std::make_shared<MemoryPending>();
  // The signer is held by raw pointer in the config, so it has to outlive the handler; the store
  // is shared.
  Handler h({.StateSigner = &signer, .PendingStore = store, .CallbackURL = "https://hub/callback", .FlowTTL = 10min});
  auto bg = base::Context::Background();
  auto a = h.MintProxiedAuthorize(bg, "ws", "up", "user", "https://as/authorize", "https://as/token", "cid", {"s1"});
  auto b = h.MintProxiedAuthorize(bg, "ws", "up", "user", "https://as/authorize", "https://as/token", "cid", {"s1"});
  ASSERT_TRUE(a && b);
  // Identical input still yields different nonces and signed states because each mint draws a
  // fresh nonce.
  EXPECT_NE(a->first, b->first);
  EXPECT_NE(a->second, b->second);
  const PendingState& p = store->items.at(a->first);
  EXPECT_EQ(p.RedirectURI, "https://hub/callback");
  // The verifier comes from GenerateVerifier; this test fixes its length at 43 characters.
  EXPECT_EQ(p.CodeVerifier.size(), 43u);
  EXPECT_EQ(p.UserID, "user");
  // Both pending times come from the whole-second claim times, so their difference is exactly the
  // 10 min TTL.
  EXPECT_EQ(p.ExpiresAt - p.CreatedAt, 10min);

  struct Case {
    std::vector<std::string> args;  // ws, up, user, auth, token, client
    const char* want;
  } cases[] = {
      {{"", "up", "u", "a", "t", "c"}, "upstream oauth: workspace_id and upstream_id are required"},
      {{"ws", "up", "", "a", "t", "c"}, "upstream oauth: proxied flow requires per-user identity"},
      {{"ws", "up", "u", "", "t", "c"}, "upstream oauth: authorization endpoint is required"},
      {{"ws", "up", "u", "a", "", "c"}, "upstream oauth: token endpoint is required"},
      {{"ws", "up", "u", "a", "t", ""}, "upstream oauth: client id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = h.MintProxiedAuthorize(bg, c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5], {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // With FlowTTL left at zero, iat equals exp, so Sign refuses the claims and the error carries
  // the sign state prefix.
  Handler no_ttl({.StateSigner = &signer, .PendingStore = store, .CallbackURL = "https://hub/cb"});
  EXPECT_EQ(no_ttl.MintProxiedAuthorize(bg, "w", "u", "x", "a", "t", "c", {}).error().message(),
            "sign state: upstream oauth: state expiry precedes issuance");
  // Without CallbackURL the state still signs, and ValidatePending catches the empty redirect URI
  // before the store is touched.
  Handler no_callback({.StateSigner = &signer, .PendingStore = store, .FlowTTL = 1min});
  EXPECT_EQ(no_callback.MintProxiedAuthorize(bg, "w", "u", "x", "a", "t", "c", {}).error().message(),
            "upstream oauth: redirect uri is empty");
  // Counting before the failing Put shows that a store error leaves no partial flow behind.
  size_t before = store->items.size();
  store->fail = true;
  EXPECT_EQ(h.MintProxiedAuthorize(bg, "w", "u", "x", "a", "t", "c", {}).error().message(), "store pending: disk full");
  EXPECT_EQ(store->items.size(), before);
}

TEST(HostedState, ValidatePending) {
  PendingState p{.Nonce = "n", .WorkspaceID = "w", .UpstreamID = "u", .CodeVerifier = "v", .RedirectURI = "r",
                 .ClientID = "c", .TokenEndpoint = "t", .ExpiresAt = base::Now()};
  EXPECT_TRUE(ValidatePending(p));
  p.ExpiresAt = base::kZeroTime;
  EXPECT_EQ(ValidatePending(p).error().message(), "upstream oauth: expires_at is empty");
  // ExpiresAt is still zero here, yet the code verifier message wins because that field is checked
  // earlier.
  p.CodeVerifier.clear();
  EXPECT_EQ(ValidatePending(p).error().message(), "upstream oauth: code verifier is empty");
}

}  // namespace
}  // namespace orvik::upstreamoauth
