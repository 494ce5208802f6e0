// X.509 certificates, certificate requests and private keys on OpenSSL.
//
// Parsed objects are written in the shape policies written for the reference
// engine expect: the field names of Go's crypto/x509 structures, byte strings
// as standard base64, big integers as exact numbers, absent lists as null.
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/base/crypto.h"
#include "lib/rego/internal/builtin_util.h"

namespace orvik::rego::internal {

namespace {

// Adapts an OpenSSL free function to the deleter interface of unique_ptr, so X509Ptr, ReqPtr,
// PkeyPtr and BnPtr release their object with the matching *_free call when they leave scope,
// including when a ThrowBuiltin call unwinds the stack.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

using Members = std::vector<std::pair<Value, Value>>;

// Appends one string-keyed member to an object under construction; each builder below calls it
// once per output field.
void Put(Members& m, const char* k, Value v) { m.emplace_back(Value::String(k), std::move(v)); }
Value Str(std::string s) { return Value::String(std::move(s)); }
// Byte strings such as DER, signatures and key identifiers are written as standard base64, as the
// header describes.
Value B64(std::string_view bytes) { return Value::String(base::Base64Encode(bytes)); }
// An empty list becomes null rather than [], so a certificate without, for example, DNS names
// yields DNSNames: null.
Value StrList(const std::vector<std::string>& xs) {
  if (xs.empty()) return Value::Null();
  std::vector<Value> v;
  for (const auto& s : xs) v.push_back(Value::String(s));
  return Value::Array(std::move(v));
}

// Goes through decimal text so integers of any size stay exact; an exponent of 65537 becomes the
// number 65537. A null BIGNUM, or text NumberFromText rejects, yields null.
Value BigNum(const BIGNUM* bn) {
  if (!bn) return Value::Null();
  char* dec = BN_bn2dec(bn);
  auto v = Value::NumberFromText(dec);
  // BN_bn2dec allocates the text, so it is released once the number has been built from it.
  OPENSSL_free(dec);
  return v ? *v : Value::Null();
}

// ---- PEM and the operand encodings ----

struct Block {
  // PEM label taken from between "-----BEGIN " and the next dashes, for example CERTIFICATE or RSA
  // PRIVATE KEY; PemBlocks also builds the matching END marker from it.
  std::string type;
  // Bytes decoded from the block's base64 body, with header lines and whitespace already removed.
  std::string der;
};

// Splits PEM text into its blocks. Header lines ("Proc-Type: ...") are
// skipped; a block whose body is not base64 is an error.
std::vector<Block> PemBlocks(std::string_view fn, std::string_view text) {
  std::vector<Block> out;
  size_t pos = 0;
  // 11 is the length of "-----BEGIN ", so pos + 11 is where the label starts. "-----BEGIN
  // CERTIFICATE-----" gives type CERTIFICATE and end marker "-----END CERTIFICATE-----".
  while ((pos = text.find("-----BEGIN ", pos)) != std::string_view::npos) {
    size_t type_end = text.find("-----", pos + 11);
    // A BEGIN line without closing dashes ends the scan quietly, and any blocks already read are
    // still returned.
    if (type_end == std::string_view::npos) break;
    std::string type(text.substr(pos + 11, type_end - pos - 11));
    std::string end_marker = "-----END " + type + "-----";
    size_t body = type_end + 5;
    size_t end = text.find(end_marker, body);
    if (end == std::string_view::npos) ThrowBuiltin(fn, fmt::format("PEM block {} has no end line", type));
    std::string b64;
    std::string_view rest = text.substr(body, end - body);
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Lines holding a colon are treated as headers such as Proc-Type and skipped; base64 never
      // contains ':' so no body data is lost.
      if (line.find(':') != std::string_view::npos) continue;
      for (char c : line) {
        // Spaces, tabs and carriage returns are dropped, so CRLF files and indented bodies decode
        // the same as plain ones.
        if (c != ' ' && c != '\t' && c != '\r') b64.push_back(c);
      }
    }
    auto der = base::Base64Decode(b64);
    if (!der) ThrowBuiltin(fn, fmt::format("PEM block {} is not valid base64", type));
    out.push_back({std::move(type), std::move(*der)});
    // The scan resumes after the END marker, so text between blocks is ignored, and input with no
    // BEGIN marker yields an empty vector.
    pos = end + end_marker.size();
  }
  return out;
}

// Leading whitespace is allowed; only the BEGIN prefix is checked here, and PemBlocks finds any
// malformed structure later.
bool IsPem(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  return s.substr(i).starts_with("-----BEGIN");
}

// The operand is PEM text, or base64 of PEM text or of DER. Returns the PEM
// text, or the DER bytes with pem=false.
struct Decoded {
  // True when data holds PEM text, false when it holds raw DER bytes.
  bool pem = false;
  std::string data;
};
Decoded DecodeOperand(std::string_view fn, const std::string& s) {
  if (IsPem(s)) return {true, s};
  // Whitespace is removed before decoding so line-wrapped base64 is accepted.
  std::string compact;
  for (char c : s) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.push_back(c);
  }
  auto raw = base::Base64Decode(compact);
  if (!raw) ThrowBuiltin(fn, fmt::format("input is neither PEM nor base64: {}", raw.error().message()));
  // Base64 that wraps PEM text is unwrapped one level; any other decoded bytes are taken as DER
  // and left to the parser that follows to validate.
  if (IsPem(*raw)) return {true, *raw};
  return {false, *raw};
}

// ---- a minimal DER walker, for the exact bytes of certificate parts ----

struct Tlv {
  // Only the first byte is read as the tag, for example 0x30 for SEQUENCE or 0xa0 for context tag
  // [0].
  unsigned char tag = 0;
  // whole spans header and content, content only the value; both are views into the caller's
  // buffer and stay valid only while it lives.
  std::string_view whole, content;
};

// Reads one element from the front of in and advances past it; on any false return in is left
// unchanged.
bool ReadTlv(std::string_view& in, Tlv& t) {
  if (in.size() < 2) return false;
  auto u = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  t.tag = u(0);
  size_t len = u(1), hdr = 2;
  // Long form: the low seven bits count the length bytes, and one to four are accepted. Bytes 82
  // 01 2c give n = 2, len = 300, hdr = 4. A bare 0x80 gives n = 0 and is rejected.
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | u(2 + i);
    hdr += n;
  }
  // in.size() is at least hdr here, so the subtraction cannot wrap; content longer than the
  // remaining input fails.
  if (in.size() - hdr < len) return false;
  t.whole = in.substr(0, hdr + len);
  t.content = in.substr(hdr, len);
  in.remove_prefix(hdr + len);
  return true;
}

// Children of a SEQUENCE's content.
std::vector<Tlv> Children(std::string_view content) {
  // Stops at the first element ReadTlv rejects and returns those read so far, without reporting an
  // error.
  std::vector<Tlv> out;
  Tlv t;
  while (!content.empty() && ReadTlv(content, t)) out.push_back(t);
  return out;
}

// Re-encodes a parsed certificate and returns an empty string if encoding fails; used where the
// original bytes are not at hand, such as a verified chain.
std::string Der(const X509* x) {
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

// ---- field encoders ----

std::string AsnText(const ASN1_STRING* s) {
  // Converts any ASN.1 string type to UTF-8; on failure the entry shows as an empty string.
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return r;
}

// The final argument 1 forces dotted numeric form rather than a short name. OBJ_obj2txt returns
// the full length even when it truncates, so the min keeps the copy inside buf.
std::string OidText(const ASN1_OBJECT* o) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
  return n > 0 ? std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)) : std::string();
}

// Splits dotted text into integer arcs, so "1.2.840" becomes [1, 2, 840]; empty text yields an
// empty array.
Value OidArray(const ASN1_OBJECT* o) {
  std::vector<Value> parts;
  std::string t = OidText(o);
  size_t start = 0;
  while (start <= t.size() && !t.empty()) {
    size_t dot = t.find('.', start);
    // When no dot follows, dot is npos and substr clamps to the end, taking the last arc.
    parts.push_back(Value::Int(std::stoll(t.substr(start, dot - start))));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return Value::Array(std::move(parts));
}

// One pass fills both the per-attribute lists and Names, which records every entry in order,
// including attribute types that have no field of their own.
Value NameValue(const X509_NAME* name) {
  std::vector<std::string> country, org, ou, locality, province, street, postal;
  std::string serial, cn;
  std::vector<Value> names;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    std::string text = AsnText(X509_NAME_ENTRY_get_data(e));
    switch (OBJ_obj2nid(obj)) {
      case NID_countryName: country.push_back(text); break;
      case NID_organizationName: org.push_back(text); break;
      case NID_organizationalUnitName: ou.push_back(text); break;
      case NID_localityName: locality.push_back(text); break;
      case NID_stateOrProvinceName: province.push_back(text); break;
      case NID_streetAddress: street.push_back(text); break;
      case NID_postalCode: postal.push_back(text); break;
      // SerialNumber and CommonName are single strings, so a repeated attribute keeps its last
      // value; the list attributes keep every value in order.
      case NID_serialNumber: serial = text; break;
      case NID_commonName: cn = text; break;
      default: break;
    }
    Members m;
    Put(m, "Type", OidArray(obj));
    Put(m, "Value", Str(text));
    names.push_back(Value::Object(std::move(m)));
  }
  Members m;
  Put(m, "Country", StrList(country));
  Put(m, "Organization", StrList(org));
  Put(m, "OrganizationalUnit", StrList(ou));
  Put(m, "Locality", StrList(locality));
  Put(m, "Province", StrList(province));
  Put(m, "StreetAddress", StrList(street));
  Put(m, "PostalCode", StrList(postal));
  Put(m, "SerialNumber", Str(serial));
  Put(m, "CommonName", Str(cn));
  // A name with no entries gives Names: null rather than an empty array.
  Put(m, "Names", names.empty() ? Value::Null() : Value::Array(std::move(names)));
  Put(m, "ExtraNames", Value::Null());
  return Value::Object(std::move(m));
}

// ASN1_TIME_to_tm yields UTC fields for both UTCTime and GeneralizedTime, written with second
// precision and a trailing Z; a null or unparsable time gives null.
Value TimeValue(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Value::Null();
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return Str(buf);
}

// Returns nullopt when the key lacks the parameter, such as D on a public key. BN_clear_free
// zeroes the value before freeing because it may be private.
std::optional<Value> BnParam(const EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) return std::nullopt;
  Value v = BigNum(bn);
  BN_clear_free(bn);
  return v;
}

// Go's PublicKeyAlgorithm numbering.
int PublicKeyAlgorithm(const EVP_PKEY* k) {
  // RSA-PSS keys count as RSA (1); DSA is 2, EC 3, Ed25519 4, and any other type 0.
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: case EVP_PKEY_RSA_PSS: return 1;
    case EVP_PKEY_DSA: return 2;
    case EVP_PKEY_EC: return 3;
    case EVP_PKEY_ED25519: return 4;
    default: return 0;
  }
}

// RSA is written as N and E, EC as X and Y with Curve as an empty object, and Ed25519 as base64 of
// the raw public key; other types, DSA included, give null.
Value PublicKeyValue(const EVP_PKEY* k) {
  Members m;
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      Put(m, "N", BnParam(k, OSSL_PKEY_PARAM_RSA_N).value_or(Value::Null()));
      Put(m, "E", BnParam(k, OSSL_PKEY_PARAM_RSA_E).value_or(Value::Null()));
      return Value::Object(std::move(m));
    case EVP_PKEY_EC:
      Put(m, "Curve", Value::EmptyObject());
      Put(m, "X", BnParam(k, OSSL_PKEY_PARAM_EC_PUB_X).value_or(Value::Null()));
      Put(m, "Y", BnParam(k, OSSL_PKEY_PARAM_EC_PUB_Y).value_or(Value::Null()));
      return Value::Object(std::move(m));
    case EVP_PKEY_ED25519: {
      unsigned char raw[32];
      size_t n = sizeof raw;
      // n goes in as the buffer size and comes back as the number of bytes written.
      if (EVP_PKEY_get_raw_public_key(k, raw, &n) != 1) return Value::Null();
      return B64(std::string_view(reinterpret_cast<char*>(raw), n));
    }
    default:
      return Value::Null();
  }
}

// Go's SignatureAlgorithm numbering.
int SignatureAlgorithm(int sig_nid, int md_nid) {
  // Each signature NID maps to one number, except RSA-PSS, whose number also depends on the
  // digest.
  switch (sig_nid) {
    case NID_md2WithRSAEncryption: return 1;
    case NID_md5WithRSAEncryption: return 2;
    case NID_sha1WithRSAEncryption: return 3;
    case NID_sha256WithRSAEncryption: return 4;
    case NID_sha384WithRSAEncryption: return 5;
    case NID_sha512WithRSAEncryption: return 6;
    case NID_dsaWithSHA1: return 7;
    case NID_dsa_with_SHA256: return 8;
    case NID_ecdsa_with_SHA1: return 9;
    case NID_ecdsa_with_SHA256: return 10;
    case NID_ecdsa_with_SHA384: return 11;
    case NID_ecdsa_with_SHA512: return 12;
    case NID_rsassaPss:
      // PSS with SHA-384 gives 14; a PSS digest other than SHA-256, -384 or -512 gives 0.
      return md_nid == NID_sha256 ? 13 : md_nid == NID_sha384 ? 14 : md_nid == NID_sha512 ? 15 : 0;
    case NID_ED25519: return 16;
    default: return 0;
  }
}

// Go's ExtKeyUsage numbering; -1 for usages it does not name.
int ExtKeyUsageNumber(int nid, const std::string& oid) {
  // These numbers must agree with the kUsages table in ParseAndVerifyWithOptions, because
  // UsagesAllowed compares the two directly.
  switch (nid) {
    case NID_anyExtendedKeyUsage: return 0;
    case NID_server_auth: return 1;
    case NID_client_auth: return 2;
    case NID_code_sign: return 3;
    case NID_email_protect: return 4;
    case NID_ipsecEndSystem: return 5;
    case NID_ipsecTunnel: return 6;
    case NID_ipsecUser: return 7;
    case NID_time_stamp: return 8;
    case NID_OCSP_sign: return 9;
    case NID_ms_sgc: return 10;
    case NID_ns_sgc: return 11;
    case NID_ms_code_com: return 12;
    // One usage has no OpenSSL NID, so it is recognised by its dotted OID text and given 13.
    default: return oid == "1.3.6.1.4.1.311.61.1.1" ? 13 : -1;
  }
}

struct Sans {
  // Host names, email addresses and URIs, copied as UTF-8 text.
  std::vector<std::string> dns, email, uri;
  // Addresses already rendered as text by IpText.
  std::vector<std::string> ip;
};

// Four octets give a dotted quad and sixteen give IPv6 text; any other length gives an empty
// string.
std::string IpText(const ASN1_OCTET_STRING* s) {
  const unsigned char* d = ASN1_STRING_get0_data(s);
  int n = ASN1_STRING_length(s);
  if (n == 4) return fmt::format("{}.{}.{}.{}", d[0], d[1], d[2], d[3]);
  if (n != 16) return {};
  // Go writes IPv4-mapped addresses in dotted form and compresses the
  // longest run of zero groups.
  bool mapped = true;
  // Ten zero bytes followed by ff ff form an IPv4-mapped address, which is printed as a bare
  // dotted quad.
  for (int i = 0; i < 10; ++i) mapped = mapped && d[i] == 0;
  if (mapped && d[10] == 0xff && d[11] == 0xff) return fmt::format("{}.{}.{}.{}", d[12], d[13], d[14], d[15]);
  int groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (d[2 * i] << 8) | d[2 * i + 1];
  // best stays -1 when no run of two or more zero groups exists, so a lone zero group prints as
  // "0". The strict > keeps the earliest of equal runs: groups 2001 db8 0 0 1 0 0 1 print as
  // "2001:db8::1:0:0:1".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Jumps to the last group of the run, and the loop's ++i moves past it. Because out then
      // ends in ':', no extra separator is added, and all zeros print as "::".
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    // Groups print in lowercase hex without leading zeros.
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

// Only DNS, email, URI and IP entries are kept; other name kinds are ignored. Entries are
// appended, so several calls can fill one Sans.
void CollectNames(GENERAL_NAMES* gens, Sans& s) {
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    switch (g->type) {
      case GEN_DNS: s.dns.push_back(AsnText(g->d.dNSName)); break;
      case GEN_EMAIL: s.email.push_back(AsnText(g->d.rfc822Name)); break;
      case GEN_URI: s.uri.push_back(AsnText(g->d.uniformResourceIdentifier)); break;
      case GEN_IPADD: s.ip.push_back(IpText(g->d.iPAddress)); break;
      default: break;
    }
  }
}

// A URI as Go's url.URL fields.
Value UrlValue(const std::string& u) {
  std::string scheme, opaque, host, path, query, fragment, user;
  bool force_query = false;
  std::string_view rest = u;
  // A colon ends the scheme only if no '/', '?' or '#' comes before it; find_first_of returns npos
  // when none occur, and npos exceeds any c.
  if (size_t c = rest.find(':'); c != std::string_view::npos && rest.find_first_of("/?#") > c) {
    scheme = std::string(rest.substr(0, c));
    rest.remove_prefix(c + 1);
  }
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = std::string(rest.substr(q + 1));
    // "a?" with an empty query sets ForceQuery, which tells it apart from "a".
    force_query = query.empty();
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // rfind keeps any earlier '@' with the user part.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      user = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    host = std::string(authority);
    path = std::string(rest);
  } else if (!scheme.empty() && !rest.starts_with("/")) {
    opaque = std::string(rest);
  } else {
    path = std::string(rest);
  }
  Members m;
  Put(m, "Scheme", Str(scheme));
  Put(m, "Opaque", Str(opaque));
  // User info appears only as an empty object when present; its text is not written out.
  if (user.empty()) {
    Put(m, "User", Value::Null());
  } else {
    Put(m, "User", Value::EmptyObject());
  }
  Put(m, "Host", Str(host));
  Put(m, "Path", Str(path));
  Put(m, "RawPath", Str(""));
  Put(m, "OmitHost", Value::Bool(false));
  Put(m, "ForceQuery", Value::Bool(force_query));
  Put(m, "RawQuery", Str(query));
  Put(m, "Fragment", Str(fragment));
  Put(m, "RawFragment", Str(""));
  return Value::Object(std::move(m));
}

// Used by both certificate and request output; each name kind with no entries becomes null.
void PutSans(Members& m, const Sans& s) {
  Put(m, "DNSNames", StrList(s.dns));
  Put(m, "EmailAddresses", StrList(s.email));
  Put(m, "IPAddresses", StrList(s.ip));
  if (s.uri.empty()) {
    Put(m, "URIs", Value::Null());
  } else {
    std::vector<Value> us;
    for (const auto& u : s.uri) us.push_back(UrlValue(u));
    Put(m, "URIs", Value::Array(std::move(us)));
  }
}

Value ExtensionsValue(const STACK_OF(X509_EXTENSION) * exts) {
  // An empty stack, or a null one (which reports a negative count), gives null. Each Value holds
  // the extension's inner octets, not the whole extension.
  if (sk_X509_EXTENSION_num(exts) <= 0) return Value::Null();
  std::vector<Value> out;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(e);
    Members m;
    Put(m, "Id", OidArray(X509_EXTENSION_get_object(e)));
    Put(m, "Critical", Value::Bool(X509_EXTENSION_get_critical(e) > 0));
    Put(m, "Value", B64(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                         static_cast<size_t>(ASN1_STRING_length(data)))));
    out.push_back(Value::Object(std::move(m)));
  }
  return Value::Array(std::move(out));
}

// A null string gives an empty view; otherwise the view points into s and is valid only while s
// lives.
std::string_view Bytes(const ASN1_STRING* s) {
  if (!s) return {};
  return std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                          static_cast<size_t>(ASN1_STRING_length(s)));
}

// Go's KeyUsage bits, from the extension's bit string.
int64_t KeyUsageBits(X509* x) {
  // X509_get_key_usage returns UINT32_MAX when the extension is absent, which becomes 0. The table
  // moves OpenSSL's KU_ flags to Go bit positions, so digitalSignature plus keyCertSign gives 1<<0
  // | 1<<5 = 33.
  uint32_t ku = X509_get_key_usage(x);
  if (ku == UINT32_MAX) return 0;
  static const std::pair<uint32_t, int> kMap[] = {
      {KU_DIGITAL_SIGNATURE, 0}, {KU_NON_REPUDIATION, 1}, {KU_KEY_ENCIPHERMENT, 2},
      {KU_DATA_ENCIPHERMENT, 3}, {KU_KEY_AGREEMENT, 4},   {KU_KEY_CERT_SIGN, 5},
      {KU_CRL_SIGN, 6},          {KU_ENCIPHER_ONLY, 7},   {KU_DECIPHER_ONLY, 8}};
  int64_t out = 0;
  for (auto [bit, go] : kMap) {
    if (ku & bit) out |= int64_t{1} << go;
  }
  return out;
}

Value CertValue(X509* x, const std::string& der) {
  // The Raw* fields are cut from der with the DER walker, and everything else is read from the
  // parsed x, so der must be the encoding of x.
  Members m;
  std::string_view rest = der;
  Tlv cert, tbs;
  std::vector<Tlv> tbs_parts;
  if (ReadTlv(rest, cert)) {
    std::string_view inner = cert.content;
    if (ReadTlv(inner, tbs)) tbs_parts = Children(tbs.content);
  }
  // The TBSCertificate holds an optional [0] version (tag 0xa0), then serial, signature algorithm,
  // issuer, validity, subject and key info. off skips the version, so part(2) is the issuer either
  // way; in a v3 certificate that is tbs_parts[3]. Missing parts give "".
  size_t off = !tbs_parts.empty() && tbs_parts[0].tag == 0xa0 ? 1 : 0;
  auto part = [&](size_t i) { return i + off < tbs_parts.size() ? tbs_parts[i + off].whole : std::string_view(); };
  Put(m, "Raw", B64(der));
  Put(m, "RawTBSCertificate", B64(tbs.whole));
  Put(m, "RawIssuer", B64(part(2)));
  Put(m, "RawSubject", B64(part(4)));
  Put(m, "RawSubjectPublicKeyInfo", B64(part(5)));

  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, x);
  Put(m, "Signature", B64(Bytes(sig)));
  int md_nid = 0, pk_nid = 0;
  // The digest NID is needed because SignatureAlgorithm picks the PSS variant by digest.
  X509_get_signature_info(x, &md_nid, &pk_nid, nullptr, nullptr);
  Put(m, "SignatureAlgorithm", Value::Int(SignatureAlgorithm(X509_get_signature_nid(x), md_nid)));
  const EVP_PKEY* pub = X509_get0_pubkey(x);
  Put(m, "PublicKeyAlgorithm", Value::Int(pub ? PublicKeyAlgorithm(pub) : 0));
  Put(m, "PublicKey", pub ? PublicKeyValue(pub) : Value::Null());
  // X509_get_version is zero-based, so the stored 2 of a v3 certificate is written as 3.
  Put(m, "Version", Value::Int(X509_get_version(x) + 1));
  BnPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
  Put(m, "SerialNumber", BigNum(serial.get()));
  Put(m, "Issuer", NameValue(X509_get_issuer_name(x)));
  Put(m, "Subject", NameValue(X509_get_subject_name(x)));
  Put(m, "NotBefore", TimeValue(X509_get0_notBefore(x)));
  Put(m, "NotAfter", TimeValue(X509_get0_notAfter(x)));
  Put(m, "KeyUsage", Value::Int(KeyUsageBits(x)));
  Put(m, "Extensions", ExtensionsValue(X509_get0_extensions(x)));
  Put(m, "ExtraExtensions", Value::Null());
  Put(m, "UnhandledCriticalExtensions", Value::Null());

  std::vector<Value> eku, unknown_eku;
  // The decoded extension belongs to this code and is freed after the loop.
  if (auto* ekus = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr))) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(ekus); ++i) {
      const ASN1_OBJECT* o = sk_ASN1_OBJECT_value(ekus, i);
      int n = ExtKeyUsageNumber(OBJ_obj2nid(o), OidText(o));
      // Usages with a number go to ExtKeyUsage; all others go to UnknownExtKeyUsage as OID arrays.
      if (n >= 0) {
        eku.push_back(Value::Int(n));
      } else {
        unknown_eku.push_back(OidArray(o));
      }
    }
    EXTENDED_KEY_USAGE_free(ekus);
  }
  Put(m, "ExtKeyUsage", eku.empty() ? Value::Null() : Value::Array(std::move(eku)));
  Put(m, "UnknownExtKeyUsage", unknown_eku.empty() ? Value::Null() : Value::Array(std::move(unknown_eku)));

  bool bc_valid = false, is_ca = false;
  int64_t max_path = 0;
  if (auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr))) {
    bc_valid = true;
    is_ca = bc->ca != 0;
    // MaxPathLen is -1 when the extension omits pathLen and 0 when the extension is absent, so
    // MaxPathLenZero is true only for an explicit zero.
    max_path = bc->pathlen ? ASN1_INTEGER_get(bc->pathlen) : -1;
    BASIC_CONSTRAINTS_free(bc);
  }
  Put(m, "BasicConstraintsValid", Value::Bool(bc_valid));
  Put(m, "IsCA", Value::Bool(is_ca));
  Put(m, "MaxPathLen", Value::Int(max_path));
  Put(m, "MaxPathLenZero", Value::Bool(bc_valid && max_path == 0));
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(x);
  const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(x);
  Put(m, "SubjectKeyId", skid ? B64(Bytes(skid)) : Value::Null());
  Put(m, "AuthorityKeyId", akid ? B64(Bytes(akid)) : Value::Null());

  std::vector<std::string> ocsp, issuers;
  if (auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(x, NID_info_access, nullptr, nullptr))) {
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
      const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
      // Only URI locations count, and methods other than OCSP and CA issuers are dropped.
      if (ad->location->type != GEN_URI) continue;
      std::string uri = AsnText(ad->location->d.uniformResourceIdentifier);
      int nid = OBJ_obj2nid(ad->method);
      if (nid == NID_ad_OCSP) ocsp.push_back(uri);
      if (nid == NID_ad_ca_issuers) issuers.push_back(uri);
    }
    AUTHORITY_INFO_ACCESS_free(aia);
  }
  Put(m, "OCSPServer", StrList(ocsp));
  Put(m, "IssuingCertificateURL", StrList(issuers));

  Sans sans;
  if (auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr))) {
    CollectNames(gens, sans);
    GENERAL_NAMES_free(gens);
  }
  PutSans(m, sans);

  // Name constraints.
  std::vector<std::string> dns_ok, dns_no, ip_ok, ip_no, mail_ok, mail_no, uri_ok, uri_no;
  bool nc_critical = false;
  // Criticality is read from the raw extension, because the decoded NAME_CONSTRAINTS does not
  // carry it.
  int nc_pos = X509_get_ext_by_NID(x, NID_name_constraints, -1);
  if (nc_pos >= 0) nc_critical = X509_EXTENSION_get_critical(X509_get_ext(x, nc_pos)) > 0;
  if (auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_name_constraints, nullptr, nullptr))) {
    auto walk = [](STACK_OF(GENERAL_SUBTREE) * trees, std::vector<std::string>& dns, std::vector<std::string>& ip,
                   std::vector<std::string>& mail, std::vector<std::string>& uri) {
      // Each subtree's base name goes to the list for its kind; name kinds not tested here are
      // dropped.
      for (int i = 0; i < sk_GENERAL_SUBTREE_num(trees); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_SUBTREE_value(trees, i)->base;
        if (g->type == GEN_DNS) dns.push_back(AsnText(g->d.dNSName));
        if (g->type == GEN_EMAIL) mail.push_back(AsnText(g->d.rfc822Name));
        if (g->type == GEN_URI) uri.push_back(AsnText(g->d.uniformResourceIdentifier));
        if (g->type == GEN_IPADD) {
          // Address and mask: written as a CIDR.
          std::string_view b = Bytes(g->d.iPAddress);
          size_t half = b.size() / 2;
          int ones = 0;
          for (size_t k = half; k < b.size(); ++k) ones += __builtin_popcount(static_cast<unsigned char>(b[k]));
          ASN1_OCTET_STRING* addr = ASN1_OCTET_STRING_new();
          ASN1_OCTET_STRING_set(addr, reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(half));
          ip.push_back(IpText(addr) + "/" + std::to_string(ones));
          ASN1_OCTET_STRING_free(addr);
        }
      }
    };
    walk(nc->permittedSubtrees, dns_ok, ip_ok, mail_ok, uri_ok);
    walk(nc->excludedSubtrees, dns_no, ip_no, mail_no, uri_no);
    NAME_CONSTRAINTS_free(nc);
  }
  Put(m, "PermittedDNSDomainsCritical", Value::Bool(nc_critical));
  Put(m, "PermittedDNSDomains", StrList(dns_ok));
  Put(m, "ExcludedDNSDomains", StrList(dns_no));
  Put(m, "PermittedIPRanges", StrList(ip_ok));
  Put(m, "ExcludedIPRanges", StrList(ip_no));
  Put(m, "PermittedEmailAddresses", StrList(mail_ok));
  Put(m, "ExcludedEmailAddresses", StrList(mail_no));
  Put(m, "PermittedURIDomains", StrList(uri_ok));
  Put(m, "ExcludedURIDomains", StrList(uri_no));

  std::vector<std::string> crl;
  if (auto* dps = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr))) {
    for (int i = 0; i < sk_DIST_POINT_num(dps); ++i) {
      const DIST_POINT* dp = sk_DIST_POINT_value(dps, i);
      // distpoint type 0 is a full name, and relative names are skipped; from a full name only the
      // URI entries are kept.
      if (!dp->distpoint || dp->distpoint->type != 0) continue;
      Sans names;
      CollectNames(dp->distpoint->name.fullname, names);
      crl.insert(crl.end(), names.uri.begin(), names.uri.end());
    }
    CRL_DIST_POINTS_free(dps);
  }
  Put(m, "CRLDistributionPoints", StrList(crl));

  std::vector<Value> policy_ids, policies;
  if (auto* pols = static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(x, NID_certificate_policies, nullptr, nullptr))) {
    for (int i = 0; i < sk_POLICYINFO_num(pols); ++i) {
      // Each policy is written twice, as an OID array in PolicyIdentifiers and as dotted text in
      // Policies, in the same order.
      const ASN1_OBJECT* o = sk_POLICYINFO_value(pols, i)->policyid;
      policy_ids.push_back(OidArray(o));
      policies.push_back(Str(OidText(o)));
    }
    CERTIFICATEPOLICIES_free(pols);
  }
  Put(m, "PolicyIdentifiers", policy_ids.empty() ? Value::Null() : Value::Array(std::move(policy_ids)));
  Put(m, "Policies", policies.empty() ? Value::Null() : Value::Array(std::move(policies)));
  return Value::Object(std::move(m));
}

struct ParsedCert {
  // Owns the parsed certificate.
  X509Ptr x;
  // Exact input bytes, kept for the Raw* fields.
  std::string der;
};

// Certificates from PEM text (only CERTIFICATE blocks) or concatenated DER.
std::vector<ParsedCert> ParseCerts(std::string_view fn, const std::string& operand) {
  // All or nothing: one bad block or element throws, and no certificates are returned.
  Decoded d = DecodeOperand(fn, operand);
  std::vector<std::string> ders;
  if (d.pem) {
    for (auto& b : PemBlocks(fn, d.data)) {
      // Any block type other than CERTIFICATE fails the whole input, even when other blocks hold
      // certificates.
      if (b.type != "CERTIFICATE") ThrowBuiltin(fn, fmt::format("PEM block type is '{}', expected CERTIFICATE", b.type));
      ders.push_back(std::move(b.der));
    }
  } else {
    std::string_view rest = d.data;
    // DER input may hold several certificates back to back, split at top-level elements.
    while (!rest.empty()) {
      Tlv t;
      if (!ReadTlv(rest, t)) ThrowBuiltin(fn, "x509: malformed certificate");
      ders.emplace_back(t.whole);
    }
  }
  std::vector<ParsedCert> out;
  for (auto& der : ders) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 advances p, so the parse must end exactly at the end of the element; trailing bytes
    // inside it are rejected.
    if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      X509_free(x);
      ThrowBuiltin(fn, "x509: malformed certificate");
    }
    out.push_back({X509Ptr(x), std::move(der)});
  }
  return out;
}

// Returns one object per certificate in input order.
std::optional<Value> ParseCertificates(BuiltinContext&, Args a) {
  constexpr std::string_view fn = "crypto.x509.parse_certificates";
  auto certs = ParseCerts(fn, StrArg(fn, a, 0));
  std::vector<Value> out;
  for (auto& c : certs) out.push_back(CertValue(c.x.get(), c.der));
  return Value::Array(std::move(out));
}

// ---- chain verification ----

struct VerifyOptions {
  // Empty means no name is checked.
  std::string dns_name;
  // Verification time in nanoseconds since the epoch; unset means the current time.
  std::optional<int64_t> now_ns;
  // 0 is "any", so the default puts no limit on extended usages.
  std::vector<int> key_usages{0};  // any usage
};

// Each certificate of the chain that restricts its usages must allow one of
// the wanted ones; "any" on either side accepts.
bool UsagesAllowed(STACK_OF(X509) * chain, const std::vector<int>& wanted) {
  // A wanted 0 accepts at once, without looking at the chain.
  for (int w : wanted) {
    if (w == 0) return true;
  }
  // Every certificate of the built chain is checked, the anchor included. One without the
  // extension does not restrict usage, and one listing any usage (0) accepts. With wanted {1}, a
  // leaf allowing only client authentication fails.
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    auto* ekus =
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(sk_X509_value(chain, i), NID_ext_key_usage, nullptr, nullptr));
    if (!ekus) continue;
    bool ok = false;
    for (int k = 0; k < sk_ASN1_OBJECT_num(ekus) && !ok; ++k) {
      const ASN1_OBJECT* o = sk_ASN1_OBJECT_value(ekus, k);
      int n = ExtKeyUsageNumber(OBJ_obj2nid(o), OidText(o));
      for (int w : wanted) ok = ok || n == 0 || n == w;
    }
    EXTENDED_KEY_USAGE_free(ekus);
    if (!ok) return false;
  }
  return true;
}

Value VerifyChain(std::string_view fn, const std::string& operand, const VerifyOptions& o) {
  // The result is always a two-element array: [false, []] here, or [true, chain] on success.
  static const Value kInvalid = Value::Array({Value::Bool(false), Value::EmptyArray()});
  std::vector<ParsedCert> certs;
  // Parse errors give the invalid result rather than an error.
  try {
    certs = ParseCerts(fn, operand);
  } catch (const BuiltinError&) {
    return kInvalid;
  }
  // An anchor and a leaf are both needed, so a single certificate is invalid.
  if (certs.size() < 2) return kInvalid;
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, while certs keeps ownership of every certificate.
  X509_STORE_add_cert(store, certs.front().x.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack borrows the pointers; sk_X509_free later frees only the stack itself.
  for (size_t i = 1; i + 1 < certs.size(); ++i) sk_X509_push(untrusted, certs[i].x.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  Value result = kInvalid;
  if (X509_STORE_CTX_init(ctx, store, certs.back().x.get(), untrusted) == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // The first certificate is the trust anchor even when it is not self-signed.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    // Nanoseconds are truncated to whole seconds, so 2500000000 becomes 2.
    if (o.now_ns) X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(*o.now_ns / 1000000000));
    if (!o.dns_name.empty()) {
      // Names match the subject alternative names only, never the common
      // name; an address matches the IP address entries.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      if (X509_VERIFY_PARAM_set1_ip_asc(param, o.dns_name.c_str()) != 1) {
        X509_VERIFY_PARAM_set1_host(param, o.dns_name.c_str(), o.dns_name.size());
      }
    }
    // Any verification failure leaves result invalid, and no reason is reported.
    if (X509_verify_cert(ctx) == 1) {
      // The chain belongs to ctx, so it is converted before ctx is freed; it runs from the leaf to
      // the anchor.
      STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
      if (UsagesAllowed(chain, o.key_usages)) {
        std::vector<Value> out;
        for (int i = 0; i < sk_X509_num(chain); ++i) {
          X509* x = sk_X509_value(chain, i);
          // Chain members are bare pointers, so their bytes are re-encoded for the Raw fields.
          out.push_back(CertValue(x, Der(x)));
        }
        result = Value::Array({Value::Bool(true), Value::Array(std::move(out))});
      }
    }
  }
  // ctx goes first, since it refers to both the store and the untrusted stack.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return result;
}

std::optional<Value> ParseAndVerify(BuiltinContext&, Args a) {
  constexpr std::string_view fn = "crypto.x509.parse_and_verify_certificates";
  // Default options: any usage, no name check, current time.
  return VerifyChain(fn, StrArg(fn, a, 0), VerifyOptions{});
}

std::optional<Value> ParseAndVerifyWithOptions(BuiltinContext&, Args a) {
  constexpr std::string_view fn = "crypto.x509.parse_and_verify_certificates_with_options";
  const std::string& certs = StrArg(fn, a, 0);
  const Value& opts = ObjArg(fn, a, 1);
  // Option names map to the same numbers ExtKeyUsageNumber returns.
  static const std::pair<const char*, int> kUsages[] = {
      {"KeyUsageAny", 0},
      {"KeyUsageServerAuth", 1},
      {"KeyUsageClientAuth", 2},
      {"KeyUsageCodeSigning", 3},
      {"KeyUsageEmailProtection", 4},
      {"KeyUsageIPSECEndSystem", 5},
      {"KeyUsageIPSECTunnel", 6},
      {"KeyUsageIPSECUser", 7},
      {"KeyUsageTimeStamping", 8},
      {"KeyUsageOCSPSigning", 9},
      {"KeyUsageMicrosoftServerGatedCrypto", 10},
      {"KeyUsageNetscapeServerGatedCrypto", 11},
      {"KeyUsageMicrosoftCommercialCodeSigning", 12},
      {"KeyUsageMicrosoftKernelCodeSigning", 13}};
  VerifyOptions o;
  // Unlike the one-operand builtin, this one checks for server authentication by default.
  o.key_usages = {1};  // server authentication unless the options name usages
  for (const auto& [k, v] : opts.members()) {
    // Non-string keys are compared by their text form.
    std::string key = k.is_string() ? k.as_string() : k.ToString();
    if (key == "DNSName") {
      if (!v.is_string()) ThrowType(fn, 2, "object with a string DNSName", v);
      o.dns_name = v.as_string();
    } else if (key == "CurrentTime") {
      // CurrentTime is taken as nanoseconds.
      if (!v.is_int()) ThrowType(fn, 2, "object with an integer CurrentTime", v);
      o.now_ns = v.as_int();
    } else if (key == "MaxConstraintComparisions") {
      if (!v.is_number()) ThrowType(fn, 2, "object with a number MaxConstraintComparisions", v);
    } else if (key == "KeyUsages") {
      // Arrays and sets are accepted; each entry must be one of the names above, and the list
      // replaces the default.
      if (!v.is_array() && !v.is_set()) ThrowType(fn, 2, "object with an array of KeyUsages", v);
      o.key_usages.clear();
      for (const Value& u : v.items()) {
        int found = -1;
        for (auto [name, n] : kUsages) {
          if (u.is_string() && u.as_string() == name) found = n;
        }
        if (found < 0) ThrowBuiltin(fn, fmt::format("invalid key usage {}", u.ToString()));
        o.key_usages.push_back(found);
      }
      // Without usages a chain is checked for server authentication.
      if (o.key_usages.empty()) o.key_usages.push_back(1);
    } else {
      // Unknown keys throw, while chain problems give [false, []].
      ThrowBuiltin(fn, fmt::format("invalid option {}", key));
    }
  }
  return VerifyChain(fn, certs, o);
}

// ---- certificate requests ----

std::optional<Value> ParseCertificateRequest(BuiltinContext&, Args a) {
  // In PEM input only the first block is used, and later blocks are ignored; DER input is parsed
  // whole.
  constexpr std::string_view fn = "crypto.x509.parse_certificate_request";
  Decoded d = DecodeOperand(fn, StrArg(fn, a, 0));
  std::string der;
  if (d.pem) {
    auto blocks = PemBlocks(fn, d.data);
    if (blocks.empty()) ThrowBuiltin(fn, "no PEM block found");
    if (blocks[0].type != "CERTIFICATE REQUEST" && blocks[0].type != "NEW CERTIFICATE REQUEST") {
      ThrowBuiltin(fn, fmt::format("invalid PEM-encoded certificate signing request: block type is '{}'", blocks[0].type));
    }
    der = std::move(blocks[0].der);
  } else {
    der = std::move(d.data);
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req) ThrowBuiltin(fn, "x509: malformed certificate request");
  X509_REQ* r = req.get();

  Members m;
  std::string_view rest = der;
  Tlv whole, info;
  std::vector<Tlv> parts;
  if (ReadTlv(rest, whole)) {
    std::string_view inner = whole.content;
    // CertificationRequestInfo holds version, subject, key info and attributes, with no optional
    // leading element, so unlike certificates no offset is needed.
    if (ReadTlv(inner, info)) parts = Children(info.content);
  }
  auto part = [&](size_t i) { return i < parts.size() ? parts[i].whole : std::string_view(); };
  Put(m, "Raw", B64(der));
  Put(m, "RawTBSCertificateRequest", B64(info.whole));
  Put(m, "RawSubject", B64(part(1)));
  Put(m, "RawSubjectPublicKeyInfo", B64(part(2)));
  // The stored version is written unchanged, so a v1 request gives 0, unlike the +1 for
  // certificates.
  Put(m, "Version", Value::Int(X509_REQ_get_version(r)));
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_REQ_get0_signature(r, &sig, &alg);
  Put(m, "Signature", B64(Bytes(sig)));
  int sig_nid = X509_REQ_get_signature_nid(r);
  int md_nid = 0;
  // As a result a PSS-signed request is always reported as 13.
  if (sig_nid == NID_rsassaPss) md_nid = NID_sha256;  // the parameters are not exposed for requests
  Put(m, "SignatureAlgorithm", Value::Int(SignatureAlgorithm(sig_nid, md_nid)));
  EVP_PKEY* pub = X509_REQ_get0_pubkey(r);
  Put(m, "PublicKeyAlgorithm", Value::Int(pub ? PublicKeyAlgorithm(pub) : 0));
  Put(m, "PublicKey", pub ? PublicKeyValue(pub) : Value::Null());
  Put(m, "Subject", NameValue(X509_REQ_get_subject_name(r)));
  // X509_REQ_get_extensions returns a new stack owned here, freed only after ExtensionsValue and
  // the SAN loop have both read it; with no extensions the loop is skipped.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(r);
  Put(m, "Attributes", Value::Null());
  Put(m, "Extensions", ExtensionsValue(exts));
  Put(m, "ExtraExtensions", Value::Null());
  Sans sans;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
    // Each subject alternative name extension is decoded on its own, and the names of all of them
    // go into one Sans.
    if (auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e))) {
      CollectNames(gens, sans);
      GENERAL_NAMES_free(gens);
    }
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  PutSans(m, sans);
  return Value::Object(std::move(m));
}

// ---- private keys ----

PkeyPtr PrivateKeyFromDer(const Block& b) {
  // The label picks the decoder: PKCS#1 for RSA, SEC1 for EC, PKCS#8 for a bare PRIVATE KEY. Any
  // other label, encrypted keys included, gives null, and each caller throws its own error.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
  long n = static_cast<long>(b.der.size());
  EVP_PKEY* k = nullptr;
  if (b.type == "RSA PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
  } else if (b.type == "EC PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
  } else if (b.type == "PRIVATE KEY") {
    k = d2i_AutoPrivateKey(nullptr, &p, n);
  }
  return PkeyPtr(k);
}

// A private key as Go's key structures.
Value PrivateKeyValue(const EVP_PKEY* k) {
  Members m;
  // Any parameter the key lacks is written as null.
  auto bn = [&](const char* name) { return BnParam(k, name).value_or(Value::Null()); };
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: {
      Put(m, "N", bn(OSSL_PKEY_PARAM_RSA_N));
      Put(m, "E", bn(OSSL_PKEY_PARAM_RSA_E));
      Put(m, "D", bn(OSSL_PKEY_PARAM_RSA_D));
      // Only the first two prime factors are listed.
      Put(m, "Primes", Value::Array({bn(OSSL_PKEY_PARAM_RSA_FACTOR1), bn(OSSL_PKEY_PARAM_RSA_FACTOR2)}));
      Members pre;
      Put(pre, "Dp", bn(OSSL_PKEY_PARAM_RSA_EXPONENT1));
      Put(pre, "Dq", bn(OSSL_PKEY_PARAM_RSA_EXPONENT2));
      Put(pre, "Qinv", bn(OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
      Put(pre, "CRTValues", Value::EmptyArray());
      Put(m, "Precomputed", Value::Object(std::move(pre)));
      return Value::Object(std::move(m));
    }
    case EVP_PKEY_EC:
      Put(m, "Curve", Value::EmptyObject());
      Put(m, "X", bn(OSSL_PKEY_PARAM_EC_PUB_X));
      Put(m, "Y", bn(OSSL_PKEY_PARAM_EC_PUB_Y));
      Put(m, "D", bn(OSSL_PKEY_PARAM_PRIV_KEY));
      return Value::Object(std::move(m));
    case EVP_PKEY_ED25519: {
      // Ed25519 is written as base64 of the 32-byte private seed followed by the 32-byte public
      // key, 64 bytes in all; priv is wiped after copying.
      unsigned char priv[32], pub[32];
      size_t np = sizeof priv, nq = sizeof pub;
      if (EVP_PKEY_get_raw_private_key(k, priv, &np) != 1 || EVP_PKEY_get_raw_public_key(k, pub, &nq) != 1) {
        return Value::Null();
      }
      std::string both(reinterpret_cast<char*>(priv), np);
      both.append(reinterpret_cast<char*>(pub), nq);
      OPENSSL_cleanse(priv, sizeof priv);
      return B64(both);
    }
    default:
      return Value::Null();
  }
}

std::optional<Value> ParsePrivateKeys(BuiltinContext&, Args a) {
  constexpr std::string_view fn = "crypto.parse_private_keys";
  const std::string& s = StrArg(fn, a, 0);
  // An empty string gives null rather than an error.
  if (s.empty()) return Value::Null();
  Decoded d = DecodeOperand(fn, s);
  if (!d.pem) ThrowBuiltin(fn, "input is not PEM encoded");
  std::vector<Value> out;
  // Every block must hold a key, so a certificate block in the same text fails the whole call.
  for (const Block& b : PemBlocks(fn, d.data)) {
    PkeyPtr k = PrivateKeyFromDer(b);
    if (!k) ThrowBuiltin(fn, fmt::format("failed to parse a private key from a PEM block of type '{}'", b.type));
    out.push_back(PrivateKeyValue(k.get()));
  }
  return Value::Array(std::move(out));
}

std::optional<Value> ParseRsaPrivateKey(BuiltinContext&, Args a) {
  constexpr std::string_view fn = "crypto.x509.parse_rsa_private_key";
  // Only the first PEM block is read. The output uses JWK member names, with each value as its
  // big-endian bytes in base64url, so e = 65537 becomes 01 00 01, written "AQAB".
  Decoded d = DecodeOperand(fn, StrArg(fn, a, 0));
  if (!d.pem) ThrowBuiltin(fn, "failed to parse PEM block containing the key");
  auto blocks = PemBlocks(fn, d.data);
  if (blocks.empty()) ThrowBuiltin(fn, "failed to parse PEM block containing the key");
  PkeyPtr k = PrivateKeyFromDer(blocks[0]);
  if (!k) ThrowBuiltin(fn, "failed to parse the RSA private key");
  int id = EVP_PKEY_get_base_id(k.get());
  // EC and Ed25519 keys parse without error and are rejected here.
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_RSA_PSS) ThrowBuiltin(fn, "the key is not an RSA private key");
  Members m;
  // A parameter the key lacks is left out instead of written as null.
  auto field = [&](const char* jwk_name, const char* param) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(k.get(), param, &bn) != 1) return;
    std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_clear_free(bn);
    Put(m, jwk_name, Str(base::Base64URLEncode(bytes)));
    // The private bytes are wiped after encoding.
    OPENSSL_cleanse(bytes.data(), bytes.size());
  };
  Put(m, "kty", Str("RSA"));
  field("n", OSSL_PKEY_PARAM_RSA_N);
  field("e", OSSL_PKEY_PARAM_RSA_E);
  field("d", OSSL_PKEY_PARAM_RSA_D);
  field("p", OSSL_PKEY_PARAM_RSA_FACTOR1);
  field("q", OSSL_PKEY_PARAM_RSA_FACTOR2);
  field("dp", OSSL_PKEY_PARAM_RSA_EXPONENT1);
  field("dq", OSSL_PKEY_PARAM_RSA_EXPONENT2);
  field("qi", OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  return Value::Object(std::move(m));
}

std::optional<Value> ParseKeypair(BuiltinContext&, Args a) {
  constexpr std::string_view fn = "crypto.x509.parse_keypair";
  // The certificate operand may be PEM or DER; from the key operand the first block whose label
  // ends in PRIVATE KEY is used, and later blocks are ignored.
  const std::string& cert_text = StrArg(fn, a, 0);
  const std::string& key_text = StrArg(fn, a, 1);
  auto certs = ParseCerts(fn, cert_text);
  if (certs.empty()) ThrowBuiltin(fn, "tls: failed to find any PEM data in certificate input");
  Decoded kd = DecodeOperand(fn, key_text);
  if (!kd.pem) ThrowBuiltin(fn, "tls: failed to find any PEM data in key input");
  PkeyPtr key;
  for (const Block& b : PemBlocks(fn, kd.data)) {
    // Labels such as RSA PRIVATE KEY and EC PRIVATE KEY match, but so does ENCRYPTED PRIVATE KEY,
    // which PrivateKeyFromDer cannot decode, so it throws.
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      key = PrivateKeyFromDer(b);
      if (!key) ThrowBuiltin(fn, "tls: failed to parse private key");
      break;
    }
  }
  if (!key) ThrowBuiltin(fn, "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
  // The key must match the public key of the first certificate; further certificates are not
  // compared.
  if (EVP_PKEY_eq(X509_get0_pubkey(certs[0].x.get()), key.get()) != 1) {
    ThrowBuiltin(fn, "tls: private key does not match public key");
  }
  std::vector<Value> ders;
  // Certificate lists every certificate's DER as base64 in input order, and Leaf is the full parse
  // of the first.
  for (const auto& c : certs) ders.push_back(B64(c.der));
  Members m;
  Put(m, "Certificate", Value::Array(std::move(ders)));
  Put(m, "PrivateKey", PrivateKeyValue(key.get()));
  Put(m, "SupportedSignatureAlgorithms", Value::Null());
  Put(m, "OCSPStaple", Value::Null());
  Put(m, "SignedCertificateTimestamps", Value::Null());
  Put(m, "Leaf", CertValue(certs[0].x.get(), certs[0].der));
  return Value::Object(std::move(m));
}

}  // namespace

// Each builtin is registered under its name with its operand count; the names match the fn strings
// used in error messages.
void RegisterX509(BuiltinMap& m) {
  Add(m, "crypto.x509.parse_certificates", 1, ParseCertificates);
  Add(m, "crypto.x509.parse_and_verify_certificates", 1, ParseAndVerify);
  Add(m, "crypto.x509.parse_and_verify_certificates_with_options", 2, ParseAndVerifyWithOptions);
  Add(m, "crypto.x509.parse_certificate_request", 1, ParseCertificateRequest);
  Add(m, "crypto.x509.parse_keypair", 2, ParseKeypair);
  Add(m, "crypto.x509.parse_rsa_private_key", 1, ParseRsaPrivateKey);
  Add(m, "crypto.parse_private_keys", 1, ParsePrivateKeys);
}

}  // namespace orvik::rego::internal
