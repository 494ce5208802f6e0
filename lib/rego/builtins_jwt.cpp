// JSON Web Tokens: decoding, signing and signature checks with keys given
// to the call (PEM certificates and public keys, JWK and JWK sets, HMAC
// secrets). Nothing is fetched.
#include <memory>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "lib/base/crypto.h"
#include "lib/rego/internal/builtin_util.h"
#include "lib/rego/internal/value_nodes.h"

namespace orvik::rego::internal {

namespace {

// Deleter for Pkey, so each key built below is released with EVP_PKEY_free when its owner goes out
// of scope, on early returns included.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One compact JWS split into parts: the *_text and signature fields hold base64url-decoded bytes,
// while signing_input keeps the first two segments still encoded, since that is what signatures
// cover.
struct Token {
  std::string header_text, payload_text, signing_input, signature;
  Value header, payload;
};

// Splits and decodes a compact JWS. Errors name the built-in.
Token DecodeToken(std::string_view fn, const std::string& jwt) {
  // Exactly two periods are required. For "a.b.c", d1 is 1 and d2 is 3, and a search for a third
  // period past d2 finds none. A missing second period or any third one is rejected.
  size_t d1 = jwt.find('.');
  size_t d2 = d1 == std::string::npos ? d1 : jwt.find('.', d1 + 1);
  if (d2 == std::string::npos || jwt.find('.', d2 + 1) != std::string::npos) {
    ThrowBuiltin(fn, "encoded JWT had no period separators");
  }
  Token t;
  // Decodes one segment or throws, naming the segment in the message.
  auto part = [&](std::string_view text, const char* what) {
    auto r = base::Base64URLDecode(text);
    if (!r) ThrowBuiltin(fn, fmt::format("JWT {} had invalid encoding: {}", what, r.error().message()));
    return *r;
  };
  t.header_text = part(std::string_view(jwt).substr(0, d1), "header");
  // The payload lies between the periods: for "a.b.c" that is substr(2, 3 - 1 - 1), which is "b".
  t.payload_text = part(std::string_view(jwt).substr(d1 + 1, d2 - d1 - 1), "payload");
  t.signature = part(std::string_view(jwt).substr(d2 + 1), "signature");
  // The signing input is the raw encoded "header.payload", not the decoded text, so any
  // re-encoding would change what the signature covers.
  t.signing_input = jwt.substr(0, d2);
  auto h = Value::FromJSON(t.header_text);
  if (!h || !h->is_object()) ThrowBuiltin(fn, "JWT header is not a JSON object");
  t.header = *h;
  // A header with an "enc" member is refused before the payload is parsed.
  if (t.header.Find("enc")) ThrowBuiltin(fn, "JWT is a JWE object, which is not supported");
  auto p = Value::FromJSON(t.payload_text);
  if (!p || !p->is_object()) ThrowBuiltin(fn, "JWT payload is not a JSON object");
  t.payload = *p;
  return t;
}

// Returns [header, payload, signature as hex] without checking the signature or any claim.
std::optional<Value> JwtDecode(BuiltinContext&, Args a) {
  Token t = DecodeToken("io.jwt.decode", StrArg("io.jwt.decode", a, 0));
  return Value::Array({t.header, t.payload, Value::String(base::HexEncode(t.signature))});
}

// ---- keys ----

std::optional<std::string> B64Field(const Value& jwk, std::string_view k) {
  // Yields nullopt when the member is missing, is not a string, or fails base64url decoding, so
  // callers can treat all three the same way.
  const Value* v = jwk.Find(k);
  if (!v || !v->is_string()) return std::nullopt;
  auto r = base::Base64URLDecode(v->as_string());
  if (!r) return std::nullopt;
  return *r;
}

// Builds a public-only key from the parameters in bld. If the context, the parameter list or
// fromdata fails, key stays null and an empty Pkey is returned. Both temporaries are freed on
// every path.
Pkey KeyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return Pkey(key);
}

// Builds a public key from one JWK and returns null for an unknown kty, a missing field, or an
// unknown curve. It never throws, which lets ParseKeys skip unusable set members.
Pkey KeyFromJWK(const Value& jwk) {
  const Value* kty = jwk.Find("kty");
  if (!kty || !kty->is_string()) return nullptr;
  const std::string& t = kty->as_string();
  if (t == "RSA") {
    auto n = B64Field(jwk, "n"), e = B64Field(jwk, "e");
    if (!n || !e) return nullptr;
    // n and e are big-endian magnitudes after decoding, as BN_bin2bn expects.
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr);
    BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    Pkey k = KeyFromParams("RSA", bld);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return k;
  }
  if (t == "EC") {
    const Value* crv = jwk.Find("crv");
    auto x = B64Field(jwk, "x"), y = B64Field(jwk, "y");
    if (!crv || !crv->is_string() || !x || !y) return nullptr;
    // Maps JWK curve names to OpenSSL group names. Any other crv yields null.
    const char* group = crv->as_string() == "P-256"   ? "prime256v1"
                        : crv->as_string() == "P-384" ? "secp384r1"
                        : crv->as_string() == "P-521" ? "secp521r1"
                                                      : nullptr;
    if (!group) return nullptr;
    // Uncompressed point encoding: a 0x04 prefix, then x, then y, in the form
    // OSSL_PKEY_PARAM_PUB_KEY takes.
    std::string point = "\x04" + *x + *y;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    Pkey k = KeyFromParams("EC", bld);
    OSSL_PARAM_BLD_free(bld);
    return k;
  }
  if (t == "OKP") {
    const Value* crv = jwk.Find("crv");
    auto x = B64Field(jwk, "x");
    if (!crv || !crv->is_string() || crv->as_string() != "Ed25519" || !x) return nullptr;
    // Ed25519 public keys are the raw decoded x bytes.
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(x->data()), x->size()));
  }
  return nullptr;
}

// Keys from the verification operand: a PEM certificate or public key, a
// JWK, or a JWK set (every key of the set is tried).
std::vector<Pkey> ParseKeys(std::string_view fn, const std::string& text) {
  std::vector<Pkey> keys;
  // Any "-----BEGIN" marker selects the PEM path. Only the first PEM object in the text is read.
  if (text.find("-----BEGIN") != std::string::npos) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    // A certificate marker anywhere in the text makes the whole text parse as a certificate.
    // Otherwise it is read as a SubjectPublicKeyInfo public key.
    if (text.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert) keys.emplace_back(X509_get_pubkey(cert));
      X509_free(cert);
    } else {
      EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
      if (k) keys.emplace_back(k);
    }
    BIO_free(bio);
    // Covers both a failed read and a certificate whose public key could not be extracted, which
    // pushes a null Pkey.
    if (keys.empty() || !keys[0]) ThrowBuiltin(fn, "failed to parse a PEM certificate or public key");
    return keys;
  }
  auto jwk = Value::FromJSON(text);
  if (!jwk || !jwk->is_object()) ThrowBuiltin(fn, "failed to parse a JWK key (set)");
  // An object with a "keys" array is treated as a set. Members that KeyFromJWK cannot use are
  // skipped silently, and the call throws only if none are usable.
  if (const Value* set = jwk->Find("keys"); set && set->is_array()) {
    for (const Value& k : set->items()) {
      if (Pkey p = KeyFromJWK(k)) keys.push_back(std::move(p));
    }
  } else if (Pkey p = KeyFromJWK(*jwk)) {
    keys.push_back(std::move(p));
  }
  if (keys.empty()) ThrowBuiltin(fn, "failed to parse a JWK key (set)");
  return keys;
}

// ---- signatures ----

const EVP_MD* DigestFor(std::string_view alg) {
  // Picks the hash from the last three characters: "RS384" gives "384" and SHA-384, "ES512" gives
  // SHA-512. "EdDSA" and anything shorter than three characters give null.
  std::string_view bits = alg.size() >= 3 ? alg.substr(alg.size() - 3) : "";
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return nullptr;
}

// Recomputes the MAC over the encoded signing input with the secret used as raw bytes, then
// compares it with the decoded signature. The check fails when alg has no recognized hash suffix.
bool VerifyHMAC(const Token& t, std::string_view alg, const std::string& secret) {
  const EVP_MD* md = DigestFor(alg);
  if (!md) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(t.signing_input.data()),
       t.signing_input.size(), mac, &n);
  // Constant-time comparison of the computed MAC, n bytes long, against the whole signature. A
  // signature of any other length does not match.
  return base::ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(mac), n), t.signature);
}

// JWS carries ECDSA signatures as r || s; OpenSSL wants DER.
std::optional<std::string> EcdsaToDer(const std::string& raw) {
  // The input must split into two equal halves, r and s. An empty or odd-length input is rejected.
  if (raw.empty() || raw.size() % 2) return std::nullopt;
  size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data() + half), static_cast<int>(half), nullptr);
  // set0 hands r and s to sig, so ECDSA_SIG_free below frees them too.
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  // With der null, i2d allocates the output buffer, which is released with OPENSSL_free after
  // copying.
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Returns false, rather than throwing, whenever the key type does not fit alg. This lets
// VerifyWithKeys move on to the next key in a set.
bool VerifyWithKey(const Token& t, std::string_view alg, EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  const EVP_MD* md = nullptr;
  std::string sig = t.signature;
  // Family letter: H, R, P or E. 'R' and 'P' both need an RSA key and differ only in the padding
  // set below.
  char family = alg.empty() ? 0 : alg[0];
  if (alg == "EdDSA") {
    if (id != EVP_PKEY_ED25519) return false;
  } else {
    md = DigestFor(alg);
    if (!md) return false;
    if ((family == 'R' || family == 'P') && id != EVP_PKEY_RSA) return false;
    if (family == 'E') {
      if (id != EVP_PKEY_EC) return false;
      // The signature's halves are as long as the curve's order.
      size_t want = static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8) * 2;
      if (sig.size() != want) return false;
      auto der = EcdsaToDer(sig);
      if (!der) return false;
      sig = *der;
    }
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // For EdDSA, md stays null, as Ed25519 one-shot verification requires. pctx is owned by ctx and
  // is not freed separately.
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && family == 'P') {
    // PSS with the salt length left to auto, so a signature made with any salt length can verify.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
  }
  // Each step is reached only if every earlier step succeeded. Any failure gives false, not an
  // exception.
  ok = ok && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(t.signing_input.data()),
                              t.signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Succeeds if any key verifies. Null entries are skipped.
bool VerifyWithKeys(const Token& t, std::string_view alg, const std::vector<Pkey>& keys) {
  for (const auto& k : keys) {
    if (k && VerifyWithKey(t, alg, k.get())) return true;
  }
  return false;
}

// Returns an empty string when alg is absent or not a string, which KnownAlg then rejects.
std::string HeaderAlg(const Token& t) {
  const Value* alg = t.header.Find("alg");
  return alg && alg->is_string() ? alg->as_string() : "";
}

// Alg is one of the constant arrays below, so each registered verify built-in is its own
// instantiation.
template <const char* Alg>
std::optional<Value> JwtVerify(BuiltinContext&, Args a) {
  std::string fn = fmt::format("io.jwt.verify_{}", Alg);
  // Lowercases the name so errors read, for example, "io.jwt.verify_hs256" for Alg "HS256".
  for (char& c : fn) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string& jwt = StrArg(fn, a, 0);
  const std::string& key = StrArg(fn, a, 1);
  Token t = DecodeToken(fn, jwt);
  // The caller's algorithm decides the check, whatever the header claims.
  std::string_view alg(Alg);
  // For HMAC algorithms, the second operand is the secret itself. For the rest, it is PEM or JWK
  // text passed to ParseKeys, which throws if no key can be parsed.
  if (alg[0] == 'H') return Value::Bool(VerifyHMAC(t, alg, key));
  return Value::Bool(VerifyWithKeys(t, alg, ParseKeys(fn, key)));
}

constexpr char kHS256[] = "HS256", kHS384[] = "HS384", kHS512[] = "HS512";
constexpr char kRS256[] = "RS256", kRS384[] = "RS384", kRS512[] = "RS512";
constexpr char kPS256[] = "PS256", kPS384[] = "PS384", kPS512[] = "PS512";
constexpr char kES256[] = "ES256", kES384[] = "ES384", kES512[] = "ES512";
constexpr char kEdDSA[] = "EdDSA";

// Exact, case-sensitive match against the thirteen supported names.
bool KnownAlg(std::string_view alg) {
  for (const char* a : {kHS256, kHS384, kHS512, kRS256, kRS384, kRS512, kPS256, kPS384, kPS512, kES256, kES384, kES512,
                        kEdDSA}) {
    if (alg == a) return true;
  }
  return false;
}

// Seconds (a JSON number, possibly fractional) as nanoseconds.
std::optional<double> ClaimNs(const Value& payload, std::string_view claim) {
  const Value* v = payload.Find(claim);
  if (!v) return std::nullopt;
  if (!v->is_number()) return -1e300;  // malformed: fails every comparison below
  // An exp of 100 seconds becomes 1e11 nanoseconds. Fractional seconds keep their fraction in the
  // double.
  return v->as_double() * 1e9;
}

std::optional<Value> JwtDecodeVerify(BuiltinContext& ctx, Args a) {
  constexpr const char* kFn = "io.jwt.decode_verify";
  const std::string& jwt = StrArg(kFn, a, 0);
  const Value& c = ObjArg(kFn, a, 1);
  // Result for any token that fails a check: [false, {}, {}]. Malformed constraints throw instead.
  const Value invalid = Value::Array({Value::Bool(false), Value::EmptyObject(), Value::EmptyObject()});
  const Value* cert = c.Find("cert");
  const Value* secret = c.Find("secret");
  const Value* want_alg = c.Find("alg");
  const Value* iss = c.Find("iss");
  const Value* aud = c.Find("aud");
  const Value* time = c.Find("time");
  for (const auto& [k, v] : c.members()) {
    // A non-string member key is reported through its JSON text as an unknown constraint.
    std::string key = k.is_string() ? k.as_string() : k.ToJSON();
    if (key != "cert" && key != "secret" && key != "alg" && key != "iss" && key != "aud" && key != "time") {
      ThrowBuiltin(kFn, fmt::format("unknown token validation constraint: {}", key));
    }
    // time must be a number. Every other constraint must be a string, which lets the as_string
    // calls below go unchecked.
    if (key != "time" && !v.is_string()) ThrowBuiltin(kFn, fmt::format("invalid constraint {}: must be a string", key));
    if (key == "time" && !v.is_number()) ThrowBuiltin(kFn, "invalid constraint time: must be a number");
  }
  // Throws when cert and secret are both given or both missing.
  if ((cert != nullptr) == (secret != nullptr)) ThrowBuiltin(kFn, "exactly one of cert and secret must be given");
  Token t = DecodeToken(kFn, jwt);
  std::string alg = HeaderAlg(t);
  // The header alg must be one of the supported names and, when an alg constraint is given, must
  // equal it exactly.
  if (!KnownAlg(alg)) return invalid;
  if (want_alg && want_alg->as_string() != alg) return invalid;
  bool ok;
  if (secret) {
    // A secret only verifies H algorithms, and a cert only verifies the others. A mismatch yields
    // invalid rather than an error.
    ok = alg[0] == 'H' && VerifyHMAC(t, alg, secret->as_string());
  } else {
    ok = alg[0] != 'H' && VerifyWithKeys(t, alg, ParseKeys(kFn, cert->as_string()));
  }
  if (!ok) return invalid;
  // The time constraint is compared directly with the nanosecond claim values, so it is taken as
  // nanoseconds. Without it, the context's clock is used.
  double now = time ? time->as_double() : static_cast<double>(ctx.NowNs());
  // The token is invalid at or after exp, and before nbf. For example, with exp at 1e11 ns, a now
  // of exactly 1e11 already fails.
  if (auto exp = ClaimNs(t.payload, "exp"); exp && now >= *exp) return invalid;
  if (auto nbf = ClaimNs(t.payload, "nbf"); nbf && now < *nbf) return invalid;
  // With an iss constraint, the payload must carry an equal string iss.
  if (iss) {
    const Value* got = t.payload.Find("iss");
    if (!got || !got->is_string() || got->as_string() != iss->as_string()) return invalid;
  }
  const Value* token_aud = t.payload.Find("aud");
  // If the token has aud, an aud constraint is required and must equal the string aud or some
  // string element of an aud array. An aud constraint with no aud in the token also fails.
  if (token_aud) {
    if (!aud) return invalid;
    bool match = token_aud->is_string() ? token_aud->as_string() == aud->as_string() : false;
    if (token_aud->is_array()) {
      for (const Value& e : token_aud->items()) match = match || (e.is_string() && e.as_string() == aud->as_string());
    }
    if (!match) return invalid;
  } else if (aud) {
    return invalid;
  }
  // Only after every check passes are the decoded header and payload returned.
  return Value::Array({Value::Bool(true), t.header, t.payload});
}

// ---- signing ----

Pkey PrivateKeyFromJWK(const Value& jwk) {
  const Value* kty = jwk.Find("kty");
  if (!kty || !kty->is_string()) return nullptr;
  const std::string& t = kty->as_string();
  // Decodes one base64url member into a new BIGNUM, or null when it is missing or bad. Callers own
  // and free the result.
  auto bn = [&](std::string_view k) -> BIGNUM* {
    auto b = B64Field(jwk, k);
    if (!b) return nullptr;
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(b->data()), static_cast<int>(b->size()), nullptr);
  };
  // Same as KeyFromParams except that it selects a full key pair, so private parameters are
  // imported.
  auto from = [](const char* type, OSSL_PARAM_BLD* bld) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return Pkey(key);
  };
  if (t == "RSA") {
    const std::pair<const char*, const char*> fields[] = {
        {"n", OSSL_PKEY_PARAM_RSA_N},         {"e", OSSL_PKEY_PARAM_RSA_E},         {"d", OSSL_PKEY_PARAM_RSA_D},
        {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},   {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},   {"dp", OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {"dq", OSSL_PKEY_PARAM_RSA_EXPONENT2}, {"qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> owned;
    bool ok = true;
    for (const auto& [jk, param] : fields) {
      BIGNUM* b = bn(jk);
      if (!b) {
        // n, e and d are required; the CRT values are optional.
        if (jk[0] == 'n' || jk[0] == 'e' || (jk[0] == 'd' && jk[1] == 0)) ok = false;
        continue;
      }
      // The builder keeps pointers to the BIGNUMs, so they are freed only after the builder, at
      // the end of this branch.
      owned.push_back(b);
      OSSL_PARAM_BLD_push_BN(bld, param, b);
    }
    Pkey k = ok ? from("RSA", bld) : nullptr;
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* b : owned) BN_free(b);
    return k;
  }
  if (t == "EC") {
    const Value* crv = jwk.Find("crv");
    auto x = B64Field(jwk, "x"), y = B64Field(jwk, "y");
    // d is decoded before the checks, so it is freed on the early-return path as well.
    BIGNUM* d = bn("d");
    const char* group = !crv || !crv->is_string()         ? nullptr
                        : crv->as_string() == "P-256"   ? "prime256v1"
                        : crv->as_string() == "P-384"   ? "secp384r1"
                        : crv->as_string() == "P-521"   ? "secp521r1"
                                                        : nullptr;
    if (!group || !x || !y || !d) {
      BN_free(d);
      return nullptr;
    }
    std::string point = "\x04" + *x + *y;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    Pkey k = from("EC", bld);
    OSSL_PARAM_BLD_free(bld);
    BN_free(d);
    return k;
  }
  if (t == "OKP") {
    const Value* crv = jwk.Find("crv");
    auto d = B64Field(jwk, "d");
    if (!crv || !crv->is_string() || crv->as_string() != "Ed25519" || !d) return nullptr;
    // Ed25519 private keys are the raw decoded d bytes.
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(d->data()), d->size()));
  }
  return nullptr;
}

// Returns the raw signature bytes for input, in JWS form, and throws on an unknown alg, an
// unusable key, or a signing failure.
std::string SignInput(std::string_view fn, std::string_view alg, const Value& jwk, const std::string& input) {
  if (!KnownAlg(alg)) ThrowBuiltin(fn, fmt::format("unknown signature algorithm: {}", alg));
  if (alg[0] == 'H') {
    const Value* kty = jwk.Find("kty");
    auto k = B64Field(jwk, "k");
    // HMAC signing takes the secret from an oct JWK's "k" member. Other key types are refused for
    // H algorithms.
    if (!kty || !kty->is_string() || kty->as_string() != "oct" || !k) ThrowBuiltin(fn, "HMAC signing needs an oct key with k");
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(DigestFor(alg), k->data(), static_cast<int>(k->size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &n);
    return std::string(reinterpret_cast<char*>(mac), n);
  }
  Pkey key = PrivateKeyFromJWK(jwk);
  if (!key) ThrowBuiltin(fn, "failed to parse the private key");
  int id = EVP_PKEY_get_base_id(key.get());
  char family = alg[0];
  // EdDSA needs an Ed25519 key and E algorithms need an EC key. R and P fall through to RSA.
  bool fits = alg == "EdDSA" ? id == EVP_PKEY_ED25519 : family == 'E' ? id == EVP_PKEY_EC : id == EVP_PKEY_RSA;
  if (!fits) ThrowBuiltin(fn, fmt::format("the key does not fit algorithm {}", alg));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // EdDSA signs with a null digest. The other algorithms use the hash chosen by the suffix.
  bool ok = EVP_DigestSignInit(ctx, &pctx, alg == "EdDSA" ? nullptr : DigestFor(alg), nullptr, key.get()) == 1;
  if (ok && family == 'P') {
    // The salt length equals the digest length here. Verification in this file accepts any salt
    // length.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // The first call with a null buffer only reports the maximum size. The second writes the
  // signature and sets n to its real length, which may be shorter for ECDSA DER.
  ok = ok && EVP_DigestSign(ctx, nullptr, &n, in, input.size()) == 1;
  std::string sig(n, '\0');
  ok = ok && EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n, in, input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) ThrowBuiltin(fn, "signing failed");
  sig.resize(n);
  if (family == 'E' && alg != "EdDSA") {
    // DER to the r || s form of JWS.
    size_t half = static_cast<size_t>((EVP_PKEY_get_bits(key.get()) + 7) / 8);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    if (!es) ThrowBuiltin(fn, "signing failed");
    std::string raw(half * 2, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data() + half), static_cast<int>(half));
    ECDSA_SIG_free(es);
    sig = raw;
  }
  return sig;
}

std::string EncodeSign(std::string_view fn, const std::string& header_text, const std::string& payload_text,
                       const Value& jwk) {
  // The header text is parsed only to read alg. The exact text given is what gets encoded and
  // signed.
  auto header = Value::FromJSON(header_text);
  if (!header || !header->is_object()) ThrowBuiltin(fn, "the JWS header is not a JSON object");
  const Value* alg = header->Find("alg");
  if (!alg || !alg->is_string()) ThrowBuiltin(fn, "the JWS header has no alg");
  // The signature covers the encoded "header.payload", and its encoding is appended as the third
  // segment.
  std::string input = base::Base64URLEncode(header_text, false) + "." + base::Base64URLEncode(payload_text, false);
  return input + "." + base::Base64URLEncode(SignInput(fn, alg->as_string(), jwk, input), false);
}

std::optional<Value> JwtEncodeSign(BuiltinContext&, Args a) {
  constexpr const char* kFn = "io.jwt.encode_sign";
  const Value& h = ObjArg(kFn, a, 0);
  const Value& p = ObjArg(kFn, a, 1);
  const Value& k = ObjArg(kFn, a, 2);
  std::string ht, pt;
  // The header and payload objects are serialized to JSON text before encoding, so the built-in
  // takes objects while the _raw variant takes text.
  AppendJSON(ht, h, true);
  AppendJSON(pt, p, true);
  return Value::String(EncodeSign(kFn, ht, pt, k));
}

std::optional<Value> JwtEncodeSignRaw(BuiltinContext&, Args a) {
  constexpr const char* kFn = "io.jwt.encode_sign_raw";
  const std::string& h = StrArg(kFn, a, 0);
  const std::string& p = StrArg(kFn, a, 1);
  // The key operand is JSON text holding a single JWK object.
  auto k = Value::FromJSON(StrArg(kFn, a, 2));
  if (!k || !k->is_object()) ThrowBuiltin(kFn, "the key is not a JSON object");
  return Value::String(EncodeSign(kFn, h, p, *k));
}

}  // namespace

// Registers each JWT built-in under its Rego name and arity. Each verify_* name is bound to the
// template instantiation for its algorithm.
void RegisterJWT(BuiltinMap& m) {
  Add(m, "io.jwt.decode", 1, JwtDecode);
  Add(m, "io.jwt.decode_verify", 2, JwtDecodeVerify);
  Add(m, "io.jwt.encode_sign", 3, JwtEncodeSign);
  Add(m, "io.jwt.encode_sign_raw", 3, JwtEncodeSignRaw);
  Add(m, "io.jwt.verify_hs256", 2, JwtVerify<kHS256>);
  Add(m, "io.jwt.verify_hs384", 2, JwtVerify<kHS384>);
  Add(m, "io.jwt.verify_hs512", 2, JwtVerify<kHS512>);
  Add(m, "io.jwt.verify_rs256", 2, JwtVerify<kRS256>);
  Add(m, "io.jwt.verify_rs384", 2, JwtVerify<kRS384>);
  Add(m, "io.jwt.verify_rs512", 2, JwtVerify<kRS512>);
  Add(m, "io.jwt.verify_ps256", 2, JwtVerify<kPS256>);
  Add(m, "io.jwt.verify_ps384", 2, JwtVerify<kPS384>);
  Add(m, "io.jwt.verify_ps512", 2, JwtVerify<kPS512>);
  Add(m, "io.jwt.verify_es256", 2, JwtVerify<kES256>);
  Add(m, "io.jwt.verify_es384", 2, JwtVerify<kES384>);
  Add(m, "io.jwt.verify_es512", 2, JwtVerify<kES512>);
  Add(m, "io.jwt.verify_eddsa", 2, JwtVerify<kEdDSA>);
}

}  // namespace orvik::rego::internal
