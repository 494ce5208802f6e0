// Self-update: asking the release server for the newest version, fetching
// and verifying a release, and putting a new executable in place.
//
// Release server layout under the base URL (ORVIK_CDN_BASE or the built-in
// address; https, or http on a loopback host only):
//   VERSION                                    newest version text
//   v<version>/checksums.txt                   "<sha256 hex>  <file name>" lines
//   v<version>/checksums.txt.sig               Ed25519 signature of checksums.txt
//   v<version>/orvik_<version>_linux_amd64.tar.gz
//
// The checksum list is trusted only when its signature verifies against the
// release public key built into the program; the archive is trusted only
// when its SHA-256 matches the signed list; only then is the executable
// taken out of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"

namespace orvik::update {

// CheckResult is the answer of one update check.
struct CheckResult {
  std::string CurrentVersion;  // the running version as passed in
  std::string LatestVersion;   // the version file's text, trimmed
  bool UpdateAvailable = false;
  base::Time CheckedAt{};
};

// Check fetches the version file, compares it with current and, on success,
// replaces the cache file update-check.json in the configuration root.
base::Result<CheckResult> Check(const base::Context& ctx, const std::string& current);

// ReadCachedResult answers from the cache file without the network; the
// comparison is made afresh against current.
base::Result<CheckResult> ReadCachedResult(const std::string& current);

// ParseCheckInterval reads the update section's check_interval: empty or
// unparsable text gives 24 hours, as does a zero or negative duration (the
// periodic check needs a positive interval).
base::Duration ParseCheckInterval(std::string_view text);

// semverNewer reports whether candidate is a newer release than reference;
// an invalid version on either side is never newer.
bool semverNewer(std::string_view candidate, std::string_view reference);

// ParsedSemver is parseSemver's answer.
struct ParsedSemver {
  std::string prerelease;
  bool valid = false;
  int64_t major = 0, minor = 0, patch = 0;
};
ParsedSemver parseSemver(std::string_view text);

// cdnBaseURL is the release server's base URL without trailing slashes. It
// fails when the URL is not https (http is accepted for loopback hosts only,
// so a local test server works but nothing can downgrade a real download).
base::Result<std::string> cdnBaseURL();
// cachePath is update-check.json in the configuration root (no profile).
std::string cachePath();

// validVersionText reports whether a version (one leading "v" removed) is
// made only of [0-9A-Za-z.-], the characters allowed in release paths.
bool validVersionText(std::string_view version);

// kMaxArchiveBytes caps the archive download; kMaxBinaryBytes caps the
// executable taken out of it (a small compressed archive can expand to far
// more than any real executable).
inline constexpr int64_t kMaxArchiveBytes = 524288000;
inline constexpr int64_t kMaxBinaryBytes = 524288000;

// Limits are the caps a download works under; tests lower them.
struct Limits {
  int64_t archive_bytes = kMaxArchiveBytes;
  int64_t binary_bytes = kMaxBinaryBytes;
  int64_t checksum_list_bytes = 1 << 20;
};
extern Limits limits;

// releasePublicKey gives the raw 32-byte Ed25519 key that signs checksum
// lists; by default the key set at build time (empty when the build has
// none, and then every download fails). Tests replace it.
extern std::function<std::string()> releasePublicKey;

// verifySignature checks an Ed25519 signature (raw 64 bytes) of message
// under a raw 32-byte public key.
base::Status verifySignature(std::string_view public_key, std::string_view message,
                             std::string_view signature);

// Download fetches version (with or without a leading "v"), verifies the
// signed checksum list and the archive's checksum, and returns the path of
// the extracted executable (mode 0600). The caller removes it.
base::Result<std::string> Download(const base::Context& ctx, std::string version);

// Apply downloads version and puts it in place of the running executable
// (links resolved). The downloaded file is removed on every path.
base::Status Apply(const base::Context& ctx, std::string version);

// ApplyDownloaded is replaceBinary with the arguments the other way round.
base::Status ApplyDownloaded(const std::string& new_binary, const std::string& target);

// replaceBinary puts new_binary's content at target, keeping target's
// permission bits: a copy is written beside target, flushed to disk and
// renamed over it, so target is at every moment either the old or the new
// executable. An identical target is left untouched. A target the user
// cannot replace goes to replaceBinaryElevated only when askElevation is set
// and the user agrees; otherwise it fails with
// "permission denied: run 'sudo orvik update' to update <target>".
base::Status replaceBinary(const std::string& target, const std::string& new_binary);

// askElevation, when set, asks the user whether target may be replaced with
// administrator rights. Only an interactive `update` sets it (for its own
// run); the gateway, doctor and every background path leave it empty and so
// never start sudo or pkexec.
extern std::function<bool(const std::string& target)> askElevation;

// replaceBinaryElevated installs new_binary at target (mode given) with
// /usr/bin/sudo on the terminal, else /usr/bin/pkexec (5 minute limit),
// both running /usr/bin/install by absolute path.
base::Status replaceBinaryElevated(const std::string& target, const std::string& new_binary, mode_t mode);

// currentExecutable is the running executable's path as the kernel reports
// it (links not resolved); tests point it elsewhere.
extern std::function<base::Result<std::string>()> currentExecutable;
// resolvedCurrentExecutable is currentExecutable with links resolved when
// possible.
base::Result<std::string> resolvedCurrentExecutable();

// packageOwner names the Debian package that installed path (dpkg-query
// -S, by absolute path), or "" when none does or dpkg is absent. Tests
// replace it.
extern std::function<std::string(const std::string& path)> packageOwner;
// packageUpdateHint tells how to update an executable that a package owns.
std::string packageUpdateHint(const std::string& path, const std::string& package);

// copyFile copies src's content to dst: a new dst gets mode 0755 (less the
// umask), an existing one is truncated and keeps its mode. The data is
// flushed to disk before it returns.
base::Status copyFile(const std::string& src, const std::string& dst);

// sha256File is the file's SHA-256 as 64 lower-case hex digits.
base::Result<std::string> sha256File(const std::string& path);

// fetchExpectedChecksum fetches the checksum list at url, verifies its
// signature (fetched from sig_url) and returns archive_name's checksum.
base::Result<std::string> fetchExpectedChecksum(const base::Context& ctx, const std::string& url,
                                                const std::string& sig_url,
                                                const std::string& archive_name);
// downloadToTemp saves the body at url (at most limits.archive_bytes) in a
// new temporary file and returns its path.
base::Result<std::string> downloadToTemp(const base::Context& ctx, const std::string& url);
// extractBinary takes the first regular file whose last path element is
// entry_name out of the archive (zip for names ending in ".zip", otherwise
// gzip-compressed tar) into a new temporary file, at most
// limits.binary_bytes long.
base::Result<std::string> extractBinary(const std::string& archive_path, const std::string& entry_name,
                                        const std::string& archive_name);

// isPermissionError reports whether err is, or wraps, a permission failure.
bool isPermissionError(const base::Error& err);

// RenameFunc moves a file; swapIntoPlace uses it.
using RenameFunc = std::function<base::Status(const std::string& from, const std::string& to)>;
// replaceRename is the rename replaceBinary's last step uses (replaceable
// so that tests can fail it).
extern RenameFunc replaceRename;
// swapIntoPlace moves staged onto target with one rename (no previous path
// is left behind on this platform).
base::Result<std::optional<std::string>> swapIntoPlace(const std::string& staged, const std::string& target,
                                                       std::string_view os, RenameFunc rename = nullptr);

// defaultExecProcess replaces the process image; it returns only on failure.
base::Error defaultExecProcess(const std::string& path, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env);

// Downloader remembers the last verified download so that a later check
// finding the same version hands back the same file instead of fetching the
// release again. Not thread-safe; the update-checker worker owns one.
class Downloader {
 public:
  using DownloadFunc = std::function<base::Result<std::string>(const base::Context&, std::string)>;
  explicit Downloader(DownloadFunc download = nullptr);
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Get returns the executable for version, downloading it only when the
  // version differs from the last one or its file has gone or changed.
  base::Result<std::string> Get(const base::Context& ctx, const std::string& version);
  // Release hands the file over to the caller (who removes it) and forgets it.
  std::optional<std::string> Release();

 private:
  DownloadFunc download_;
  std::string version_, path_, checksum_;
};

}  // namespace orvik::update
