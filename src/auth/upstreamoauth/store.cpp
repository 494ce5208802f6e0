/*
 * Stores OAuth tokens and registered client credentials, one indented JSON file per server name.
 * Files are written atomically with mode 0600 into directories created or narrowed to 0700.
 * TokenStore and ClientStore each guard their files with a shared mutex: reads take it shared,
 * writes and deletes take it exclusive. A missing file reads as an empty optional rather than an
 * error. SaveToken first tries a per-name lock file so it waits for another holder, but writes
 * even if the lock cannot be had. IsTerminalOAuthError, the default test held by TokenStore,
 * treats codes or messages such as invalid_grant or a revoked token as terminal.
 */
#include "src/auth/upstreamoauth/store.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/json/json.h"
#include "src/atomicfile/atomicfile.h"
#include "src/pathutil/pathutil.h"

namespace orvik::upstreamoauth {

namespace {

// Written as the expiry when a token has none, so the field is always present.
constexpr const char* kZeroTimeText = "0001-01-01T00:00:00Z";

// Prefers a non-empty $HOME and falls back to the password database entry for the current user; an
// empty value in either counts as missing.
base::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home);
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return base::New("$HOME is not defined");
}

// PrepareDir creates dir (0700) or narrows an existing directory of ours
// that others could read.
base::Status PrepareDir(const std::string& dir) {
  // MkdirAll creates missing directories with 0700 and does nothing to the mode of one that
  // already exists, hence the check below.
  if (auto st = atomicfile::MkdirAll(dir, 0700); !st) return st;
  struct stat st;
  // lstat does not follow a symlink, so only a real directory owned by this user with any group or
  // other bits set is narrowed.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), 0700) != 0) return base::PathError("chmod", dir, errno);
  }
  return base::Ok();
}

std::string FileName(const std::string& dir, const std::string& name, std::string_view ext) {
  // Names are passed through SafeSegment so a server name cannot add path separators to the file
  // name.
  return dir + "/" + pathutil::SafeSegment(name, false) + std::string(ext);
}

// Copies a string member into out; a missing or null member leaves out untouched, and any other
// type is an error.
base::Status GetText(const json::Value& doc, std::string_view key, std::string* out) {
  const json::Value* v = doc.Find(key);
  if (!v || v->IsNull()) return base::Ok();
  if (!v->IsString()) return base::Errorf("json: {} is not a string", key);
  *out = v->AsString();
  return base::Ok();
}

// Accepts only a JSON object at the top level; arrays or scalars fail here rather than in the
// member reads.
base::Result<json::Value> ParseObject(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  if (!doc->IsObject()) return base::New("json: not an object");
  return doc;
}

const json::WriteOptions kIndented{.indent = "  "};

}  // namespace

// access_token and expiry are always written; token_type and refresh_token only when non-empty.
std::string EncodeToken(const Token& tok) {
  json::Object o;
  o.Set("access_token", tok.access_token);
  if (!tok.token_type.empty()) o.Set("token_type", tok.token_type);
  if (!tok.refresh_token.empty()) o.Set("refresh_token", tok.refresh_token);
  o.Set("expiry", base::IsZero(tok.expiry) ? std::string(kZeroTimeText) : base::FormatRFC3339Nano(tok.expiry));
  return json::Write(json::Value(std::move(o)), kIndented);
}

base::Result<Token> DecodeToken(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc) return doc.error();
  Token tok;
  std::string expiry;
  // Each listed member is read with GetText, so a missing member leaves the field empty and a
  // non-string one fails the whole decode.
  for (auto [key, out] : {std::pair{"access_token", &tok.access_token}, std::pair{"token_type", &tok.token_type},
                          std::pair{"refresh_token", &tok.refresh_token}, std::pair{"expiry", &expiry}}) {
    if (auto st = GetText(*doc, key, out); !st) return st.error();
  }
  // An empty or missing expiry leaves tok.expiry at its default; any other text must parse as RFC
  // 3339.
  if (!expiry.empty()) {
    auto t = base::ParseRFC3339(expiry);
    if (!t) return t.error();
    tok.expiry = *t;
  }
  return tok;
}

// client_id and issuer are always written, even when empty; every other field is written only when
// set.
std::string EncodeClient(const ClientCredentials& c) {
  json::Object o;
  o.Set("client_id", c.ClientID);
  if (!c.ClientSecret.empty()) o.Set("client_secret", c.ClientSecret);
  o.Set("issuer", c.Issuer);
  if (!c.RedirectURIs.empty()) {
    json::Array a;
    for (const auto& u : c.RedirectURIs) a.emplace_back(u);
    o.Set("redirect_uris", std::move(a));
  }
  if (!c.TokenEndpoint.empty()) o.Set("token_endpoint", c.TokenEndpoint);
  if (!c.TokenEndpointAuthMethod.empty()) o.Set("token_endpoint_auth_method", c.TokenEndpointAuthMethod);
  if (!c.Resource.empty()) o.Set("resource", c.Resource);
  return json::Write(json::Value(std::move(o)), kIndented);
}

base::Result<ClientCredentials> DecodeClient(std::string_view text) {
  auto doc = ParseObject(text);
  if (!doc) return doc.error();
  ClientCredentials c;
  for (auto [key, out] : {std::pair{"client_id", &c.ClientID}, std::pair{"client_secret", &c.ClientSecret},
                          std::pair{"issuer", &c.Issuer}, std::pair{"token_endpoint", &c.TokenEndpoint},
                          std::pair{"token_endpoint_auth_method", &c.TokenEndpointAuthMethod},
                          std::pair{"resource", &c.Resource}}) {
    if (auto st = GetText(*doc, key, out); !st) return st.error();
  }
  // A missing or null redirect_uris leaves the list empty; a non-list or a non-string element
  // fails the decode.
  if (const json::Value* uris = doc->Find("redirect_uris"); uris && !uris->IsNull()) {
    if (!uris->IsArray()) return base::New("json: redirect_uris is not a list");
    for (const auto& u : uris->AsArray()) {
      if (!u.IsString()) return base::New("json: redirect_uris holds a value that is not a string");
      c.RedirectURIs.push_back(u.AsString());
    }
  }
  return c;
}

// First compares the error's OAuth code, lowercased, exactly against the code list, then searches
// the lowercased message for any phrase. For example, code "Invalid_Grant" matches after
// lowercasing, and a message containing "Token Has Been Revoked" matches the phrase list.
bool IsTerminalOAuthError(const base::Error& err) {
  static const char* const kCodes[] = {"invalid_grant", "invalid_client", "unauthorized_client", "invalid_token"};
  static const char* const kPhrases[] = {"invalid_grant",       "expired_token",          "invalid_client",
                                         "unauthorized_client", "token has been revoked", "token revoked"};
  std::string code = base::ToLowerASCII(OAuthErrorCode(err));
  for (const char* c : kCodes) {
    if (code == c) return true;
  }
  std::string text = base::ToLowerASCII(err.message());
  for (const char* p : kPhrases) {
    if (base::Contains(text, p)) return true;
  }
  return false;
}

// ---- TokenStore

TokenStore::TokenStore(std::string dir) : dir_(std::move(dir)), is_terminal_(IsTerminalOAuthError) {}

std::string TokenStore::Path(const std::string& name) const { return FileName(dir_, name, ".json"); }

// A missing file is not an error: it returns an empty optional, while other read failures and bad
// JSON are wrapped errors.
base::Result<std::optional<Token>> TokenStore::GetToken(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto text = base::ReadFile(Path(name));
  if (!text) {
    if (base::Is(text.error(), base::kErrNotExist)) return std::optional<Token>();
    return base::Wrap(text.error(), "failed to read token");
  }
  auto tok = DecodeToken(*text);
  if (!tok) return base::Wrap(tok.error(), "failed to parse token");
  return std::optional<Token>(std::move(*tok));
}

base::Result<base::FileLock> TokenStore::LockToken(const base::Context& ctx, const std::string& name) const {
  // The lock file sits next to the token, named with a leading dot and .lock, so ListServers
  // ignores it as a non-.json file.
  auto lock = base::FileLock::Open(dir_ + "/." + pathutil::SafeSegment(name, false) + ".lock", 0600);
  if (!lock) return lock.error();
  // Polls for the lock every 20 ms until it is taken or ctx ends.
  if (auto st = lock->LockContext(ctx, std::chrono::milliseconds(20)); !st) return st.error();
  return lock;
}

// Called once the file lock is held or given up; the mutex only orders writers within this
// process.
base::Status TokenStore::SaveTokenLocked(const std::string& name, const Token& tok) {
  std::unique_lock lock(mu_);
  return atomicfile::WriteFile(Path(name), EncodeToken(tok), {atomicfile::Mode(0600), atomicfile::DirMode(0700)});
}

base::Status TokenStore::SaveToken(const std::string& name, const Token& tok) {
  // A refresh in another process finishes before this write starts, so the
  // newest sign-in is the one that stays.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  // Waits at most 60 s for another holder of the lock file.
  auto file_lock = LockToken(ctx, name);
  // Ends the timeout context once the attempt is over; file_lock stays in scope through the write.
  cancel();
  // A lock that cannot be had (a hung holder) must not lose a fresh
  // sign-in; the write itself is still atomic.
  base::IgnoreError(file_lock);
  // Written via a temporary file, with mode 0600, and the directory created as 0700 if missing.
  return SaveTokenLocked(name, tok);
}

base::Status TokenStore::DeleteToken(const std::string& name) {
  std::unique_lock lock(mu_);
  std::string path = Path(name);
  // A token that is already gone counts as deleted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Wrap(base::PathError("remove", path, errno), "failed to delete token");
  }
  return base::Ok();
}

bool TokenStore::HasToken(const std::string& name) const {
  std::shared_lock lock(mu_);
  struct stat st;
  // Only checks that something exists at the path; the file is not read or parsed.
  return ::stat(Path(name).c_str(), &st) == 0;
}

base::Result<std::vector<std::string>> TokenStore::ListServers() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) {
    // A store directory that does not exist yet lists as empty.
    if (errno == ENOENT) return names;
    return base::Wrap(base::PathError("open", dir_, errno), "failed to list tokens");
  }
  std::vector<std::string> files;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // Directories are skipped, even if their names end in .json.
    if (::stat((dir_ + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    size_t dot = n.rfind('.');
    // Keeps only names ending in .json with something before the dot, so ".json" alone and the
    // .lock files are skipped.
    if (dot == std::string::npos || n.substr(dot) != ".json" || dot == 0) continue;
    files.push_back(n);
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  // Strips the five characters of ".json": "fake.json" becomes "fake". Names come back in sorted
  // order.
  for (auto& f : files) names.push_back(f.substr(0, f.size() - 5));
  return names;
}

void TokenStore::SetAuthEventEmitter(std::shared_ptr<AuthEventEmitter> emitter) {
  std::unique_lock lock(mu_);
  emitter_ = std::move(emitter);
}

std::shared_ptr<AuthEventEmitter> TokenStore::emitter() const {
  std::shared_lock lock(mu_);
  return emitter_;
}

void TokenStore::SetTerminalErrorFunc(TerminalErrorFunc fn) {
  std::unique_lock lock(mu_);
  // A null function restores the default classifier, so is_terminal_ is never empty.
  is_terminal_ = fn ? std::move(fn) : IsTerminalOAuthError;
}

TerminalErrorFunc TokenStore::terminal_error_func() const {
  std::shared_lock lock(mu_);
  return is_terminal_;
}

// An empty dir selects ~/.config/orvik/tokens; the directory is created or narrowed before the
// store is returned.
base::Result<std::shared_ptr<TokenStore>> NewTokenStore(const std::string& dir) {
  std::string d = dir;
  if (d.empty()) {
    auto home = HomeDir();
    if (!home) return base::Wrap(home.error(), "failed to get home directory");
    d = *home + "/.config/orvik/tokens";
  }
  if (auto st = PrepareDir(d); !st) return base::Wrap(st.error(), "failed to create token directory");
  return std::make_shared<TokenStore>(d);
}

// ---- ClientStore

ClientStore::ClientStore(std::string dir) : dir_(std::move(dir)) {}

std::string ClientStore::Path(const std::string& name) const { return FileName(dir_, name, ".json"); }

// Same missing-file rule as GetToken: an absent client is an empty optional, not an error.
base::Result<std::optional<ClientCredentials>> ClientStore::GetClient(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto text = base::ReadFile(Path(name));
  if (!text) {
    if (base::Is(text.error(), base::kErrNotExist)) return std::optional<ClientCredentials>();
    return base::Wrap(text.error(), "failed to read client");
  }
  auto c = DecodeClient(*text);
  if (!c) return base::Wrap(c.error(), "failed to parse client");
  return std::optional<ClientCredentials>(std::move(*c));
}

base::Status ClientStore::SaveClient(const std::string& name, const ClientCredentials& c) {
  std::unique_lock lock(mu_);
  // Same write rules as tokens, but without the cross-process file lock.
  return atomicfile::WriteFile(Path(name), EncodeClient(c), {atomicfile::Mode(0600), atomicfile::DirMode(0700)});
}

base::Status ClientStore::DeleteClient(const std::string& name) {
  std::unique_lock lock(mu_);
  std::string path = Path(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Wrap(base::PathError("remove", path, errno), "failed to delete client");
  }
  return base::Ok();
}

bool ClientStore::HasClient(const std::string& name) const {
  std::shared_lock lock(mu_);
  struct stat st;
  return ::stat(Path(name).c_str(), &st) == 0;
}

// An empty dir selects ~/.config/orvik/clients, prepared the same way as the token directory.
base::Result<std::shared_ptr<ClientStore>> NewClientStore(const std::string& dir) {
  std::string d = dir;
  if (d.empty()) {
    auto home = HomeDir();
    if (!home) return base::Wrap(home.error(), "failed to get home directory");
    d = *home + "/.config/orvik/clients";
  }
  if (auto st = PrepareDir(d); !st) return base::Wrap(st.error(), "failed to create client directory");
  return std::make_shared<ClientStore>(d);
}

}  // namespace orvik::upstreamoauth
