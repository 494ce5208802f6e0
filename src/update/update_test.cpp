/*
 * Exercises the self-update code end to end against a local release server and a throwaway signing
 * key. The UpdateTest fixture points HOME, the config root, TMPDIR and the release base at private
 * places, so that Check, Download, ApplyDownloaded and replaceBinary touch only test files. Tests
 * that swap a global hook (releasePublicKey, limits, replaceRename, askElevation) put it back
 * before their assertions, so a failed assertion does not leak the change into later tests. Most
 * failure tests end with ExpectOldWorking, which checks that the old executable still runs and
 * that no staged or downloaded file is left.
 */
#include "src/update/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "lib/base/crypto.h"
#include "lib/base/error.h"
#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "src/testing/temp_dir.h"
#include "src/update/release_test_util.h"

namespace orvik::update {
namespace {

using testing_util::ReadText;
using testing_util::ScopedEnv;
using testing_util::TempDir;
using testing_util::WriteText;

// UpdateTest gives each test a private HOME, config root and temporary
// directory, a release server and a trusted test key, and an "installed"
// executable to replace.
class UpdateTest : public ::testing::Test {
 public:
  // Members are built in declaration order, so home_, tmp_ and server_ already exist when env_
  // reads their paths and URL here. The key hook captures this and reads key_ only when called,
  // after construction has finished.
  UpdateTest()
      : env_({{"HOME", home_.path()},
              {"XDG_CONFIG_HOME", home_.Join(".config")},
              {"TMPDIR", tmp_.path()},
              {"ORVIK_CDN_BASE", server_.URL()}}) {
    saved_key_ = releasePublicKey;
    releasePublicKey = [this] { return key_.Public(); };
    saved_limits_ = limits;
    // The "installed" executable is a shell script, so a test can run it and tell old from new by
    // its output.
    testing_util::MakeDirs(home_.Join("bin"));
    target_ = home_.Join("bin/orvik");
    WriteText(target_, "#!/bin/sh\necho old\n", 0755);
  }
  // Only the key hook and the limits are restored here; tests that change other hooks restore
  // those themselves.
  ~UpdateTest() override {
    releasePublicKey = saved_key_;
    limits = saved_limits_;
  }

  // Install downloads version and puts it over the target, as the update
  // paths do.
  base::Status Install(const std::string& version) {
    // Install follows the same order as the real update paths: download and verify, then replace
    // the target, then remove the downloaded file whether or not the replacement worked.
    auto bin = Download(base::Context::Background(), version);
    if (!bin) return bin.error();
    auto st = ApplyDownloaded(*bin, target_);
    ::unlink(bin->c_str());
    return st;
  }
  // Besides the content, the target must still run and keep mode 0755. The bin directory must hold
  // only the target, so no staged copy is left beside it, and TMPDIR must be empty, so no download
  // or extracted file is left either.
  void ExpectOldWorking() {
    EXPECT_EQ(ReadText(target_), "#!/bin/sh\necho old\n");
    EXPECT_EQ(Output(target_), "old\n");
    EXPECT_EQ(testing_util::ModeOf(target_), 0755u);
    EXPECT_THAT(testing_util::ListDir(home_.Join("bin")), ::testing::ElementsAre("orvik"));
    EXPECT_THAT(testing_util::ListDir(tmp_.path()), ::testing::IsEmpty());
  }

  TempDir home_, tmp_;
  FakeReleaseServer server_;
  ScopedEnv env_;
  SigningKey key_;
  std::function<std::string()> saved_key_;
  Limits saved_limits_;
  std::string target_;
  const std::string new_binary_ = "#!/bin/sh\necho new\n";
};

TEST(SemverNewer, Table) {
  struct Row {
    const char* candidate;
    const char* reference;
    bool newer;
  } rows[] = {
      {"1.10.0", "1.9.9", true},        {"2.0.0", "1.99.99", true},     {"v1.5.0", "1.4.2", true},
      {"1.5.0", "v1.5.0", false},       {"1.2.3", "1.2.3-rc.1", true},  {"1.2.3-rc.1", "1.2.3", false},
      {"1.2.3-rc.2", "1.2.3-rc.1", false}, {"1.2.3-rc.1", "1.2.3-rc.2", false}, {"9.9.9", "dev", false},
      {"9.9.9", "1.2", false},          {"9.9.9", "1.2.3+build.5", false}, {"1.2.3.4", "1.0.0", false},
      {"garbage", "1.0.0", false},      {"1.9.9", "1.10.0", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.candidate) + " vs " + r.reference);
    EXPECT_EQ(semverNewer(r.candidate, r.reference), r.newer);
  }
  // The leading "v" is dropped and the prerelease text after "-" is kept. For 1.2.3 the sum is
  // 1*100 + 2*10 + 3 = 123, which checks all three parts at once.
  ParsedSemver p = parseSemver("v1.2.3-beta");
  EXPECT_TRUE(p.valid);
  EXPECT_EQ(p.prerelease, "beta");
  EXPECT_EQ(p.major * 100 + p.minor * 10 + p.patch, 123);
}

// "daily" cannot be parsed and falls back to 24 hours. "90m" and "1h30m" both give 90 minutes.
// "0s" and "-5m" parse but are not positive, so they also fall back.
TEST(ParseCheckInterval, FallsBackToADayForEmptyBadAndNonPositive) {
  struct Row {
    const char* text;
    base::Duration want;
  } rows[] = {
      {"", std::chrono::hours(24)},      {"daily", std::chrono::hours(24)}, {"90m", std::chrono::minutes(90)},
      {"1h30m", std::chrono::minutes(90)}, {"0s", std::chrono::hours(24)},  {"-5m", std::chrono::hours(24)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(ParseCheckInterval(r.text), r.want);
  }
}

// The "//" row shows that every trailing slash is removed. The "127.0.0.1.example.com" row shows
// that a host that only begins like a loopback address is still treated as remote and refused over
// http. An empty value and an unset variable both give the built-in https base.
TEST(ReleaseBase, OnlyHttpsOrLoopbackHttp) {
  struct Row {
    std::optional<std::string> env;
    std::optional<std::string> want;  // nullopt: refused
  } rows[] = {
      {"https://cdn.example.com//", "https://cdn.example.com"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost:1", "http://localhost:1"},
      {"", "https://releases.orvik.dev"},
      {std::nullopt, "https://releases.orvik.dev"},
      {"http://cdn.example.com", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"ftp://cdn.example.com", std::nullopt},
      {"file:///tmp/releases", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.env.value_or("<unset>"));
    ScopedEnv env(std::vector<std::pair<std::string, std::optional<std::string>>>{{"ORVIK_CDN_BASE", r.env}});
    auto got = cdnBaseURL();
    if (r.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *r.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// Each refused text would change the release URL: "/.." climbs directories, "?" and "#" end the
// path, "%2f" encodes a slash, and a space or newline breaks the request. A lone "v" is empty once
// the prefix is dropped.
TEST(VersionText, OnlySafePathCharacters) {
  for (const char* ok : {"1.5.0", "v1.5.0-rc.1", "2.0.0-Beta"}) EXPECT_TRUE(validVersionText(ok)) << ok;
  for (const char* bad : {"", "v", "1.5.0/../../x", "1.5.0?x=1", "1.5.0%2f", "1.5 0", "1.5.0#", "1.5.0\n"}) {
    EXPECT_FALSE(validVersionText(bad)) << bad;
  }
}

// The cache is expected as indented JSON with latest_version first. The config directory must hold
// only update-check.json, so the file is written without leaving a temporary file behind.
TEST_F(UpdateTest, CheckReadsVersionAndCachesIt) {
  server_.Put("/VERSION", "v1.5.0\n");
  auto r = Check(base::Context::Background(), "1.4.2");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->CurrentVersion, "1.4.2");
  EXPECT_EQ(r->LatestVersion, "v1.5.0");
  EXPECT_TRUE(r->UpdateAvailable);

  std::string cache = ReadText(home_.Join(".config/orvik/update-check.json"));
  EXPECT_THAT(cache, ::testing::StartsWith("{\n  \"latest_version\": \"v1.5.0\",\n  \"checked_at\": \""));
  EXPECT_THAT(cache, ::testing::EndsWith("\"\n}"));
  EXPECT_THAT(testing_util::ListDir(home_.Join(".config/orvik")), ::testing::ElementsAre("update-check.json"));

  // A second Check overwrites the cache with the same version; the current version 1.5.0 equals
  // it, so no update is reported.
  auto same = Check(base::Context::Background(), "1.5.0");
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->UpdateAvailable);

  // ReadCachedResult makes no request and compares the cached "v1.5.0" with whatever current
  // version it is given.
  auto cached = ReadCachedResult("1.4.2");
  ASSERT_TRUE(cached.has_value()) << cached.error().message();
  EXPECT_EQ(cached->LatestVersion, "v1.5.0");
  EXPECT_TRUE(cached->UpdateAvailable);
  auto updated = ReadCachedResult("1.5.0");
  ASSERT_TRUE(updated.has_value());
  EXPECT_FALSE(updated->UpdateAvailable);
}

// A missing file and a file of only whitespace both fail, and none of these failures may create
// the cache file.
TEST_F(UpdateTest, CheckFailuresLeaveTheCacheAlone) {
  struct Row {
    std::optional<std::string> version_file;  // nullopt: 404
    std::string want;
  } rows[] = {
      {std::nullopt, "fetch VERSION: HTTP 404"},
      {"", "empty VERSION response"},
      {" \n\t ", "empty VERSION response"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    if (r.version_file) {
      server_.Put("/VERSION", *r.version_file);
    } else {
      server_.Remove("/VERSION");
    }
    auto got = Check(base::Context::Background(), "1.0.0");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), r.want);
    EXPECT_FALSE(testing_util::Exists(home_.Join(".config/orvik/update-check.json")));
  }
  // Swapping the base to remote http fails before any request is made, with the "is not https"
  // refusal.
  ScopedEnv http_base({{"ORVIK_CDN_BASE", std::string("http://releases.example.com")}});
  auto refused = Check(base::Context::Background(), "1.0.0");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("is not https"));
}

// The body is 59 spaces plus 11 characters, 70 bytes in all. Cutting at 64 keeps the spaces and
// "1.2.3", and trimming then leaves "1.2.3".
TEST_F(UpdateTest, CheckCutsTheVersionFileAt64Bytes) {
  server_.Put("/VERSION", std::string(59, ' ') + "1.2.3456789");
  auto r = Check(base::Context::Background(), "1.0.0");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->LatestVersion, "1.2.3");
}

// Making .config a regular file means the config root cannot be created. The check result is still
// returned, so a failed cache write does not fail Check.
TEST_F(UpdateTest, CheckSucceedsWhenTheCacheCannotBeWritten) {
  WriteText(home_.Join(".config"), "not a directory");
  server_.Put("/VERSION", "1.5.0");
  auto r = Check(base::Context::Background(), "1.4.0");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->UpdateAvailable);
}

// The extracted file is created with mode 0600, yet the target keeps 0755, because replaceBinary
// copies target's permission bits onto the new file. The README entry placed before the executable
// must be skipped.
TEST_F(UpdateTest, InstallsANewVersionInPlace) {
  server_.Release(key_, "1.5.0", TarGz({{"README", "docs"}, {"orvik", new_binary_}}));
  ASSERT_TRUE(Install("v1.5.0").has_value());
  EXPECT_EQ(ReadText(target_), new_binary_);
  EXPECT_EQ(testing_util::ModeOf(target_), 0755u);
  EXPECT_THAT(testing_util::ListDir(home_.Join("bin")), ::testing::ElementsAre("orvik"));
  EXPECT_THAT(testing_util::ListDir(tmp_.path()), ::testing::IsEmpty());
}

// The test expects dist/bin/orvik's content. So the first "orvik" entry, flagged true, is passed
// over as not a regular file, and the later other/orvik is never reached.
TEST_F(UpdateTest, ExtractionPicksTheFirstRegularFileNamedOrvik) {
  server_.Release(key_, "1.5.0",
                  TarGz({{"orvik", "", true}, {"dist/bin/orvik", new_binary_}, {"other/orvik", "second"}}));
  ASSERT_TRUE(Install("1.5.0").has_value());
  EXPECT_EQ(ReadText(target_), new_binary_);
}

// Each row prepares one bad release, and the error must contain the row's substring while the
// installed executable stays as it was.
TEST_F(UpdateTest, EveryRejectedReleaseLeavesTheOldExecutableWorking) {
  struct Row {
    const char* name;
    std::function<void(UpdateTest&)> setup;
    std::string version;
    std::string want;  // substring of the error
  } rows[] = {
      {"tampered archive",
       [](UpdateTest& t) {
         t.server_.Release(t.key_, "1.5.0", TarGz({{"orvik", t.new_binary_}}));
         // The archive is swapped after the list was signed, so the signature still holds but the
         // SHA-256 differs.
         t.server_.Put("/v1.5.0/orvik_1.5.0_linux_amd64.tar.gz", TarGz({{"orvik", "#!/bin/sh\necho evil\n"}}));
       },
       "1.5.0", "checksum mismatch: expected "},
      {"archive redirected off https",
       [](UpdateTest& t) {
         t.server_.Release(t.key_, "1.5.0", TarGz({{"orvik", t.new_binary_}}));
         t.server_.Redirect("/v1.5.0/orvik_1.5.0_linux_amd64.tar.gz", "http://example.invalid/orvik.tar.gz");
       },
       "1.5.0", "download archive: refusing to fetch \"http://example.invalid/orvik.tar.gz\": not https"},
      {"checksum list changed after signing",
       [](UpdateTest& t) {
         // Here the archive's real checksum is listed, but the list's bytes differ from the signed
         // ones, so the signature check fails first.
         std::string evil = TarGz({{"orvik", "#!/bin/sh\necho evil\n"}});
         t.server_.Release(t.key_, "1.5.0", evil);
         t.server_.Put("/v1.5.0/checksums.txt",
                       base::SHA256Hex(evil) + "  orvik_1.5.0_linux_amd64.tar.gz\n# edited\n");
       },
       "1.5.0", "fetch checksums: signature verification failed"},
      {"signed by another key",
       [](UpdateTest& t) {
         SigningKey other;
         t.server_.Release(other, "1.5.0", TarGz({{"orvik", t.new_binary_}}));
       },
       "1.5.0", "fetch checksums: signature verification failed"},
      {"unsigned checksum list",
       [](UpdateTest& t) {
         t.server_.Release(t.key_, "1.5.0", TarGz({{"orvik", t.new_binary_}}));
         t.server_.Remove("/v1.5.0/checksums.txt.sig");
       },
       "1.5.0", "fetch checksums: signature: HTTP 404"},
      {"build without a release key",
       [](UpdateTest& t) {
         t.server_.Release(t.key_, "1.5.0", TarGz({{"orvik", t.new_binary_}}));
         // An empty key stands for a build with no release key; every download must then refuse.
         releasePublicKey = [] { return std::string(); };
       },
       "1.5.0", "no valid release signing key"},
      {"http release base",
       [](UpdateTest& t) {
         t.server_.Release(t.key_, "1.5.0", TarGz({{"orvik", t.new_binary_}}));
         ::setenv("ORVIK_CDN_BASE", "http://releases.example.com", 1);
       },
       "1.5.0", "is not https"},
      {"oversized archive",
       [](UpdateTest& t) {
         t.server_.Release(t.key_, "1.5.0", TarGz({{"orvik", t.new_binary_}, {"pad", std::string(1 << 16, 'x')}}));
         // The download stops after 100 bytes, and the cut-off file cannot hash to the signed
         // checksum, so the cap shows up as "checksum mismatch".
         limits.archive_bytes = 100;
       },
       "1.5.0", "checksum mismatch"},
      {"entry expanding past the cap",
       [](UpdateTest& t) {
         // Eight MiB of zero bytes compresses to a small archive that passes the archive cap. The
         // 1 MiB binary cap (1048576 bytes) must stop extraction.
         t.server_.Release(t.key_, "1.5.0", TarGz({{"orvik", std::string(8 << 20, '\0')}}));
         limits.binary_bytes = 1 << 20;
       },
       "1.5.0", "extract binary: binary \"orvik\" is larger than 1048576 bytes"},
      {"no executable in the release",
       [](UpdateTest& t) { t.server_.Release(t.key_, "1.5.0", TarGz({{"README", "docs"}})); },
       "1.5.0", "extract binary: binary \"orvik\" not found in archive"},
      {"not a gzip archive", [](UpdateTest& t) { t.server_.Release(t.key_, "1.5.0", "plain text"); }, "1.5.0",
       "extract binary: "},
      {"upper-case digest",
       [](UpdateTest& t) {
         // The list is signed correctly but holds the digest in upper case. It still mismatches,
         // so the comparison with sha256File's lower-case hex is exact.
         std::string archive = TarGz({{"orvik", t.new_binary_}});
         std::string list = base::ToUpperASCII(base::SHA256Hex(archive)) + "  orvik_1.5.0_linux_amd64.tar.gz\n";
         t.server_.Release(t.key_, "1.5.0", archive);
         t.server_.Put("/v1.5.0/checksums.txt", list);
         t.server_.Put("/v1.5.0/checksums.txt.sig", t.key_.Sign(list));
       },
       "1.5.0", "checksum mismatch"},
      {"binary-mode marker",
       [](UpdateTest& t) {
         // A " *" binary-mode marker before the name makes the line unrecognised, so the archive's
         // name is not found at all.
         std::string archive = TarGz({{"orvik", t.new_binary_}});
         std::string list = base::SHA256Hex(archive) + " *orvik_1.5.0_linux_amd64.tar.gz\n";
         t.server_.Release(t.key_, "1.5.0", archive);
         t.server_.Put("/v1.5.0/checksums.txt", list);
         t.server_.Put("/v1.5.0/checksums.txt.sig", t.key_.Sign(list));
       },
       "1.5.0", "fetch checksums: checksum not found for orvik_1.5.0_linux_amd64.tar.gz"},
      {"version escaping its directory", [](UpdateTest&) {}, "1.5.0/../../evil", "invalid version"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // This row-level guard puts the base URL back after the "http release base" row's setenv. Key
    // and limits are copied too and restored right after Install, before any assertion can end the
    // loop.
    ScopedEnv keep_base({{"ORVIK_CDN_BASE", std::optional<std::string>(server_.URL())}});
    auto key = releasePublicKey;
    Limits keep = limits;
    r.setup(*this);
    auto st = Install(r.version);
    releasePublicKey = key;
    limits = keep;
    // Redirects are cleared so that one row's redirect cannot affect the next row's release.
    server_.ClearRedirects();
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr(r.want));
    ExpectOldWorking();
  }
}

// The extra lines cover a name for another platform, a line with one field, and a line with three
// fields ending in CRLF; none of them may stop the lookup.
TEST_F(UpdateTest, ChecksumListSkipsOtherLines) {
  std::string archive = TarGz({{"orvik", new_binary_}});
  server_.Release(key_, "1.5.0", archive,
                  "deadbeef  orvik_1.5.0_darwin_arm64.tar.gz\nonly-one-field\n"
                  "a b c\r\n");
  ASSERT_TRUE(Install("1.5.0").has_value());
  EXPECT_EQ(ReadText(target_), new_binary_);
}

// The target is made 0700 and the copy 0644. The target's mode stays 0700, showing that an
// identical target is left untouched rather than rewritten.
TEST_F(UpdateTest, ReplacingWithIdenticalContentChangesNothing) {
  ::chmod(target_.c_str(), 0700);
  std::string same = home_.Join("same");
  WriteText(same, ReadText(target_), 0644);
  ASSERT_TRUE(replaceBinary(target_, same).has_value());
  EXPECT_EQ(testing_util::ModeOf(target_), 0700u);
}

// The fake rename records what the staged copy holds when the rename is attempted, then fails.
TEST_F(UpdateTest, FailedRenameLeavesOldExecutableAndNoCopy) {
  std::string fresh = tmp_.Join("orvik-binary-x");
  WriteText(fresh, new_binary_, 0600);
  RenameFunc saved = replaceRename;
  std::string staged_seen;
  replaceRename = [&](const std::string& from, const std::string&) -> base::Status {
    staged_seen = ReadText(from);
    return base::New("rename: input/output error");
  };
  auto st = replaceBinary(target_, fresh);
  replaceRename = saved;
  ASSERT_FALSE(st.has_value());
  // The rename error is wrapped with the "replace binary: " prefix. ExpectOldWorking then shows
  // the staged copy was removed after the failure.
  EXPECT_EQ(st.error().message(), "replace binary: rename: input/output error");
  EXPECT_EQ(staged_seen, new_binary_);  // the copy was complete before the rename
  ::unlink(fresh.c_str());
  ExpectOldWorking();
}

// The child is killed at the moment of the rename, after the staged copy is written. The target
// must still hold the old, runnable executable with its mode. Leftover files are not checked here.
TEST_F(UpdateTest, KillDuringReplacementLeavesOldExecutable) {
  std::string fresh = home_.Join("fresh");
  WriteText(fresh, new_binary_, 0600);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    replaceRename = [](const std::string&, const std::string&) -> base::Status {
      ::raise(SIGKILL);
      return base::Ok();
    };
    (void)replaceBinary(target_, fresh);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ReadText(target_), "#!/bin/sh\necho old\n");
  EXPECT_EQ(Output(target_), "old\n");
  EXPECT_EQ(testing_util::ModeOf(target_), 0755u);
}

// An EACCES from the rename counts as a permission failure. With askElevation empty, the user gets
// the sudo hint and nothing is run with more rights.
TEST_F(UpdateTest, PermissionFailureSaysHowToUpdateAndDoesNotElevate) {
  std::string fresh = home_.Join("fresh");
  WriteText(fresh, new_binary_, 0600);
  RenameFunc saved = replaceRename;
  replaceRename = [](const std::string& from, const std::string& to) -> base::Status {
    return base::PathError("rename " + from, to, EACCES);
  };
  auto st = replaceBinary(target_, fresh);
  replaceRename = saved;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "permission denied: run 'sudo orvik update' to update " + target_);
  ExpectOldWorking();
}

// A relative redirect stays on the loopback server over http, so it is followed and the mirrored
// archive still has to match the signed checksum.
TEST_F(UpdateTest, RedirectsOnLoopbackAreFollowed) {
  std::string archive = TarGz({{"orvik", new_binary_}});
  server_.Release(key_, "1.5.0", archive);
  server_.Put("/mirror/orvik.tar.gz", archive);
  server_.Redirect("/v1.5.0/orvik_1.5.0_linux_amd64.tar.gz", "/mirror/orvik.tar.gz");
  ASSERT_TRUE(Install("1.5.0"));
  EXPECT_EQ(ReadText(target_), new_binary_);
}

// askElevation must be asked exactly once, for the target path. A "no" answer gives the same
// message as having no prompt at all.
TEST_F(UpdateTest, DeclinedElevationIsTheOrdinaryRefusal) {
  std::string fresh = home_.Join("fresh");
  WriteText(fresh, new_binary_, 0600);
  RenameFunc saved = replaceRename;
  replaceRename = [](const std::string& from, const std::string& to) -> base::Status {
    return base::PathError("rename " + from, to, EACCES);
  };
  std::vector<std::string> asked;
  askElevation = [&](const std::string& target) {
    asked.push_back(target);
    return false;
  };
  auto st = replaceBinary(target_, fresh);
  askElevation = nullptr;
  replaceRename = saved;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(asked, std::vector<std::string>{target_});
  EXPECT_EQ(st.error().message(), "permission denied: run 'sudo orvik update' to update " + target_);
  ExpectOldWorking();
}

// Uses the release signing script in the source tree to make the key pair and signature, and
// checks that its output is accepted by verifySignature and the checksum list parser. The test is
// skipped where the openssl command is missing.
TEST_F(UpdateTest, ReleaseSignedByTheScriptInstalls) {
  if (Output("command -v openssl").empty()) GTEST_SKIP() << "openssl command not installed";
  std::string script = std::string(ORVIK_SOURCE_DIR) + "/scripts/sign-release.sh";
  std::string key = home_.Join("release-key.pem");
  // The script's keygen prints the raw public key as hex, which is decoded into the 32 bytes the
  // key hook returns.
  std::string hex(base::TrimSpace(Output("sh " + script + " keygen " + key)));
  auto pub = base::HexDecode(hex);
  ASSERT_TRUE(pub.has_value()) << hex;
  releasePublicKey = [raw = *pub] { return raw; };

  std::string dir = home_.Join("v1.5.0");
  testing_util::MakeDirs(dir);
  std::string archive = TarGz({{"orvik", new_binary_}});
  WriteText(dir + "/orvik_1.5.0_linux_amd64.tar.gz", archive);
  ASSERT_EQ(std::system(("sh " + script + " sign " + key + " " + dir + " 2>/dev/null").c_str()), 0);
  server_.Put("/v1.5.0/orvik_1.5.0_linux_amd64.tar.gz", archive);
  server_.Put("/v1.5.0/checksums.txt", ReadText(dir + "/checksums.txt"));
  server_.Put("/v1.5.0/checksums.txt.sig", ReadText(dir + "/checksums.txt.sig"));
  auto st = Install("1.5.0");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(Output(target_), "new\n");
}

// As root, the directory's permission bits would not stop the write, so the test would prove
// nothing.
TEST_F(UpdateTest, UnwritableDirectoryIsRefusedWithoutElevation) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any directory";
  std::string fresh = home_.Join("fresh");
  WriteText(fresh, new_binary_, 0600);
  ::chmod(home_.Join("bin").c_str(), 0555);
  auto st = replaceBinary(target_, fresh);
  ::chmod(home_.Join("bin").c_str(), 0755);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "permission denied: run 'sudo orvik update' to update " + target_);
  ExpectOldWorking();
}

// The version is given with and without a leading "v" and both map to one download; Hits counts
// requests for the archive.
TEST_F(UpdateTest, SameUpdateFoundTwiceIsDownloadedOnce) {
  server_.Release(key_, "1.5.0", TarGz({{"orvik", new_binary_}}));
  server_.Release(key_, "1.6.0", TarGz({{"orvik", "#!/bin/sh\necho newer\n"}}));
  std::string path;
  {
    Downloader d;
    auto first = d.Get(base::Context::Background(), "v1.5.0");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto again = d.Get(base::Context::Background(), "1.5.0");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(server_.Hits("/v1.5.0/orvik_1.5.0_linux_amd64.tar.gz"), 1);

    // A file changed behind its back is fetched afresh.
    WriteText(*first, "changed", 0600);
    auto refetched = d.Get(base::Context::Background(), "1.5.0");
    ASSERT_TRUE(refetched.has_value());
    EXPECT_EQ(ReadText(*refetched), new_binary_);
    EXPECT_EQ(server_.Hits("/v1.5.0/orvik_1.5.0_linux_amd64.tar.gz"), 2);

    auto newer = d.Get(base::Context::Background(), "1.6.0");
    ASSERT_TRUE(newer.has_value());
    EXPECT_EQ(ReadText(*newer), "#!/bin/sh\necho newer\n");
    // Only one file is left in TMPDIR after switching to 1.6.0, so the earlier download was
    // removed when it was replaced.
    EXPECT_THAT(testing_util::ListDir(tmp_.path()), ::testing::SizeIs(1));
    path = *newer;
  }
  // The Downloader's destructor removes the file it still holds.
  EXPECT_FALSE(testing_util::Exists(path));
}

// A changed message, a signature one byte short, and an empty public key must each fail
// verification.
TEST(Signature, VerifiesOnlyTheSignedBytes) {
  SigningKey key;
  std::string sig = key.Sign("list");
  EXPECT_TRUE(verifySignature(key.Public(), "list", sig).has_value());
  EXPECT_FALSE(verifySignature(key.Public(), "list!", sig).has_value());
  EXPECT_FALSE(verifySignature(key.Public(), "list", sig.substr(1)).has_value());
  EXPECT_FALSE(verifySignature("", "list", sig).has_value());
}

// exec fails for a missing path, so the function returns, and the error must match the not-exist
// kind.
TEST(ExecProcess, ReturnsTheErrorWhenExecFails) {
  base::Error err = defaultExecProcess("/nonexistent/orvik", {"orvik"}, {});
  EXPECT_TRUE(base::Is(err, base::kErrNotExist)) << err.message();
}

}  // namespace
}  // namespace orvik::update
