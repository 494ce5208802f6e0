// X.509 and private-key built-ins against a certificate chain made here
// with fresh keys: a root, an intermediate and a server certificate.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/crypto.h"
#include "lib/rego/rego_test_util.h"

namespace orvik::rego {
namespace {

// Copies the contents of a memory BIO into a string and frees the BIO, so callers hand the BIO
// over and must not use it afterwards.
std::string FromBio(BIO* bio) {
  char* p = nullptr;
  // BIO_get_mem_data returns the byte count and points p into the BIO's own buffer; the string is
  // built before BIO_free because that pointer dies with the BIO.
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CertPEM(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  return FromBio(bio);
}

std::string CertDER(X509* x) {
  unsigned char* p = nullptr;
  // With p set to null, i2d_X509 allocates the DER buffer itself and returns its length, so the
  // bytes are copied into the string and the buffer released with OPENSSL_free.
  int n = i2d_X509(x, &p);
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

// With traditional set, an RSA key comes out in the PKCS#1 "RSA PRIVATE KEY" form; otherwise in
// the PKCS#8 "PRIVATE KEY" form. Input uses both to show parse_rsa_private_key gives the same
// result for either.
std::string KeyPEM(EVP_PKEY* k, bool traditional) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  }
  return FromBio(bio);
}

void AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // nodb means no config database is attached, so extension values must be literal and cannot name
  // config sections.
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  // Issuer and subject are both in the context so values such as the subject key identifier "hash"
  // can be computed from the subject's public key; that is why MakeCert sets the public key before
  // adding extensions.
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// Builds and signs a certificate. A null issuer makes it self-signed: the issuer name is its own
// subject and it is signed with its own key. san and eku are optional and skipped when null.
X509* MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
               const char* san, const char* eku) {
  X509* x = X509_new();
  // The version field is zero-based, so 2 is X.509 v3, which the parse test reads back as Version
  // 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from one hour before now to 30 days after (86400 * 30 = 2592000 seconds); the
  // CurrentTime of 2100 used in the verify test lies past notAfter.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("NO"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvik Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x, key);
  X509* signer = issuer ? issuer : x;
  // CA:FALSE with no pathlen is what the parse test reads as IsCA false, BasicConstraintsValid
  // true and MaxPathLen -1.
  AddExt(x, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(x, signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  AddExt(x, signer, NID_subject_key_identifier, "hash");
  // For the leaf, basic constraints, key usage, subject key identifier, SAN and EKU make the five
  // extensions the parse test counts.
  if (san) AddExt(x, signer, NID_subject_alt_name, san);
  if (eku) AddExt(x, signer, NID_ext_key_usage, eku);
  // Signing comes after every field and extension is set, so the signature covers them all.
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

// Keys and certificates shared by all tests, built once by TestChain and kept for the whole
// process; csr holds a PEM certificate request signed with rsa_key.
struct Chain {
  EVP_PKEY *root_key, *inter_key, *leaf_key, *rsa_key;
  X509 *root, *inter, *leaf;
  std::string csr;
};

const Chain& TestChain() {
  // The function-local static is initialized once, so every test and every Input call sees the
  // same keys; RequestsAndKeys relies on this to match the modulus it reads from rsa_key against
  // the parsed request and keys.
  static const Chain c = [] {
    Chain c{};
    c.root_key = EVP_EC_gen("P-256");
    c.inter_key = EVP_EC_gen("P-256");
    c.leaf_key = EVP_EC_gen("P-256");
    // The three certificates use P-256 keys; the RSA key is used only for the request and the
    // rsa_pkcs1 and rsa_pkcs8 inputs.
    c.rsa_key = EVP_RSA_gen(2048);
    c.root = MakeCert("Test Root", c.root_key, nullptr, nullptr, 1, true, nullptr, nullptr);
    c.inter = MakeCert("Test Intermediate", c.inter_key, c.root, c.root_key, 2, true, nullptr, nullptr);
    // The leaf is signed by the intermediate, which is signed by the root; its SAN holds one entry
    // of each kind the parse test reads back.
    c.leaf = MakeCert("server.example.com", c.leaf_key, c.inter, c.inter_key, 1234567890123456789, false,
                      "DNS:server.example.com,IP:127.0.0.1,IP:::1,URI:spiffe://example.com/svc,email:ops@example.com",
                      "serverAuth");
    X509_REQ* req = X509_REQ_new();
    X509_NAME* name = X509_REQ_get_subject_name(req);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("csr.example.com"), -1,
                               -1, 0);
    X509_REQ_set_pubkey(req, c.rsa_key);
    // The SAN travels as a requested-extensions attribute on the request, which the request test
    // reads back as DNSNames.
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:csr.example.com"));
    X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_sign(req, c.rsa_key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_REQ(bio, req);
    c.csr = FromBio(bio);
    X509_REQ_free(req);
    return c;
  }();
  return c;
}

// Produces a JSON string literal with escaping, so PEM text with its newlines can be placed inside
// the input document.
std::string Quote(const std::string& s) { return Value::String(s).ToJSON(); }

// A row with error set must fail with a message containing that text; want is then unused and left
// null.
struct Row {
  const char* query;  // binds x
  const char* want;   // JSON of x, or "undefined"
  const char* error = nullptr;
};

// Runs each row against the same input and compares the JSON array of results: a want of "true"
// must give "[true]", and "undefined" must give "[]", meaning no result.
void RunRows(const std::string& input, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    // Failed ASSERTs return from RunRows and skip the remaining rows, so the trace names the query
    // that stopped the list.
    SCOPED_TRACE(r.query);
    auto o = testing::Run({}, input, r.query, true);
    if (r.error) {
      ASSERT_FALSE(o.ok) << o.values;
      EXPECT_THAT(o.error, ::testing::HasSubstr(r.error));
      continue;
    }
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.values, std::string(r.want) == "undefined" ? "[]" : "[" + std::string(r.want) + "]");
  }
}

// Builds the input document with PEM, base64-of-PEM and base64-of-DER forms of the certificates,
// several chain orderings, and the request and keys.
std::string Input() {
  const Chain& c = TestChain();
  std::string root = CertPEM(c.root), inter = CertPEM(c.inter), leaf = CertPEM(c.leaf);
  // Seconds since the epoch times 1e9 gives nanoseconds: 4102444800 * 1000000000 =
  // 4102444800000000000, within the int64 limit of about 9.22e18.
  std::string far_future = std::to_string(int64_t{4102444800} * 1000000000);  // 2100
  // chain lists root, intermediate, leaf; reversed puts the leaf first; no_inter leaves out the
  // intermediate; der_b64 joins leaf and root DER before encoding, so parsing yields the leaf then
  // the root.
  return "{\"leaf\": " + Quote(leaf) + ", \"leaf_b64\": " + Quote(base::Base64Encode(leaf)) +
         ", \"der_b64\": " + Quote(base::Base64Encode(CertDER(c.leaf) + CertDER(c.root))) +
         ", \"chain\": " + Quote(root + inter + leaf) + ", \"inter_chain\": " + Quote(root + inter) + ", \"no_inter\": " + Quote(root + leaf) +
         ", \"reversed\": " + Quote(leaf + inter + root) + ", \"root\": " + Quote(root) +
         ", \"csr\": " + Quote(c.csr) + ", \"csr_b64\": " + Quote(base::Base64Encode(c.csr)) +
         ", \"leaf_key\": " + Quote(KeyPEM(c.leaf_key, false)) + ", \"other_key\": " + Quote(KeyPEM(c.root_key, false)) +
         ", \"rsa_pkcs1\": " + Quote(KeyPEM(c.rsa_key, true)) + ", \"rsa_pkcs8\": " + Quote(KeyPEM(c.rsa_key, false)) +
         ", \"later\": " + far_future + "}";
}

// Checks parsed fields against what MakeCert wrote, each accepted input encoding, and the errors
// for input that is not a certificate.
TEST(X509Builtins, ParseCertificates) {
  RunRows(Input(), {
      {"x := crypto.x509.parse_certificates(input.leaf)[0].Subject.CommonName", R"("server.example.com")"},
      {"x := crypto.x509.parse_certificates(input.leaf)[0].Issuer.CommonName", R"("Test Intermediate")"},
      {"x := crypto.x509.parse_certificates(input.leaf)[0].Subject.Organization", R"(["Orvik Test"])"},
      {"x := crypto.x509.parse_certificates(input.leaf)[0].Subject.Names[0]", R"({"Type":[2,5,4,6],"Value":"NO"})"},
      {"x := crypto.x509.parse_certificates(input.leaf)[0].SerialNumber", "1234567890123456789"},
      {"x := crypto.x509.parse_certificates(input.leaf)[0].Version", "3"},
      {"x := crypto.x509.parse_certificates(input.leaf)[0].DNSNames", R"(["server.example.com"])"},
      {"x := crypto.x509.parse_certificates(input.leaf)[0].IPAddresses", R"(["127.0.0.1","::1"])"},
      {"x := crypto.x509.parse_certificates(input.leaf)[0].EmailAddresses", R"(["ops@example.com"])"},
      {"u := crypto.x509.parse_certificates(input.leaf)[0].URIs[0]; x := [u.Scheme, u.Host, u.Path]",
       R"(["spiffe","example.com","/svc"])"},
      {"x := crypto.x509.parse_certificates(input.leaf)[0].ExtKeyUsage", "[1]"},
      {"x := crypto.x509.parse_certificates(input.leaf)[0].KeyUsage", "1"},
      {"c := crypto.x509.parse_certificates(input.leaf)[0]; x := [c.IsCA, c.BasicConstraintsValid, c.MaxPathLen]",
       "[false,true,-1]"},
      {"c := crypto.x509.parse_certificates(input.root)[0]; x := [c.IsCA, c.KeyUsage]", "[true,96]"},
      {"c := crypto.x509.parse_certificates(input.leaf)[0]; x := [c.PublicKeyAlgorithm, c.SignatureAlgorithm]",
       "[3,10]"},
      {"x := regex.match(`^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$`, "
       "crypto.x509.parse_certificates(input.leaf)[0].NotAfter)",
       "true"},
      {"x := count(crypto.x509.parse_certificates(input.leaf)[0].Extensions)", "5"},
      // The same certificate as base64 of PEM; concatenated DER as base64.
      {"x := crypto.x509.parse_certificates(input.leaf_b64)[0].Subject.CommonName", R"("server.example.com")"},
      {"x := [c.Subject.CommonName | c := crypto.x509.parse_certificates(input.der_b64)[_]]",
       R"(["server.example.com","Test Root"])"},
      {"x := crypto.x509.parse_certificates(input.leaf)[0].Raw == "
       "base64.encode(base64.decode(crypto.x509.parse_certificates(input.der_b64)[0].Raw))",
       "true"},
      {"x := crypto.x509.parse_certificates(input.leaf_key)", nullptr, "expected CERTIFICATE"},
      {"x := crypto.x509.parse_certificates(\"bm90IGEgY2VydA==\")", nullptr, "x509: malformed certificate"},
      {"x := crypto.x509.parse_certificates(\"%%%\")", nullptr, "neither PEM nor base64"},
      {"x := crypto.x509.parse_certificates(1)", nullptr,
       "crypto.x509.parse_certificates: operand 1 must be string but got number"},
  });
}

// Verification failures such as a missing intermediate, leaf-first order, wrong host, a time past
// notAfter or a wrong usage give [false,[]] rather than an error; only bad options or operand
// types raise errors.
TEST(X509Builtins, VerifyChain) {
  RunRows(Input(), {
      {"r := crypto.x509.parse_and_verify_certificates(input.chain); x := [r[0], [c.Subject.CommonName | c := r[1][_]]]",
       R"([true,["server.example.com","Test Intermediate","Test Root"]])"},
      {"x := crypto.x509.parse_and_verify_certificates(input.no_inter)", "[false,[]]"},
      {"x := crypto.x509.parse_and_verify_certificates(input.reversed)", "[false,[]]"},
      {"x := crypto.x509.parse_and_verify_certificates(input.root)", "[false,[]]"},
      {"x := crypto.x509.parse_and_verify_certificates(\"junk\")", "[false,[]]"},
      {"x := crypto.x509.parse_and_verify_certificates_with_options(input.chain, "
       "{\"DNSName\": \"server.example.com\"})[0]",
       "true"},
      {"x := crypto.x509.parse_and_verify_certificates_with_options(input.chain, {\"DNSName\": \"other.example.com\"})",
       "[false,[]]"},
      {"x := crypto.x509.parse_and_verify_certificates_with_options(input.chain, {\"DNSName\": \"127.0.0.1\"})[0]",
       "true"},
      {"x := crypto.x509.parse_and_verify_certificates_with_options(input.chain, {\"DNSName\": \"127.0.0.2\"})",
       "[false,[]]"},
      // The common name is no host name.
      {"x := crypto.x509.parse_and_verify_certificates_with_options(input.inter_chain, {\"DNSName\": \"Test Intermediate\"})",
       "[false,[]]"},
      {"x := crypto.x509.parse_and_verify_certificates_with_options(input.chain, {\"CurrentTime\": input.later})",
       "[false,[]]"},
      {"x := crypto.x509.parse_and_verify_certificates_with_options(input.chain, "
       "{\"KeyUsages\": [\"KeyUsageServerAuth\"]})[0]",
       "true"},
      {"x := crypto.x509.parse_and_verify_certificates_with_options(input.chain, "
       "{\"KeyUsages\": [\"KeyUsageClientAuth\"]})",
       "[false,[]]"},
      {"x := crypto.x509.parse_and_verify_certificates_with_options(input.chain, "
       "{\"KeyUsages\": [\"KeyUsageAny\"]})[0]",
       "true"},
      {"x := crypto.x509.parse_and_verify_certificates_with_options(input.chain, {\"KeyUsages\": [\"Nope\"]})", nullptr,
       "invalid key usage"},
      {"x := crypto.x509.parse_and_verify_certificates_with_options(input.chain, {\"Bogus\": 1})", nullptr,
       "invalid option Bogus"},
      {"x := crypto.x509.parse_and_verify_certificates_with_options(input.chain, [])", nullptr,
       "operand 2 must be object but got array"},
  });
}

// Reads the RSA modulus n from rsa_key so rows can compare it both as base64url of its big-endian
// bytes and as a decimal number for PublicKey.N.
TEST(X509Builtins, RequestsAndKeys) {
  const Chain& c = TestChain();
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(c.rsa_key, "n", &n);
  // BN_num_bytes gives the minimal big-endian length, 256 bytes for a 2048-bit modulus, which is
  // exactly what BN_bn2bin writes.
  std::string nbytes(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(nbytes.data()));
  // BN_bn2dec allocates its result, so it is copied into modulus_dec before OPENSSL_free.
  char* ndec = BN_bn2dec(n);
  std::string modulus_b64url = Quote(base::Base64URLEncode(nbytes)), modulus_dec = ndec;
  OPENSSL_free(ndec);
  BN_free(n);
  // The c_str pointers in the rows stay valid through RunRows: modulus_dec lives to the end of the
  // test, and the concatenated temporary lives to the end of this full expression.
  RunRows(Input(), {
      {"x := crypto.x509.parse_certificate_request(input.csr).Subject.CommonName", R"("csr.example.com")"},
      {"x := crypto.x509.parse_certificate_request(input.csr_b64).DNSNames", R"(["csr.example.com"])"},
      {"r := crypto.x509.parse_certificate_request(input.csr); x := [r.PublicKeyAlgorithm, r.SignatureAlgorithm]",
       "[1,4]"},
      {"x := crypto.x509.parse_certificate_request(input.csr).PublicKey.N", modulus_dec.c_str()},
      {"x := crypto.x509.parse_certificate_request(input.leaf)", nullptr, "block type is 'CERTIFICATE'"},
      {"k := crypto.x509.parse_keypair(input.leaf, input.leaf_key); x := [count(k.Certificate), k.Leaf.Subject.CommonName]",
       R"([1,"server.example.com"])"},
      {"x := crypto.x509.parse_keypair(input.leaf, input.other_key)", nullptr,
       "tls: private key does not match public key"},
      {"x := crypto.x509.parse_keypair(input.leaf, input.leaf)", nullptr, "PRIVATE KEY"},
      {"k := crypto.x509.parse_rsa_private_key(input.rsa_pkcs1); x := [k.kty, k.e, k.n]",
       (R"(["RSA","AQAB",)" + modulus_b64url + "]").c_str()},
      {"x := crypto.x509.parse_rsa_private_key(input.rsa_pkcs8) == crypto.x509.parse_rsa_private_key(input.rsa_pkcs1)",
       "true"},
      {"x := object.keys(crypto.x509.parse_rsa_private_key(input.rsa_pkcs8))",
       R"(["d","dp","dq","e","kty","n","p","q","qi"])"},
      {"x := crypto.x509.parse_rsa_private_key(input.leaf_key)", nullptr, "not an RSA private key"},
      {"x := crypto.x509.parse_rsa_private_key(\"\")", nullptr, "failed to parse PEM block"},
      {"ks := crypto.parse_private_keys(concat(\"\", [input.rsa_pkcs1, input.leaf_key])); "
       "x := [count(ks), ks[0].E, ks[0].N == crypto.x509.parse_certificate_request(input.csr).PublicKey.N, "
       "is_number(ks[1].D), count(ks[0].Primes)]",
       "[2,65537,true,true,2]"},
      {"x := count(crypto.parse_private_keys(base64.encode(input.rsa_pkcs8)))", "1"},
      {"x := crypto.parse_private_keys(\"\")", "null"},
      {"x := crypto.parse_private_keys(input.leaf)", nullptr, "type 'CERTIFICATE'"},
  });
}

}  // namespace
}  // namespace orvik::rego
