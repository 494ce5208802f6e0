/*
 * Downloads, verifies and installs a release binary. Download checks the version text and fetches
 * checksums.txt and its signature, then verifies the signature with the Ed25519 release key. It
 * downloads the tar.gz archive to a temporary file, compares its SHA-256 with the signed list, and
 * extracts the entry named "orvik" into a second temporary file, deleting the archive. Apply then
 * replaces the resolved current executable unless a package owns it. Downloader keeps one
 * downloaded binary per version and reuses it while its checksum still matches; size caps come
 * from the global limits.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/crypto.h"
#include "lib/base/error.h"
#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/http/client.h"
#include "src/update/libarchive.h"
#include "src/update/release_fetch.h"
#include "src/update/update.h"

namespace orvik::update {

#ifndef ORVIK_RELEASE_PUBLIC_KEY
// Hex text set at build time; releasePublicKey decodes it.
#define ORVIK_RELEASE_PUBLIC_KEY ""
#endif

// Byte caps for the checksum list, the archive and the extracted binary, read by the functions
// below.
Limits limits;

// Replaceable at run time. Text that fails hex decoding yields a key that verifySignature refuses
// because it is not 32 bytes.
std::function<std::string()> releasePublicKey = [] {
  auto key = base::HexDecode(ORVIK_RELEASE_PUBLIC_KEY);
  return key ? *key : std::string();
};

namespace {

constexpr size_t kMaxChecksumLine = 65536;
// verifySignature accepts only 64-byte signatures, so this only caps the fetch.
constexpr size_t kMaxSignatureBytes = 1024;

std::string TempDir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

// NewTempFile creates "<prefix>XXXXXX" in the system temporary directory
// with mode 0600 and returns its descriptor and path.
base::Result<std::pair<int, std::string>> NewTempFile(const std::string& prefix) {
  // mkstemp replaces the six trailing X's.
  std::string path = TempDir() + "/" + prefix + "XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return base::PathError("open", path, errno);
  return std::make_pair(fd, path);
}

base::Status WriteAll(int fd, const char* data, size_t n, const std::string& path) {
  // Partial writes advance the pointer, and interrupted writes are retried.
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::PathError("write", path, errno);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}

// ReadLimited reads a body of at most limit bytes; more is an error here
// because these small files are verified whole.
base::Result<std::string> FetchSmall(const base::Context& ctx, const std::string& url,
                                     std::chrono::seconds timeout, size_t limit) {
  // Any status other than 200, including a redirect that releaseGet returned without following, is
  // an error.
  auto resp = releaseGet(ctx, url, timeout);
  if (!resp) return resp.error();
  if ((*resp)->status != 200) return base::Errorf("HTTP {}", (*resp)->status);
  return (*resp)->ReadBody(limit);
}

// Trailing slashes are ignored: "pkg/bin/orvik" and "orvik/" both give "orvik".
std::string LastElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits on runs of whitespace. "abc  orvik_1.0.0_linux_amd64.tar.gz" gives two fields, and a
// blank line gives none.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

struct ArchiveCloser {
  const LibArchive* lib;
  // Deleter that frees the archive reader on every return path.
  void operator()(archive* a) const { lib->archive_read_free(a); }
};

base::Error ArchiveError(const LibArchive& A, archive* a) {
  const char* msg = A.archive_error_string(a);
  return base::New(msg ? msg : "archive read error");
}

}  // namespace

base::Status verifySignature(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Raw Ed25519 public keys are 32 bytes. A wrong-size key is reported as a build problem,
  // distinct from a bad signature.
  if (public_key.size() != 32) return base::New("no valid release signing key in this build");
  if (signature.size() != 64) return base::New("signature verification failed");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (!key) return base::New("no valid release signing key in this build");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 verifies in one shot, with no digest given to DigestVerifyInit. A failed context
  // allocation leaves ok false.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // The context and the key are freed before either outcome is returned.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) return base::New("signature verification failed");
  return base::Ok();
}

base::Result<std::string> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  // Reads in 64 KiB chunks and retries on EINTR.
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      EVP_MD_CTX_free(md);
      ::close(fd);
      return base::PathError("read", path, err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

base::Result<std::string> fetchExpectedChecksum(const base::Context& ctx, const std::string& url,
                                                const std::string& sig_url, const std::string& archive_name) {
  // Each fetch has ten seconds. The list is capped at limits.checksum_list_bytes and the signature
  // at kMaxSignatureBytes.
  auto list = FetchSmall(ctx, url, std::chrono::seconds(10), static_cast<size_t>(limits.checksum_list_bytes));
  if (!list) return list.error();
  auto sig = FetchSmall(ctx, sig_url, std::chrono::seconds(10), kMaxSignatureBytes);
  if (!sig) return base::Wrap(sig.error(), "signature");
  // The signature covers the whole list, so no line is used before it verifies.
  if (auto st = verifySignature(releasePublicKey(), *list, *sig); !st) return st.error();
  std::string_view rest = *list;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Lines end with '\n'; a '\r' before it is dropped, and the last line may lack one.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxChecksumLine) return base::New("checksum list line too long");
    auto f = Fields(line);
    // A line must have exactly two fields, checksum then name. The first line whose name matches
    // wins, and other lines are skipped.
    if (f.size() == 2 && f[1] == archive_name) return std::string(f[0]);
  }
  return base::Errorf("checksum not found for {}", archive_name);
}

base::Result<std::string> downloadToTemp(const base::Context& ctx, const std::string& url) {
  // Allows 120 seconds for the archive.
  auto resp = releaseGet(ctx, url, std::chrono::seconds(120));
  if (!resp) return resp.error();
  if ((*resp)->status != 200) return base::Errorf("HTTP {}", (*resp)->status);
  auto tmp = NewTempFile("orvik-update-");
  if (!tmp) return tmp.error();
  auto [fd, path] = *tmp;
  // Captures copies of fd and path, so every failure below closes and deletes this temporary file.
  auto fail = [&, fd = fd, path = path](base::Error e) -> base::Result<std::string> {
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  };
  int64_t left = limits.archive_bytes;
  char buf[64 * 1024];
  // Reads at most limits.archive_bytes bytes; Download computes the checksum over what was
  // written.
  while (left > 0) {
    auto n = (*resp)->body->Read(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto st = WriteAll(fd, buf, *n, path); !st) return fail(st.error());
    left -= static_cast<int64_t>(*n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::PathError("close", path, err);
  }
  return path;
}

base::Result<std::string> extractBinary(const std::string& archive_path, const std::string& entry_name,
                                        const std::string& archive_name) {
  auto lib = LoadLibArchive();
  if (!lib) return lib.error();
  const LibArchive& A = **lib;
  std::unique_ptr<archive, ArchiveCloser> a(A.archive_read_new(), ArchiveCloser{&A});
  if (!a) return base::New("archive read error: out of memory");
  // The format is chosen by the archive name: ".zip" gets the zip reader, and anything else gets
  // gzip-filtered tar.
  if (base::HasSuffix(archive_name, ".zip")) {
    A.archive_read_support_format_zip(a.get());
  } else {
    A.archive_read_support_filter_gzip(a.get());
    A.archive_read_support_format_tar(a.get());
  }
  if (A.archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return ArchiveError(A, a.get());
  }
  archive_entry* entry = nullptr;
  for (;;) {
    int r = A.archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return base::Errorf("binary {} not found in archive", base::Quote(entry_name));
    // Warnings are tolerated; only results below ARCHIVE_WARN abort.
    if (r < ARCHIVE_WARN) return ArchiveError(A, a.get());
    const char* name = A.archive_entry_pathname(entry);
    // Only a regular file whose last path element equals entry_name matches, and the first match
    // is extracted.
    if (A.archive_entry_filetype(entry) == AE_IFREG && name && LastElement(name) == entry_name) break;
  }
  auto tmp = NewTempFile("orvik-binary-");
  if (!tmp) return tmp.error();
  auto [fd, path] = *tmp;
  auto fail = [&, fd = fd, path = path](base::Error e) -> base::Result<std::string> {
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  };
  int64_t total = 0;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = A.archive_read_data(a.get(), buf, sizeof buf);
    if (n < 0) return fail(ArchiveError(A, a.get()));
    if (n == 0) break;
    total += n;
    // The cap is checked before writing the chunk that crosses it, so the temporary file never
    // holds more than limits.binary_bytes.
    if (total > limits.binary_bytes) {
      return fail(base::Errorf("binary {} is larger than {} bytes", base::Quote(entry_name), limits.binary_bytes));
    }
    if (auto st = WriteAll(fd, buf, static_cast<size_t>(n), path); !st) return fail(st.error());
  }
  // The file is flushed to disk before its path is returned.
  if (::fsync(fd) != 0) return fail(base::PathError("sync", path, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::PathError("close", path, err);
  }
  return path;
}

base::Result<std::string> Download(const base::Context& ctx, std::string version) {
  if (base::HasPrefix(version, "v")) version.erase(0, 1);
  // Only letters, digits, dots and dashes pass, so the version cannot add slashes or path segments
  // to the URLs below.
  if (!validVersionText(version)) return base::Errorf("invalid version {}", base::Quote(version));
  auto base_url = cdnBaseURL();
  if (!base_url) return base_url.error();
  // For "1.2.3" the files fetched are "<base>/v1.2.3/checksums.txt", the same with ".sig", and
  // "<base>/v1.2.3/orvik_1.2.3_linux_amd64.tar.gz".
  std::string archive_name = "orvik_" + version + "_linux_amd64.tar.gz";
  std::string dir = *base_url + "/v" + version + "/";
  // The signed checksum is fetched before the archive, so a bad signature costs no large download.
  auto expected = fetchExpectedChecksum(ctx, dir + "checksums.txt", dir + "checksums.txt.sig", archive_name);
  if (!expected) return base::Wrap(expected.error(), "fetch checksums");
  auto archive_path = downloadToTemp(ctx, dir + archive_name);
  if (!archive_path) return base::Wrap(archive_path.error(), "download archive");
  // Deletes the archive on every return, success included. Only the extracted binary survives, and
  // the caller owns it.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_archive{*archive_path};
  auto actual = sha256File(*archive_path);
  if (!actual) return base::Wrap(actual.error(), "compute checksum");
  if (*actual != *expected) return base::Errorf("checksum mismatch: expected {}, got {}", *expected, *actual);
  auto bin = extractBinary(*archive_path, "orvik", archive_name);
  if (!bin) return base::Wrap(bin.error(), "extract binary");
  return *bin;
}

base::Status Apply(const base::Context& ctx, std::string version) {
  auto bin = Download(ctx, std::move(version));
  if (!bin) return bin.error();
  // The extracted binary is deleted once this function returns, whether or not replaceBinary
  // succeeded.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_bin{*bin};
  auto self = currentExecutable();
  if (!self) return base::Wrap(self.error(), "locate current binary");
  char resolved[PATH_MAX];
  // The symlink is resolved so that the real file is replaced, not the link that started the
  // process.
  if (!::realpath(self->c_str(), resolved)) {
    return base::Wrap(base::PathError("lstat", *self, errno), "resolve symlinks");
  }
  // An executable that a package installed is the package manager's to
  // replace; writing over it would be undone, or break, at the next upgrade.
  if (std::string pkg = packageOwner(resolved); !pkg.empty()) return base::New(packageUpdateHint(resolved, pkg));
  return replaceBinary(resolved, *bin);
}

base::Status ApplyDownloaded(const std::string& new_binary, const std::string& target) {
  // The argument order is swapped, because replaceBinary takes the target first.
  return replaceBinary(target, new_binary);
}

// A null function means the real Download.
Downloader::Downloader(DownloadFunc download) : download_(download ? std::move(download) : DownloadFunc(Download)) {}

Downloader::~Downloader() {
  // A binary still held, not handed out by Release, is deleted along with the Downloader.
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Result<std::string> Downloader::Get(const base::Context& ctx, const std::string& version) {
  // "v1.2.3" and "1.2.3" share the same cached file.
  std::string v(base::TrimPrefix(version, "v"));
  if (!path_.empty() && v == version_) {
    // The cached file is reused only while it still hashes to the checksum recorded at download
    // time. A changed or unreadable file is downloaded again.
    auto sum = sha256File(path_);
    if (sum && *sum == checksum_) return path_;
  }
  auto path = download_(ctx, v);
  if (!path) return path.error();
  auto sum = sha256File(*path);
  if (!sum) {
    ::unlink(path->c_str());
    return base::Wrap(sum.error(), "compute checksum");
  }
  // The previous file is deleted when the new download landed at a different path.
  if (!path_.empty() && path_ != *path) ::unlink(path_.c_str());
  version_ = v;
  path_ = *path;
  checksum_ = *sum;
  return path_;
}

std::optional<std::string> Downloader::Release() {
  if (path_.empty()) return std::nullopt;
  // After Release the caller owns the file. The destructor no longer deletes it, and the next Get
  // downloads afresh.
  std::string p = std::move(path_);
  path_.clear();
  version_.clear();
  checksum_.clear();
  return p;
}

}  // namespace orvik::update
