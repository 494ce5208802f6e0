/*
 * Removes the gateway's entry from every supported agent's configuration file, and on request
 * restores servers from backups. The driver gathers unique file targets from the adapters that
 * implement configCleanupMutator, and cleanupClientConfig handles each one in turn. For each file
 * it stats, reads, checks for the entry, gathers usable backups and computes the text-preserving
 * edit. It re-reads to confirm the bytes are unchanged, writes, then reads back to verify. When
 * servers were restored, a backup's own text may replace the edit so that the original layout
 * returns.
 */
#include "src/clients/uninstall.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/json/text.h"
#include "lib/toml/toml.h"
#include "lib/yaml/json.h"
#include "lib/yaml/parse.h"
#include "src/clients/config_files.h"

namespace orvik::clients {
namespace {

// Each attempt edits the bytes last read. If the re-read shows a change, the next attempt starts
// from the new bytes.
constexpr int kWriteAttempts = 3;

base::Result<cleanupFileStatus> RealStat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is a status with exists false; any other stat failure is an error.
    if (errno == ENOENT) return cleanupFileStatus{};
    return base::PathError("stat", path, errno);
  }
  return cleanupFileStatus{true, S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size)};
}

// WithRestoreError joins the remembered restore error in front of err.
base::Error WithRestoreError(const std::optional<base::Error>& restore_err, base::Error err) {
  // The restore failure stays in front, so a later failure reports both.
  if (!restore_err) return err;
  return base::Join({*restore_err, std::move(err)});
}

}  // namespace

std::string physicalConfigPathKey(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Each step falls back to the previous form on failure, so a path that does not exist yet still
  // gets an absolute, normalised key.
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path resolved = fs::canonical(abs, ec);
  if (ec) resolved = abs;
  return resolved.lexically_normal().string();
}

std::vector<cleanupTarget> uniqueCleanupTargets(const std::vector<std::shared_ptr<ClientDetector>>& adapters) {
  std::vector<cleanupTarget> out;
  std::set<std::string> seen;
  for (const auto& a : adapters) {
    // Adapters without the clean-up interface are skipped.
    auto* cleaner = dynamic_cast<configCleanupMutator*>(a.get());
    if (!cleaner) continue;
    for (const auto& raw : cleaner->cleanupConfigPaths()) {
      std::string path(base::TrimSpace(raw));
      if (path.empty()) continue;
      path = expandPath(path);
      std::string key = physicalConfigPathKey(path);
      // The set is keyed on the physical key. A file reached a second time, through a link or a
      // ".." step, is therefore kept only under the first adapter that named it.
      if (!seen.insert(key).second) continue;
      out.push_back({cleaner, String(a->Type()), path, key});
    }
  }
  return out;
}

// sameDocument reports whether two files of the format read as the same
// value (key order aside). A file that does not parse is never the same.
bool sameDocument(nativeFormat format, std::string_view a, std::string_view b) {
  switch (format) {
    case nativeFormat::kJSON: {
      // Comments are blanked before parsing, so two JSON files that differ only in comments
      // compare equal.
      auto x = json::Parse(json::BlankComments(a));
      auto y = json::Parse(json::BlankComments(b));
      return x && y && *x == *y;
    }
    case nativeFormat::kTOML: {
      auto x = toml::Parse(a);
      auto y = toml::Parse(b);
      return x && y && *x == *y;
    }
    case nativeFormat::kYAML: {
      auto x = yaml::Parse(a);
      auto y = yaml::Parse(b);
      // YAML documents are compared through their JSON form; either conversion failing counts as
      // different.
      if (!x || !y) return false;
      auto jx = yaml::ToJSON(*x);
      auto jy = yaml::ToJSON(*y);
      return jx && jy && *jx == *jy;
    }
  }
  return false;
}

// backupTextFor is the text of a backup, its gateway entry taken out, when
// that reads exactly as the restored file: writing it then gives the file
// back as it was before the gateway was added, layout and order included,
// and loses nothing written since.
std::optional<std::string> backupTextFor(configCleanupMutator& cleaner, std::string_view restored,
                                         const std::vector<usableNativeBackup>& backups) {
  const nativeFormat format = cleaner.cleanupEditSpec().format;
  // A backup taken before the gateway was added holds the user's own
  // bytes; one taken later only what a writer made of them.
  for (bool pristine : {true, false}) {
    for (const auto& b : backups) {
      auto clean = cleaner.cleanupNativeConfig(b.data, std::nullopt);
      // A backup the adapter cannot edit is skipped, and so is one whose HadOrvik does not belong
      // to the current pass.
      if (!clean || clean->HadOrvik == pristine) continue;
      // Suppose the restored file reads as {theme, mcpServers: {alpha, zeta}} and a pristine
      // backup holds the same value in another key order. That backup's text is returned, so its
      // order and spacing come back.
      if (sameDocument(format, clean->Data, restored)) return clean->Data;
    }
  }
  // When no backup matches, the caller keeps the edit's own output with the servers merged in.
  return std::nullopt;
}

std::vector<usableNativeBackup> usableNativeBackups(configCleanupMutator& cleaner,
                                                    const std::vector<std::string>& backup_paths,
                                                    const cleanupReadFunc& read, std::vector<std::string>* warnings) {
  std::vector<usableNativeBackup> out;
  for (const auto& path : backup_paths) {
    auto data = read(path);
    if (!data) {
      warnings->push_back(fmt::format("ignored unreadable backup {}: {}", path, data.error().message()));
      continue;
    }
    // A backup counts as valid only if the adapter's edit accepts it, whatever its name.
    if (auto edit = cleaner.cleanupNativeConfig(*data, std::nullopt); !edit) {
      warnings->push_back(fmt::format("ignored invalid backup {}: {}", path, edit.error().message()));
      continue;
    }
    // The order of backup_paths is kept, so indices here line up with backup_bytes and
    // RestoredPerBackup later on.
    out.push_back({path, std::move(*data)});
  }
  return out;
}

CleanupConfigResult cleanupClientConfig(const base::Context& ctx, bool restore, const cleanupStatFunc& stat,
                                        const cleanupReadFunc& read, const cleanupWriteFunc& write,
                                        configCleanupMutator& cleaner, const std::string& name,
                                        const std::string& path) {
  CleanupConfigResult r;
  r.ClientName = name;
  r.ConfigPath = path;
  // Backups are listed before any check, so even a cancelled or failed run reports them.
  r.BackupPaths = findConfigBackups(path);
  if (auto err = ctx.Err()) {
    r.Err = *err;
    return r;
  }

  auto st = stat(path);
  if (!st) {
    r.Err = base::Wrap(st.error(), "inspect current config");
    return r;
  }
  // A missing file gives an empty result without error.
  if (!st->exists) return r;
  if (!st->regular) {
    r.Err = base::New("current config is not a regular file");
    return r;
  }
  // An empty file is neither read nor parsed.
  if (st->size == 0) return r;

  auto current = read(path);
  if (!current) {
    r.Err = base::Wrap(current.error(), "read current config");
    return r;
  }
  auto first = cleaner.cleanupNativeConfig(*current, std::nullopt);
  if (!first) {
    r.Err = base::Wrap(first.error(), "read current config");
    return r;
  }
  // A file without the gateway entry is left untouched, even when restoring was asked for.
  if (!first->HadOrvik) return r;

  std::vector<usableNativeBackup> backups;
  std::optional<base::Error> restore_err;
  if (restore) {
    backups = usableNativeBackups(cleaner, r.BackupPaths, read, &r.Warnings);
    // A restore failure does not stop the run: the entry is still removed, and this error is
    // reported alongside.
    if (backups.empty()) {
      restore_err = base::New("restore connectors: no usable backup found");
    } else {
      // This value is provisional until the write, when it is replaced by the newest backup that
      // actually supplied a server.
      r.RestoredFrom = backups.front().path;
    }
  }
  nativeBackups backup_bytes;
  for (const auto& b : backups) backup_bytes.push_back(b.data);

  std::string bytes = std::move(*current);
  std::optional<nativeEdit> edit;
  for (int attempt = 0; attempt < kWriteAttempts && !edit; ++attempt) {
    if (auto err = ctx.Err()) {
      r.Err = WithRestoreError(restore_err, *err);
      return r;
    }
    // The backups' bytes are passed in, in the same order as backups.
    auto e = cleaner.cleanupNativeConfigFrom(bytes, backup_bytes);
    if (!e) {
      r.Err = WithRestoreError(restore_err, base::Wrap(e.error(), "edit native config"));
      return r;
    }
    if (!e->HadOrvik) {
      // Someone else took the entry out meanwhile: nothing left to write.
      r.OrvikRemoved = true;
      r.Err = restore_err;
      return r;
    }
    // Example: the file changes between the first read and this re-read. Attempt two then edits
    // the re-read bytes and re-reads once more. A match keeps that edit; three misses end the
    // loop.
    auto again = read(path);
    if (!again) {
      r.Err = WithRestoreError(restore_err, base::Wrap(again.error(), "re-read current config before write"));
      return r;
    }
    if (*again == bytes) {
      edit = std::move(*e);
    } else {
      bytes = std::move(*again);
    }
  }
  if (!edit) {
    r.Err = WithRestoreError(restore_err,
                             base::Errorf("config changed during all {} write attempts", kWriteAttempts));
    return r;
  }

  // The backup text is tried only when servers were restored, to give back the original layout.
  if (edit->RestoredCount > 0) {
    if (auto text = backupTextFor(cleaner, edit->Data, backups)) edit->Data = std::move(*text);
  }
  if (auto w = write(path, edit->Data); !w) {
    r.Err = WithRestoreError(restore_err, base::Wrap(w.error(), "write config"));
    return r;
  }
  // Reading back catches a writer that put the entry back after the write. That case is reported,
  // not retried.
  auto written = read(path);
  if (!written) {
    r.Err = WithRestoreError(restore_err, base::Wrap(written.error(), "verify written config"));
    return r;
  }
  auto verify = cleaner.cleanupNativeConfig(*written, std::nullopt);
  if (!verify) {
    r.Err = WithRestoreError(restore_err, base::Wrap(verify.error(), "verify written config"));
    return r;
  }
  if (verify->HadOrvik) {
    r.Err = WithRestoreError(restore_err, base::New("verify written config: Orvik was reintroduced by another writer"));
    return r;
  }
  r.OrvikRemoved = true;
  r.RestoredCount = edit->RestoredCount;
  // The bound covers a RestoredPerBackup whose length differs from backups.
  for (size_t i = 0; i < edit->RestoredPerBackup.size() && i < backups.size(); ++i) {
    if (edit->RestoredPerBackup[i] > 0) r.RestoredSources.push_back(backups[i].path);
  }
  // If no server came from a backup, the provisional newest usable backup stays in RestoredFrom.
  if (!r.RestoredSources.empty()) r.RestoredFrom = r.RestoredSources.front();
  // Success still carries the restore error when restoring was asked for but no backup was usable.
  r.Err = restore_err;
  return r;
}

std::vector<CleanupConfigResult> cleanupClientConfigsWithFileOps(
    const base::Context& ctx, const std::vector<std::shared_ptr<ClientDetector>>& adapters, bool restore,
    const cleanupStatFunc& stat, const cleanupReadFunc& read, const cleanupWriteFunc& write) {
  std::vector<CleanupConfigResult> out;
  for (const auto& t : uniqueCleanupTargets(adapters)) {
    auto r = cleanupClientConfig(ctx, restore, stat, read, write, *t.cleaner, t.name, t.path);
    if (r.ConfigPath.empty()) continue;
    // A file is reported only when its entry was removed, or it has backups, warnings or an error.
    // A file without the entry and without backups is left out.
    if (r.OrvikRemoved || !r.BackupPaths.empty() || !r.Warnings.empty() || r.Err) out.push_back(std::move(r));
  }
  return out;
}

std::vector<CleanupConfigResult> CleanupClientConfigs(const base::Context& ctx, bool restore) {
  Detector d = NewDetector();
  return cleanupClientConfigsWithFileOps(ctx, d.detectors(), restore, RealStat, base::ReadFile, atomicWriteFile);
}

configCleanupMutator* cleanupMutatorForPath(const std::string& path, std::shared_ptr<ClientDetector>* holder) {
  Detector d = NewDetector();
  // Matching is by physical key, so a path reaching the file through a link finds the adapter that
  // lists its target.
  std::string key = physicalConfigPathKey(path);
  for (const auto& a : d.detectors()) {
    auto* cleaner = dynamic_cast<configCleanupMutator*>(a.get());
    if (!cleaner) continue;
    for (const auto& p : cleaner->cleanupConfigPaths()) {
      std::string trimmed(base::TrimSpace(p));
      if (trimmed.empty() || physicalConfigPathKey(expandPath(trimmed)) != key) continue;
      *holder = a;
      return cleaner;
    }
  }
  return nullptr;
}

}  // namespace orvik::clients
