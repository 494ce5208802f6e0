/*
 * Reads and writes agents' JSON config files and keeps timestamped backups of them. Reads decode
 * the mcpServers object into ClientConfig. Writes go through rewriteAgentFile, which takes an
 * exclusive flock on the resolved target, hands the current text to an edit callback, backs up the
 * old bytes and replaces the file atomically. mergeJSONServerList rebuilds the JSON text so that
 * top-level members and unmanaged server fields survive as raw text. Backups are named
 * path.backup.STAMP[.N], listed newest first and pruned to five, except older ones that still hold
 * servers found nowhere newer; a thread-local table lets lockAgentFileFor hold one lock across
 * several rewrites in the same thread.
 */
#include "src/clients/config_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <set>

#include <fmt/core.h>

#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/json/text.h"
#include "src/atomicfile/atomicfile.h"
#include "src/clients/uninstall.h"

namespace orvik::clients {
namespace {

// Fields the writer owns on a server entry, matched ignoring case; any other field of an existing
// entry is carried into the rewritten one.
const char* const kCommonKeys[] = {"name", "command", "args", "env", "url", "headers", "enabled"};

std::string_view KindName(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull: return "null";
    case json::Type::kBool: return "a boolean";
    case json::Type::kNumber: return "a number";
    case json::Type::kString: return "a string";
    case json::Type::kArray: return "an array";
    case json::Type::kObject: return "an object";
  }
  // Reached only for a type value outside the listed cases.
  return "a value";
}

base::Error TypeError(const json::Value& v, std::string_view where, std::string_view want) {
  return base::Errorf("cannot read {} as {} at {}", KindName(v), want, where);
}

base::Status DecodeString(const json::Value& v, std::string_view where, std::string& out) {
  // A null leaves out as it was, so a null value and a missing key read the same.
  if (v.IsNull()) return base::Ok();
  if (!v.IsString()) return TypeError(v, where, "a string");
  out = v.AsString();
  return base::Ok();
}

base::Status DecodeStringMap(const json::Value& v, std::string_view where, std::map<std::string, std::string>& out) {
  // A null clears the whole map, unlike DecodeString, which keeps the old value.
  if (v.IsNull()) {
    out.clear();
    return base::Ok();
  }
  if (!v.IsObject()) return TypeError(v, where, "an object of strings");
  for (const auto& m : v.AsObject()) {
    std::string s;
    if (auto st = DecodeString(m.value, fmt::format("{}.{}", where, m.name), s); !st) return st;
    out[m.name] = s;
  }
  return base::Ok();
}

base::Result<MCPServerConfig> DecodeServer(const json::Value& v, std::string_view where) {
  MCPServerConfig s;
  // A null server entry decodes to an empty config rather than an error.
  if (v.IsNull()) return s;
  if (!v.IsObject()) return TypeError(v, where, "an object");
  for (const auto& m : v.AsObject()) {
    std::string at = fmt::format("{}.{}", where, m.name);
    base::Status st = base::Ok();
    // Keys match ignoring case and unknown keys are skipped; when a key repeats in any casing, the
    // later value overwrites the earlier one.
    if (base::EqualFold(m.name, "name")) {
      st = DecodeString(m.value, at, s.Name);
    } else if (base::EqualFold(m.name, "command")) {
      st = DecodeString(m.value, at, s.Command);
    } else if (base::EqualFold(m.name, "url")) {
      st = DecodeString(m.value, at, s.URL);
    } else if (base::EqualFold(m.name, "env")) {
      st = DecodeStringMap(m.value, at, s.Env);
    } else if (base::EqualFold(m.name, "headers")) {
      st = DecodeStringMap(m.value, at, s.Headers);
    } else if (base::EqualFold(m.name, "args")) {
      if (m.value.IsNull()) {
        s.Args.clear();
      } else if (!m.value.IsArray()) {
        st = TypeError(m.value, at, "a list of strings");
      } else {
        s.Args.clear();
        // The loop stops at the first element that fails, and the error names that element by
        // index, as in mcpServers.x.args[2].
        for (size_t i = 0; i < m.value.AsArray().size() && st; ++i) {
          std::string a;
          st = DecodeString(m.value.AsArray()[i], fmt::format("{}[{}]", at, i), a);
          s.Args.push_back(a);
        }
      }
    } else if (base::EqualFold(m.name, "enabled")) {
      if (m.value.IsNull()) {
        s.Enabled.reset();
      } else if (!m.value.IsBool()) {
        st = TypeError(m.value, at, "a boolean");
      } else {
        s.Enabled = m.value.AsBool();
      }
    }
    if (!st) return st.error();
  }
  return s;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimJSONSpace(std::string_view s) {
  while (!s.empty() && IsJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Examples: a/b gives a, /b gives /, and a bare name gives the current directory.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The prefix is two spaces per depth level, so depth 3 gives six spaces, matching the
// newline-plus-six-spaces layout of the server fields written below.
json::WriteOptions EncodeAt(int depth) {
  json::WriteOptions o;
  o.escape_html = true;
  o.prefix = std::string(static_cast<size_t>(depth) * 2, ' ');
  o.indent = "  ";
  return o;
}

}  // namespace

base::Result<json::Value> readJSONFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Wrap(data.error(), "failed to read file");
  auto v = json::Parse(*data);
  if (!v) return base::Wrap(v.error(), "failed to parse JSON");
  return v;
}

base::Result<ClientConfig> decodeClientConfig(const json::Value& doc) {
  ClientConfig cfg;
  // A null document gives a config whose MCPServers is unset, the same result as a file with no
  // mcpServers key.
  if (doc.IsNull()) return cfg;
  if (!doc.IsObject()) return TypeError(doc, "the top level", "an object");
  for (const auto& m : doc.AsObject()) {
    // The key matches ignoring case; several matching keys add to one map, and a null one among
    // them clears what came before it.
    if (!base::EqualFold(m.name, "mcpServers")) continue;
    if (m.value.IsNull()) {
      cfg.MCPServers.reset();
      continue;
    }
    if (!m.value.IsObject()) return TypeError(m.value, m.name, "an object");
    if (!cfg.MCPServers) cfg.MCPServers.emplace();
    for (const auto& s : m.value.AsObject()) {
      auto server = DecodeServer(s.value, fmt::format("{}.{}", m.name, s.name));
      if (!server) return server.error();
      (*cfg.MCPServers)[s.name] = std::move(*server);
    }
  }
  return cfg;
}

base::Result<ClientConfig> readJSONClientConfig(const std::string& path) {
  auto doc = readJSONFile(path);
  if (!doc) return doc.error();
  auto cfg = decodeClientConfig(*doc);
  // readJSONFile has already wrapped read and parse errors, so only decode errors get the parse
  // prefix here.
  if (!cfg) return base::Wrap(cfg.error(), "failed to parse JSON");
  return cfg;
}

base::Result<std::string> mergeJSONServerList(std::string_view current, std::string_view list_key,
                                              const std::map<std::string, json::Object>& servers,
                                              const std::vector<std::string>& managed_keys,
                                              std::string_view marshal_error) {
  auto is_managed = [&](std::string_view key) {
    for (const auto& k : managed_keys) {
      if (base::EqualFold(key, k)) return true;
    }
    return false;
  };
  // Top-level members by decoded key; a later duplicate wins, as decoders do.
  std::map<std::string, std::string> members;
  std::string_view trimmed = TrimJSONSpace(current);
  // Empty, whitespace-only or null text starts from no members, so a new file gets just the server
  // list.
  if (!trimmed.empty() && trimmed != "null") {
    auto doc = json::TextDocument::Open(current, json::kStrict);
    if (!doc) return base::Wrap(doc.error(), "failed to parse existing config");
    if (doc->Root().type != json::Type::kObject) {
      return base::Wrap(base::New("the top-level value is not an object"), "failed to parse existing config");
    }
    // Only the raw text of each member is kept, so values this code never decodes are written back
    // byte for byte, apart from indentation.
    for (const auto& m : doc->Members(doc->Root())) members[m.name] = std::string(doc->Raw(m.value));
  }

  // The members each old server entry keeps: everything but the common keys.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> kept;
  std::map<std::string, bool> old_is_object;
  // An old list that is not an object contributes nothing, and an entry that is not an object
  // keeps no fields.
  if (auto it = members.find(std::string(list_key)); it != members.end()) {
    auto list = json::TextDocument::Open(it->second, json::kStrict);
    if (list && list->Root().type == json::Type::kObject) {
      for (const auto& server : list->Members(list->Root())) {
        bool is_object = server.value.type == json::Type::kObject;
        old_is_object[server.name] = is_object;
        auto& extra = kept[server.name];
        // A repeated server name keeps only the fields of its last occurrence.
        extra.clear();
        if (!is_object) continue;
        std::map<std::string, std::string> by_key;
        for (const auto& f : list->Members(server.value)) {
          // Example: an old entry with command x and timeout 5 keeps timeout, so a new server with
          // command y is written as command y plus timeout 5.
          if (!is_managed(f.name)) by_key[f.name] = std::string(list->Raw(f.value));
        }
        extra.assign(by_key.begin(), by_key.end());
      }
    }
  }

  // The new list, servers in byte order of their names (std::map's order).
  std::string list_text;
  // An empty server map writes {}, so the key stays present with no servers in it.
  if (servers.empty()) {
    list_text = "{}";
  } else {
    list_text = "{";
    bool first = true;
    for (const auto& [name, server] : servers) {
      std::string entry = "{";
      bool first_field = true;
      auto field = [&](const std::string& key, const std::string& value_text) {
        entry += first_field ? "\n      " : ",\n      ";
        first_field = false;
        entry += json::QuoteString(key, EncodeAt(3));
        entry += ": ";
        entry += value_text;
      };
      for (const auto& m : server) field(m.name, json::Write(m.value, EncodeAt(3)));
      // Kept fields follow the managed ones, and only for servers that exist in the new map and
      // were objects before; servers absent from the new map disappear along with their fields.
      if (auto k = kept.find(name); k != kept.end() && old_is_object[name]) {
        for (const auto& [key, raw] : k->second) {
          auto text = json::Reindent(raw, EncodeAt(3));
          if (!text) return base::Wrap(text.error(), marshal_error);
          field(key, *text);
        }
      }
      entry += "\n    }";
      list_text += first ? "\n    " : ",\n    ";
      first = false;
      list_text += json::QuoteString(name, EncodeAt(2));
      list_text += ": ";
      list_text += entry;
    }
    list_text += "\n  }";
  }

  std::string out = "{";
  // The new list replaces the old value or is added; like every member, it is then written in byte
  // order of keys, not in the file's order.
  members[std::string(list_key)] = list_text;
  bool first = true;
  for (const auto& [key, raw] : members) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += json::QuoteString(key, EncodeAt(1));
    out += ": ";
    // The list text was built already indented for depth 1, so only the other members are
    // reindented.
    if (key == list_key) {
      out += raw;
      continue;
    }
    auto text = json::Reindent(raw, EncodeAt(1));
    if (!text) return base::Wrap(text.error(), "failed to marshal JSON");
    out += *text;
  }
  out += "\n}";
  return out;
}

base::Result<std::string> mergeJSONMCPServers(std::string_view current,
                                              const std::map<std::string, MCPServerConfig>& servers,
                                              std::string_view list_key) {
  std::map<std::string, json::Object> entries;
  for (const auto& [name, server] : servers) entries[name] = ToJSON(server).AsObject();
  return mergeJSONServerList(current, list_key, entries,
                             std::vector<std::string>(std::begin(kCommonKeys), std::end(kCommonKeys)),
                             "failed to marshal mcpServers");
}

std::function<base::Time()>& backupClock() {
  // Callers can replace the function this returns; backups take their stamp from it.
  static std::function<base::Time()> clock = [] { return base::Now(); };
  return clock;
}

namespace {

std::string FormatBackupStamp(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm local;
  localtime_r(&secs, &local);
  // Gives local time as eight digits, a dash and six digits, 15 characters in all, the shape that
  // ValidStamp and ListCandidates expect; the fixed width makes string order equal time order.
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

bool ValidStamp(std::string_view s) {
  // Besides the shape, the fields must form a real calendar time: February 29 passes only in years
  // divisible by 4 but not by 100, or divisible by 400.
  if (s.size() != 15 || s[8] != '-') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  int hour = num(9, 2), minute = num(11, 2), second = num(13, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max_day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= max_day && hour <= 23 && minute <= 59 && second <= 59;
}

struct BackupCandidate {
  std::string path;
  std::string stamp;
  long counter;
};

std::vector<BackupCandidate> ListCandidates(const std::string& path) {
  std::vector<BackupCandidate> out;
  std::string dir = DirOf(path);
  // Only names of the form BASE.backup.STAMP or BASE.backup.STAMP.N in the same directory are
  // considered; temporary files start with a dot and never match.
  std::string prefix = BaseOf(path) + ".backup.";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!base::HasPrefix(name, prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    if (rest.size() < 15 || !ValidStamp(rest.substr(0, 15))) continue;
    long counter = 0;
    std::string_view tail = rest.substr(15);
    if (!tail.empty()) {
      // ".N": a later backup of the same second.
      if (tail.size() < 2 || tail.size() > 7 || tail[0] != '.' || tail[1] == '0') continue;
      bool digits = true;
      for (char c : tail.substr(1)) digits = digits && c >= '0' && c <= '9';
      if (!digits) continue;
      counter = std::stol(std::string(tail.substr(1)));
    }
    std::string full = dir + "/" + std::string(name);
    struct stat st;
    // lstat keeps symlinks and directories out, even when their names match.
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({full, std::string(rest.substr(0, 15)), counter});
  }
  closedir(d);
  // Newest first: a later stamp wins, then a higher counter within the same second.
  std::sort(out.begin(), out.end(), [](const BackupCandidate& a, const BackupCandidate& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.counter > b.counter;
  });
  return out;
}

// CreateBackupFile writes data to a new backup of path without ever
// replacing an existing one: the bytes go to a temporary file first, which
// is then linked under the first free name.
base::Result<std::string> CreateBackupFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string dir = DirOf(path);
  std::string name = BaseOf(path) + ".backup." + FormatBackupStamp(backupClock()());
  // mkstemp replaces the six X characters and creates the file exclusively; the leading dot keeps
  // the temporary name out of ListCandidates.
  std::string tmpl = dir + "/." + BaseOf(path) + ".backup.tmp.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) return base::PathError("open", tmpl, errno);
  std::string tmp(buf.data());
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::PathError(op, tmp, err);
  };
  // The backup gets the permission bits it was given, masked to 07777.
  if (::fchmod(fd, mode & 07777) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data is synced before the backup appears under its final name.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::PathError("close", tmp, errno);
  }
  // link fails with EEXIST rather than replacing a file, so the names STAMP, STAMP.1, STAMP.2 and
  // so on are tried in turn; the temporary name is removed on every exit.
  for (int n = 0; n < 100000; ++n) {
    std::string candidate = dir + "/" + name + (n == 0 ? "" : "." + std::to_string(n));
    if (::link(tmp.c_str(), candidate.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return candidate;
    }
    if (errno != EEXIST) {
      int err = errno;
      ::unlink(tmp.c_str());
      return base::PathError("link", candidate, err);
    }
  }
  ::unlink(tmp.c_str());
  return base::New("no free backup name");
}

unsigned ModeOrDefault(const std::string& path) {
  struct stat st;
  // A file that cannot be stat'ed gets 0600.
  if (::stat(path.c_str(), &st) != 0) return 0600;
  return st.st_mode & 07777;
}

}  // namespace

std::vector<std::string> findConfigBackups(const std::string& path) {
  std::vector<std::string> out;
  for (auto& c : ListCandidates(path)) out.push_back(std::move(c.path));
  return out;
}

void pruneConfigBackups(const std::string& path, int keep) {
  // A keep value below 1 disables pruning entirely, and nothing is removed while the count stays
  // within keep.
  if (keep < 1) return;
  auto all = ListCandidates(path);
  if (all.size() <= static_cast<size_t>(keep)) return;
  // An older backup may be the only place left that holds a server the user
  // will want back at uninstall: keep it while the file and the newer kept
  // backups lack one of its servers.
  std::shared_ptr<ClientDetector> holder;
  // cleaner may be null; in that case every backup beyond keep is removed.
  configCleanupMutator* cleaner = cleanupMutatorForPath(path, &holder);
  std::set<std::string> covered;
  auto names_of = [&](const std::string& file) -> std::optional<std::set<std::string>> {
    auto data = base::ReadFile(file);
    if (!data) return std::nullopt;
    auto entries = cleaner->cleanupNativeEntries(*data);
    if (!entries) return std::nullopt;
    return restorableServerNames(*entries);
  };
  // covered starts with the servers named in the live file and in the keep newest backups.
  if (cleaner) {
    if (auto names = names_of(path)) covered.insert(names->begin(), names->end());
    for (size_t i = 0; i < static_cast<size_t>(keep); ++i) {
      if (auto names = names_of(all[i].path)) covered.insert(names->begin(), names->end());
    }
  }
  for (size_t i = static_cast<size_t>(keep); i < all.size(); ++i) {
    if (cleaner) {
      // An older backup that names a server not yet covered is kept and its names join covered, so
      // among several old backups holding the same lost server only the newest survives. A backup
      // that cannot be read or parsed is removed.
      if (auto names = names_of(all[i].path)) {
        bool needed = false;
        for (const auto& n : *names) needed = needed || !covered.count(n);
        if (needed) {
          covered.insert(names->begin(), names->end());
          continue;
        }
      }
    }
    ::unlink(all[i].path.c_str());
  }
}

base::Result<std::string> backupConfigFile(const std::string& path) {
  // A missing file is an error here, whereas ensureConfigBackup backs up the bytes it is given.
  if (!pathExists(path)) return base::New("config file does not exist");
  auto data = base::ReadFile(path);
  if (!data) return base::Wrap(data.error(), "failed to create backup");
  auto made = CreateBackupFile(path, *data, ModeOrDefault(path));
  if (!made) return base::Wrap(made.error(), "failed to create backup");
  pruneConfigBackups(path, 5);
  return made;
}

base::Result<std::string> ensureConfigBackup(const std::string& path, std::string_view data, unsigned mode) {
  auto existing = ListCandidates(path);
  if (!existing.empty()) {
    auto newest = base::ReadFile(existing.front().path);
    // When the newest backup already holds exactly these bytes, its path is returned, so repeated
    // rewrites of an unchanged file add no copies.
    if (newest && *newest == data) return existing.front().path;
  }
  auto made = CreateBackupFile(path, data, mode);
  if (!made) return base::Wrap(made.error(), "failed to create backup");
  pruneConfigBackups(path, 5);
  return made;
}

base::Status atomicWriteFile(const std::string& path, std::string_view data) {
  auto target = atomicfile::ResolveTarget(path);
  struct stat before;
  // The owner is recorded before the write, because this process creates the replacement file.
  bool existed = target && ::stat(target->c_str(), &before) == 0;
  auto st = atomicfile::WriteFile(
      path, data, {atomicfile::PreserveMode(0600), atomicfile::DirMode(0755), atomicfile::ResolveSymlinks()});
  if (!st) return st;
  if (existed && (before.st_uid != geteuid() || before.st_gid != getegid())) {
    // Only a privileged process can give the file back; otherwise it stays ours.
    if (::chown(target->c_str(), before.st_uid, before.st_gid) != 0 && before.st_gid != getegid()) {
      [[maybe_unused]] int ignored = ::chown(target->c_str(), static_cast<uid_t>(-1), before.st_gid);
    }
  }
  return base::Ok();
}

base::Status copyFile(const std::string& src, const std::string& dst) {
  auto data = base::ReadFile(src);
  if (!data) return data.error();
  // The copy takes the source file's permission bits, or 0600 when the source cannot be stat'ed.
  return atomicfile::WriteFile(dst, *data,
                               {atomicfile::Mode(ModeOrDefault(src)), atomicfile::DirMode(0755),
                                atomicfile::ResolveSymlinks()});
}

namespace {

// LockedAgentFile is the open, exclusively flock'ed file that path names.
struct LockedAgentFile {
  int fd = -1;
  bool created = false;
  struct stat st {};
  LockedAgentFile() = default;
  // Moving hands over the descriptor, so only one object closes it.
  LockedAgentFile(LockedAgentFile&& o) noexcept : fd(o.fd), created(o.created), st(o.st) { o.fd = -1; }
  LockedAgentFile& operator=(LockedAgentFile&&) = delete;
  ~LockedAgentFile() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
};

base::Result<LockedAgentFile> LockAgentFile(const std::string& target) {
  // Up to 1000 attempts are made; each failed attempt closes its descriptor, which releases any
  // lock it took.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    LockedAgentFile f;
    f.fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0 && errno == ENOENT) {
      // The file is created with O_EXCL; EEXIST means another process made it first, and the loop
      // then opens that file instead.
      f.fd = ::open(target.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (f.fd < 0 && errno == EEXIST) continue;
      // created records that this call made the file, so it holds no user data and may be removed
      // if it is left empty.
      f.created = f.fd >= 0;
    }
    if (f.fd < 0) return base::PathError("open", target, errno);
    // flock waits for the exclusive lock and retries when a signal interrupts it.
    while (::flock(f.fd, LOCK_EX) != 0) {
      if (errno != EINTR) return base::PathError("flock", target, errno);
    }
    struct stat now;
    if (::fstat(f.fd, &f.st) != 0) return base::PathError("stat", target, errno);
    // Another writer may have replaced the file while we waited: the lock
    // must be on the file the path names now.
    if (::stat(target.c_str(), &now) != 0 || now.st_ino != f.st.st_ino || now.st_dev != f.st.st_dev) continue;
    return f;
  }
  return base::New("the file kept changing while waiting for its lock");
}

base::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  off_t off = 0;
  while (true) {
    // pread from an explicit offset reads the whole file whatever the descriptor's position.
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

// heldAgentFiles are the agent files this thread holds through
// lockAgentFileFor, by resolved path.
thread_local std::map<std::string, LockedAgentFile*> heldAgentFiles;

// Registers its file in heldAgentFiles for its lifetime, so rewriteAgentFile in the same thread
// reuses the lock instead of blocking on a second flock of the same file.
class heldAgentFileLock : public agentFileLock {
 public:
  heldAgentFileLock(std::string target, LockedAgentFile f) : target_(std::move(target)), file_(std::move(f)) {
    heldAgentFiles[target_] = &file_;
  }
  ~heldAgentFileLock() override {
    heldAgentFiles.erase(target_);
    struct stat now;
    // A file that this lock created, and that is still the same empty file, is removed again on
    // release.
    if (file_.created && ::stat(target_.c_str(), &now) == 0 && now.st_ino == file_.st.st_ino && now.st_size == 0) {
      ::unlink(target_.c_str());
    }
  }

 private:
  std::string target_;
  LockedAgentFile file_;
};

}  // namespace

base::Result<std::unique_ptr<agentFileLock>> lockAgentFileFor(const std::string& path) {
  auto target = atomicfile::ResolveTarget(path);
  if (!target) return base::Wrapf(target.error(), "failed to lock {}", path);
  if (auto st = atomicfile::MkdirAll(DirOf(*target), 0755); !st) return base::Wrapf(st.error(), "failed to lock {}", path);
  // A second lock in the same thread is refused, because a fresh flock on a new descriptor would
  // wait on this thread's own lock.
  if (heldAgentFiles.contains(*target)) return base::Errorf("failed to lock {}: already held by this thread", path);
  // A file that does not exist yet is not created just to carry the lock:
  // readers would take the empty file for a broken one. Its first write
  // locks it in rewriteAgentFile as usual.
  struct stat st;
  // For a missing file, a lock that holds nothing is returned.
  if (::stat(target->c_str(), &st) != 0 && errno == ENOENT) return std::unique_ptr<agentFileLock>(new agentFileLock());
  auto locked = LockAgentFile(*target);
  if (!locked) return base::Wrapf(locked.error(), "failed to lock {}", path);
  return std::unique_ptr<agentFileLock>(new heldAgentFileLock(*target, std::move(*locked)));
}

base::Status rewriteAgentFile(const std::string& path, const AgentFileEdit& edit) {
  auto target = atomicfile::ResolveTarget(path);
  if (!target) return base::Wrapf(target.error(), "failed to lock {}", path);
  if (auto st = atomicfile::MkdirAll(DirOf(*target), 0755); !st) return base::Wrapf(st.error(), "failed to lock {}", path);
  // The lock this thread already holds through lockAgentFileFor is used as
  // long as it is still on the file the path names.
  std::optional<LockedAgentFile> own;
  LockedAgentFile* locked = nullptr;
  // The held lock is used only while the path still names the locked inode; after a replacement, a
  // fresh lock is taken.
  if (auto held = heldAgentFiles.find(*target); held != heldAgentFiles.end()) {
    struct stat now;
    if (::stat(target->c_str(), &now) == 0 && now.st_ino == held->second->st.st_ino &&
        now.st_dev == held->second->st.st_dev) {
      locked = held->second;
    }
  }
  if (!locked) {
    auto l = LockAgentFile(*target);
    if (!l) return base::Wrapf(l.error(), "failed to lock {}", path);
    own.emplace(std::move(*l));
    locked = &*own;
  }
  // An empty file this call created only to carry the lock goes again when
  // nothing is written into it.
  auto drop_created = [&] {
    if (!own) return;  // the holder of the lock decides
    struct stat now;
    if (locked->created && ::stat(target->c_str(), &now) == 0 && now.st_ino == locked->st.st_ino && now.st_size == 0) {
      ::unlink(target->c_str());
    }
  };
  std::optional<std::string> current;
  // A file that this call just created has no previous content, so current stays empty and the
  // edit sees a missing file.
  if (!locked->created) {
    auto data = ReadAll(locked->fd, *target);
    if (!data) return base::Wrap(data.error(), "failed to read existing config");
    current = std::move(*data);
  }
  auto next = edit(current);
  if (!next) {
    drop_created();
    return next.error();
  }
  // An edit that returns no text, or the same text, writes nothing and makes no backup.
  if (!*next || (current && **next == *current)) {
    drop_created();
    return base::Ok();
  }
  if (current) {
    // The old bytes are backed up with the locked file's permission bits before the file is
    // replaced; a failed backup stops the write.
    if (auto b = ensureConfigBackup(path, *current, locked->st.st_mode & 07777); !b) {
      return base::Wrapf(b.error(), "failed to back up {}", path);
    }
  }
  if (auto st = atomicWriteFile(path, **next); !st) {
    drop_created();
    return base::Wrapf(st.error(), "failed to write {}", path);
  }
  return base::Ok();
}

base::Status updateJSONFileMCPServers(const std::string& path, const std::map<std::string, MCPServerConfig>& servers) {
  return rewriteAgentFile(path, [&](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
    auto merged = mergeJSONMCPServers(current.value_or(""), servers);
    if (!merged) return merged.error();
    return std::optional<std::string>(std::move(*merged));
  });
}

base::Status writeJSONMCPServers(const std::string& path, const ClientConfig& config) {
  static const std::map<std::string, MCPServerConfig> kNone;
  // An unset server list writes an empty list, removing every server.
  return updateJSONFileMCPServers(path, config.MCPServers ? *config.MCPServers : kNone);
}

bool parseableJSONC(std::string_view data) { return json::ValidJSONC(data); }

std::string jsonPathKeyEscaper(std::string_view name) { return json::EscapePathKey(name); }

}  // namespace orvik::clients
