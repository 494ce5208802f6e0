// JSON Web Token built-ins against tokens signed here with fresh keys.
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/crypto.h"
#include "lib/rego/rego_test_util.h"

namespace orvik::rego {
namespace {

// Every token segment in these tests is base64url text, so headers, payloads and signatures all
// pass through here before being joined with dots.
std::string B64(std::string_view s) { return base::Base64URLEncode(s, false); }

// Writes the public half of the key as PEM into a memory BIO; the verify built-ins take this text
// as their key argument.
std::string PublicPEM(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  // p points into the BIO's own buffer, so the text is copied out before BIO_free releases it.
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Signs with the EVP one-shot digest-sign API; md is null for Ed25519, which hashes internally.
// With pss set, RSA uses PSS padding with a salt as long as the digest (32 bytes for SHA-256).
std::string Sign(EVP_PKEY* k, const EVP_MD* md, std::string_view input, bool pss) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx, &pctx, md, nullptr, k);
  if (pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t n = 0;
  // The first call, with a null buffer, only reports the largest signature size; the second writes
  // the signature. The resize trims to the length actually written, which matters for ECDSA, whose
  // DER signatures vary in length.
  EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(n, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(n);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// DER ECDSA signature to the r || s form tokens carry.
std::string RawEcdsa(const std::string& der, size_t half) {
  // Tokens carry ECDSA as fixed-width r then s, while OpenSSL emits DER integers of varying
  // length. For P-256, half is 32, so each value is left-padded with zeros to 32 bytes, 64 bytes
  // in all.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  std::string out(half * 2, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(half));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data() + half), static_cast<int>(half));
  ECDSA_SIG_free(sig);
  return out;
}

// Builds header.payload.signature, where the signature covers the ASCII text "header.payload". key
// is ignored for HS256 and secret is used only there; an unknown alg leaves the signature empty,
// so the token ends in a dot followed by the encoding of an empty string.
std::string Token(const std::string& alg, const std::string& payload, EVP_PKEY* key, const std::string& secret = "") {
  std::string input = B64(R"({"alg":")" + alg + R"(","typ":"JWT"})") + "." + B64(payload);
  std::string sig;
  if (alg == "HS256") {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &n);
    sig.assign(reinterpret_cast<char*>(mac), n);
  } else if (alg == "RS256") {
    sig = Sign(key, EVP_sha256(), input, false);
  } else if (alg == "PS256") {
    sig = Sign(key, EVP_sha256(), input, true);
  } else if (alg == "ES256") {
    sig = RawEcdsa(Sign(key, EVP_sha256(), input, false), 32);
  } else if (alg == "EdDSA") {
    sig = Sign(key, nullptr, input, false);
  }
  return input + "." + B64(sig);
}

// Renders a JSON string literal so tokens and multi-line PEM text can be pasted into Rego source.
std::string Quote(const std::string& s) { return Value::String(s).ToJSON(); }

// Successful queries come back as rendered values such as "[true]" and failures as "error: " plus
// the message, so every test compares plain strings for both outcomes.
std::string Eval(const std::string& expr) {
  auto o = testing::Run({}, "", "x := " + expr, true);
  return o.ok ? o.values : "error: " + o.error;
}

struct Keys {
  // RSA generation is the slow part; other is a second, unrelated RSA key used only to check that
  // a wrong key is rejected.
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  ~Keys() {
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ec);
    EVP_PKEY_free(ed);
    EVP_PKEY_free(other);
  }
};

// RSA key generation is slow: one set of keys serves every test.
const Keys& SharedKeys() {
  // Built on first use and destroyed at program exit, when ~Keys frees all four keys.
  static const Keys keys;
  return keys;
}

TEST(BuiltinsJWT, SignaturesVerifyOnlyWithTheRightKeyAndAlgorithm) {
  const Keys& k = SharedKeys();
  const std::string payload = R"({"sub":"alice"})";
  struct Case {
    std::string alg, fn;
    EVP_PKEY* key;
  };
  // Each algorithm is checked with the verify built-in named for it and the key type that
  // algorithm needs.
  std::vector<Case> cases = {{"RS256", "io.jwt.verify_rs256", k.rsa},
                             {"PS256", "io.jwt.verify_ps256", k.rsa},
                             {"ES256", "io.jwt.verify_es256", k.ec},
                             {"EdDSA", "io.jwt.verify_eddsa", k.ed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    std::string tok = Token(c.alg, payload, c.key);
    std::string pem = PublicPEM(c.key);
    EXPECT_EQ(Eval(c.fn + "(" + Quote(tok) + ", " + Quote(pem) + ")"), "[true]");
    // A changed payload or another key fails.
    std::string forged = tok.substr(0, tok.find('.') + 1) + B64(R"({"sub":"mallory"})") + tok.substr(tok.rfind('.'));
    // forged keeps the original header and the signature (everything from the last dot) but swaps
    // the payload, so the signature no longer matches the signed text.
    EXPECT_EQ(Eval(c.fn + "(" + Quote(forged) + ", " + Quote(pem) + ")"), "[false]");
    // A valid token checked against an unrelated public key must also give false rather than an
    // error.
    EXPECT_EQ(Eval(c.fn + "(" + Quote(tok) + ", " + Quote(PublicPEM(k.other)) + ")"), "[false]");
  }
  // An RSA signature is no PSS signature and the other way round.
  EXPECT_EQ(Eval("io.jwt.verify_ps256(" + Quote(Token("RS256", payload, k.rsa)) + ", " + Quote(PublicPEM(k.rsa)) + ")"),
            "[false]");
  // HMAC with the secret given to the call.
  std::string hs = Token("HS256", payload, nullptr, "s3cret");
  // For HS256 the second argument is the shared secret itself, not a key encoding.
  EXPECT_EQ(Eval("io.jwt.verify_hs256(" + Quote(hs) + ", \"s3cret\")"), "[true]");
  EXPECT_EQ(Eval("io.jwt.verify_hs256(" + Quote(hs) + ", \"other\")"), "[false]");
  // An HMAC token checked as RSA with the public key as "secret" fails.
  std::string pem = PublicPEM(k.rsa);
  // Key confusion: the HMAC is keyed with the PEM text itself, and verifying it as RS256 with the
  // same PEM must not accept it.
  std::string confused = Token("HS256", payload, nullptr, pem);
  EXPECT_EQ(Eval("io.jwt.verify_rs256(" + Quote(confused) + ", " + Quote(pem) + ")"), "[false]");
  // A key argument that is neither PEM nor a JWK is an error, not a false result.
  EXPECT_THAT(Eval("io.jwt.verify_rs256(" + Quote(Token("RS256", payload, k.rsa)) + ", \"not a key\")"),
              ::testing::HasSubstr("io.jwt.verify_rs256: failed to parse a JWK key (set)"));
}

TEST(BuiltinsJWT, KeysAsJWKSets) {
  const Keys& k = SharedKeys();
  // The JWK set holds an "oct" entry first, so RS256 verification has to pass over a key of the
  // wrong type and use the RSA entry built from n and e.
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(k.rsa, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(k.rsa, OSSL_PKEY_PARAM_RSA_E, &e);
  // BN_bn2bin writes the minimal big-endian unsigned bytes, the form JWK's n and e expect.
  auto bytes = [](BIGNUM* b) {
    std::string s(static_cast<size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
    return s;
  };
  std::string jwks = R"({"keys":[{"kty":"oct","k":"x"},{"kty":"RSA","n":")" + B64(bytes(n)) + R"(","e":")" +
                     B64(bytes(e)) + R"("}]})";
  // EVP_PKEY_get_bn_param allocates the BIGNUMs, so they are freed once encoded.
  BN_free(n);
  BN_free(e);
  std::string tok = Token("RS256", R"({"a":1})", k.rsa);
  EXPECT_EQ(Eval("io.jwt.verify_rs256(" + Quote(tok) + ", " + Quote(jwks) + ")"), "[true]");
}

TEST(BuiltinsJWT, DecodeAndDecodeVerify) {
  const Keys& k = SharedKeys();
  std::string pem = PublicPEM(k.rsa);
  // nbf and exp are in seconds: the token is valid from 100 s to 200 s after the epoch.
  std::string tok = Token("RS256", R"({"iss":"hub","aud":["a","b"],"nbf":100,"exp":200})", k.rsa);
  // decode yields header, payload and signature; the payload comes back with its keys in sorted
  // order.
  EXPECT_EQ(Eval("io.jwt.decode(" + Quote(tok) + ")[1]"), R"([{"aud":["a","b"],"exp":200,"iss":"hub","nbf":100}])");
  EXPECT_EQ(Eval("io.jwt.decode(" + Quote(tok) + ")[0].alg"), "[\"RS256\"]");
  // "abc" has no dots, so decoding fails with an error naming the built-in.
  EXPECT_THAT(Eval("io.jwt.decode(\"abc\")"), ::testing::HasSubstr("io.jwt.decode:"));
  struct Row {
    const char* name;
    std::string constraints;
    bool valid;
  };
  // The constraint time is in nanoseconds: 150000000000 is 150 s, inside the window; 200000000000
  // is exactly exp and still counts as expired; 99000000000 is before nbf. Only rows with a
  // matching audience (and issuer where given) are valid.
  std::vector<Row> rows = {
      {"in its window", R"({"cert": )" + Quote(pem) + R"(, "time": 150000000000, "aud": "a", "iss": "hub"})", true},
      {"expired", R"({"cert": )" + Quote(pem) + R"(, "time": 200000000000, "aud": "a"})", false},
      {"not yet valid", R"({"cert": )" + Quote(pem) + R"(, "time": 99000000000, "aud": "a"})", false},
      {"audience required", R"({"cert": )" + Quote(pem) + R"(, "time": 150000000000})", false},
      {"other audience", R"({"cert": )" + Quote(pem) + R"(, "time": 150000000000, "aud": "c"})", false},
      {"other issuer", R"({"cert": )" + Quote(pem) + R"(, "time": 150000000000, "aud": "a", "iss": "x"})", false},
      {"other algorithm", R"({"cert": )" + Quote(pem) + R"(, "time": 150000000000, "aud": "a", "alg": "RS512"})",
       false},
      {"secret for an RSA token", R"({"secret": )" + Quote(pem) + R"(, "time": 150000000000, "aud": "a"})", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Only the first element of the decode_verify result is compared; it must be true exactly for
    // the valid rows.
    std::string got = Eval("io.jwt.decode_verify(" + Quote(tok) + ", " + r.constraints + ")[0]");
    EXPECT_EQ(got, r.valid ? "[true]" : "[false]");
  }
  // An unrecognised constraint key is an error rather than being ignored.
  EXPECT_THAT(Eval("io.jwt.decode_verify(" + Quote(tok) + R"(, {"cert": "x", "color": "red"}))"),
              ::testing::HasSubstr("unknown token validation constraint: color"));
}

std::string BnB64(EVP_PKEY* k, const char* param, size_t pad = 0) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(k, param, &b);
  // BN_num_bytes drops leading zero bytes, so pad fixes the width; P-256 coordinates and the
  // private scalar must be exactly 32 bytes.
  std::string s(std::max(pad, static_cast<size_t>(BN_num_bytes(b))), '\0');
  BN_bn2binpad(b, reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(s.size()));
  BN_free(b);
  return B64(s);
}

// Tokens signed by the engine verify with the matching public key.
TEST(BuiltinsJWT, EncodeSignRoundTrips) {
  const Keys& k = SharedKeys();
  // A private RSA JWK with only n, e and d; no CRT parameters are supplied.
  std::string rsa = R"({"kty":"RSA","n":")" + BnB64(k.rsa, OSSL_PKEY_PARAM_RSA_N) + R"(","e":")" +
                    BnB64(k.rsa, OSSL_PKEY_PARAM_RSA_E) + R"(","d":")" + BnB64(k.rsa, OSSL_PKEY_PARAM_RSA_D) + R"("})";
  std::string ec = R"({"kty":"EC","crv":"P-256","x":")" + BnB64(k.ec, OSSL_PKEY_PARAM_EC_PUB_X, 32) + R"(","y":")" +
                   BnB64(k.ec, OSSL_PKEY_PARAM_EC_PUB_Y, 32) + R"(","d":")" + BnB64(k.ec, OSSL_PKEY_PARAM_PRIV_KEY, 32) +
                   R"("})";
  // The raw Ed25519 private key is 32 bytes, and the JWK built from it carries only d, with no
  // public x.
  std::string ed_priv(32, '\0');
  size_t len = 32;
  EVP_PKEY_get_raw_private_key(k.ed, reinterpret_cast<unsigned char*>(ed_priv.data()), &len);
  std::string ed = R"({"kty":"OKP","crv":"Ed25519","d":")" + B64(ed_priv) + R"("})";
  struct Row {
    const char* alg;
    std::string jwk;
    std::string verify;
  };
  std::vector<Row> rows = {
      {"RS256", rsa, "io.jwt.verify_rs256(t, " + Quote(PublicPEM(k.rsa)) + ")"},
      {"PS256", rsa, "io.jwt.verify_ps256(t, " + Quote(PublicPEM(k.rsa)) + ")"},
      {"ES256", ec, "io.jwt.verify_es256(t, " + Quote(PublicPEM(k.ec)) + ")"},
      {"EdDSA", ed, "io.jwt.verify_eddsa(t, " + Quote(PublicPEM(k.ed)) + ")"},
      {"HS256", R"({"kty":"oct","k":")" + B64("s3cret") + R"("})", "io.jwt.verify_hs256(t, \"s3cret\")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.alg);
    // encode_sign takes the header and payload as objects and the key as a JWK object; inside the
    // comprehension t is bound once and then both verified and decoded.
    std::string sign = "t := io.jwt.encode_sign({\"alg\": \"" + std::string(r.alg) + "\"}, {\"sub\": \"a\"}, " + r.jwk + ")";
    EXPECT_EQ(Eval("[[ok, p] | " + sign + "; ok := " + r.verify + "; p := io.jwt.decode(t)[1]][0]"),
              R"([[true,{"sub":"a"}]])");
    // encode_sign_raw takes header and payload as JSON text and the key as a JSON string; the
    // escaping yields a Rego string such as "{\"alg\":\"RS256\"}".
    std::string raw = "t := io.jwt.encode_sign_raw(\"{\\\"alg\\\":\\\"" + std::string(r.alg) +
                      "\\\"}\", \"{}\", " + Quote(r.jwk) + ")";
    EXPECT_EQ(Eval("[ok | " + raw + "; ok := " + r.verify + "][0]"), "[true]");
  }
  // An "oct" key does not make "none" acceptable: unknown algorithms are errors.
  EXPECT_THAT(Eval("io.jwt.encode_sign({\"alg\": \"none\"}, {}, {\"kty\": \"oct\", \"k\": \"eA\"})"),
              ::testing::HasSubstr("unknown signature algorithm: none"));
  // A key whose type does not fit the requested algorithm is refused rather than used.
  EXPECT_THAT(Eval("io.jwt.encode_sign({\"alg\": \"RS256\"}, {}, " + ec + ")"),
              ::testing::HasSubstr("does not fit algorithm RS256"));
}

}  // namespace
}  // namespace orvik::rego
