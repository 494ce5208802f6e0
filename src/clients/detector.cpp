/*
 * Implements the agent client model and the probes the adapters share. A Detector runs its
 * adapters in order, checking the context before each one, and turns an adapter's error into a
 * Client that carries the message. A detected Client is then inspected for its server count and
 * for the gateway's own entry. ToJSON renders the common server form. The version parsers all end
 * in Finish and cleanDisplayText, so each result is valid UTF-8 without control characters and at
 * most 128 characters. fillClientConfig records the file's path, existence and modification time
 * before it hands the path to the adapter's reader.
 */
#include "src/clients/detector.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>

#include "lib/base/process.h"
#include "lib/base/strings.h"

namespace orvik::clients {

using namespace std::chrono_literals;

// The function-local static is built on the first call and returned by reference, so every caller
// shares one list whose order is the order written here.
const std::vector<ClientType>& AllClientTypes() {
  static const std::vector<ClientType> kAll = {
      kClaudeDesktop, kCursor, kVSCode, kCline,       kClaudeCode, kWindsurf, kGoose,   kCodex,  kGrok,
      kOpenCode,      kGemini, kAntigravity, kRooCode, kAmazonQ,  kLMStudio, kOna,     kHermes, kZed,
  };
  return kAll;
}

std::string String(const ClientType& type) {
  // std::less<> makes the map transparent, so find can look up the ClientType directly.
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {kClaudeDesktop, "Claude Desktop"}, {kCursor, "Cursor"},        {kVSCode, "VS Code"},
      {kCline, "Cline"},                  {kClaudeCode, "Claude Code"}, {kWindsurf, "Windsurf"},
      {kGoose, "Goose"},                  {kCodex, "Codex"},          {kGrok, "Grok Build"},
      {kOpenCode, "OpenCode"},            {kGemini, "Gemini CLI"},    {kAntigravity, "Antigravity"},
      {kRooCode, "Roo Code"},             {kAmazonQ, "Amazon Q"},     {kLMStudio, "LM Studio"},
      {kOna, "Ona"},                      {kHermes, "Hermes"},        {kZed, "Zed"},
  };
  auto it = kNames.find(type);
  // An unknown id falls back to itself, so String("someagent") is "someagent".
  return it == kNames.end() ? type : it->second;
}

// Only "command" is written unconditionally, so a URL-only server still carries "command":"". Env
// and Headers come from std::map, so their keys come out sorted: headers {b:2,a:1} becomes
// {"a":"1","b":"2"}.
json::Value ToJSON(const MCPServerConfig& s) {
  json::Object o;
  if (!s.Name.empty()) o.Set("name", s.Name);
  o.Set("command", s.Command);
  if (!s.Args.empty()) {
    json::Array a;
    for (const auto& x : s.Args) a.push_back(x);
    o.Set("args", std::move(a));
  }
  auto map_value = [](const std::map<std::string, std::string>& m) {
    json::Object mo;
    for (const auto& [k, v] : m) mo.Set(k, v);
    return json::Value(std::move(mo));
  };
  if (!s.Env.empty()) o.Set("env", map_value(s.Env));
  if (!s.URL.empty()) o.Set("url", s.URL);
  if (!s.Headers.empty()) o.Set("headers", map_value(s.Headers));
  // Enabled is written only when it was explicitly set, so an explicit false is kept and an absent
  // value stays absent. IsEnabled reads absent as true.
  if (s.Enabled) o.Set("enabled", *s.Enabled);
  return o;
}

json::Value ToJSON(const ClientConfig& c) {
  json::Object o;
  if (c.MCPServers) {
    json::Object servers;
    // Each server goes under its map key. Its own Name appears inside only when it is non-empty.
    for (const auto& [name, s] : *c.MCPServers) servers.Set(name, ToJSON(s));
    o.Set("mcpServers", std::move(servers));
  }
  return o;
}

bool Client::HasMCPServers() const { return Config && Config->MCPServers && !Config->MCPServers->empty(); }

int Client::MCPServerCount() const {
  if (!Config || !Config->MCPServers) return 0;
  return static_cast<int>(Config->MCPServers->size());
}

// The lookup uses the exact key "orvik". That key with a foreign command, or with Enabled set to
// false, answers false.
bool Client::HasOrvikConfigured() const {
  if (!Config || !Config->MCPServers) return false;
  auto it = Config->MCPServers->find(kOrvikServerName);
  return it != Config->MCPServers->end() && isOrvikCommand(it->second.Command) && it->second.IsEnabled();
}

// isOrvikEntry ignores Enabled, so a disabled gateway entry is still excluded: {orvik disabled}
// gives 0 here while MCPServerCount gives 1.
int Client::NonOrvikMCPServerCount() const {
  if (!Config || !Config->MCPServers) return 0;
  int n = 0;
  for (const auto& [name, s] : *Config->MCPServers) {
    if (!isOrvikEntry(name, s)) ++n;
  }
  return n;
}

// Once the context has ended, the clients gathered so far are kept, err is set and the remaining
// adapters never run. A failed Detect still adds a Client with Type, display Name and the error
// text, so there is one entry for each adapter that ran.
DetectAllResult Detector::DetectAll(const base::Context& ctx) {
  DetectAllResult out;
  for (const auto& d : detectors_) {
    if (auto err = ctx.Err()) {
      out.err = *err;
      return out;
    }
    auto c = d->Detect(ctx);
    if (!c) {
      Client failed;
      failed.Type = d->Type();
      failed.Name = String(failed.Type);
      failed.Errors.push_back(c.error().message());
      out.clients.push_back(std::move(failed));
      continue;
    }
    out.clients.push_back(std::move(*c));
  }
  return out;
}

base::Result<std::vector<Client>> Detector::DetectInstalled(const base::Context& ctx) {
  auto all = DetectAll(ctx);
  // A context error discards the whole list, including clients that were already detected.
  if (all.err) return *all.err;
  std::vector<Client> out;
  for (auto& c : all.clients) {
    if (c.Installed) out.push_back(std::move(c));
  }
  return out;
}

// This is a linear scan, so when two adapters share a type the first one wins.
std::shared_ptr<ClientDetector> Detector::GetDetector(const ClientType& type) const {
  for (const auto& d : detectors_) {
    if (d->Type() == type) return d;
  }
  return nullptr;
}

// Backslashes become slashes so Windows paths split the same way. Trailing slashes are stripped,
// keeping a lone "/". The last element is then compared case-insensitively: "/opt/orvik/" ends in
// "orvik" and is true, while "/home/u/orvik/node" ends in "node" and is false.
bool isOrvikCommand(std::string_view command) {
  if (command.empty()) return false;
  std::string c(command);
  for (char& ch : c) {
    if (ch == '\\') ch = '/';
  }
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  size_t slash = c.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(c) : std::string_view(c).substr(slash + 1);
  return base::EqualFold(last, "orvik") || base::EqualFold(last, "orvik.exe");
}

bool isOrvikEntry(std::string_view name, const MCPServerConfig& server) {
  return name == kOrvikServerName && isOrvikCommand(server.Command);
}

namespace {

// A non-empty HOME wins, and an empty HOME means there is no home. Only an unset HOME falls back
// to the password database through reentrant getpwuid_r with a 4096-byte buffer. A failed lookup
// or an empty pw_dir gives nullopt.
std::optional<std::string> HomeDir() {
  if (auto h = base::Getenv("HOME"); h && !h->empty()) return *h;
  if (auto h = base::Getenv("HOME"); h) return std::nullopt;  // set but empty: no home
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

// Only "~" and "~/..." are expanded. "~foo", paths without a leading tilde, and every path when no
// home is known come back unchanged. Slashes after the tilde collapse and home's trailing slashes
// are dropped, so with home "/h/" the path "~//a" becomes "/h/a".
std::string expandPath(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  auto home = HomeDir();
  if (!home) return std::string(path);
  std::string_view rest = path.substr(1);
  if (rest.empty()) return *home;
  // "~name" is another user's home, not ours followed by "name".
  if (rest.front() != '/') return std::string(path);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string out = *home;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (rest.empty()) return out;
  return out + "/" + std::string(rest);
}

// An empty XDG_CONFIG_HOME counts as unset.
std::string xdgConfigHome() {
  if (auto x = base::Getenv("XDG_CONFIG_HOME"); x && !x->empty()) return *x;
  return expandPath("~/.config");
}

bool dirExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any successful stat counts, whether file or directory. stat follows symlinks, so a dangling link
// counts as absent.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The time keeps nanosecond precision from st_mtim.
base::Time getFileModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::kZeroTime;
  return base::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// An empty command and a failed lookup both become "", so callers only test for emptiness.
std::string lookPath(const std::string& command) {
  if (command.empty()) return "";
  auto p = base::LookPath(command);
  return p ? *p : "";
}

// The allow-list rejects every other byte, including any non-ASCII byte, before anything runs. The
// name then goes to pgrep as one argv element. Only a successful exit means running; a launch
// failure, a non-zero exit or the 2-second limit gives false. It runs under the Background
// context, so a caller's cancellation does not stop it.
bool isProcessRunning(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  base::ProcessOptions opts;
  opts.argv = {"pgrep", "-x", name};
  auto run = base::Run(base::Context::Background(), opts, 2s);
  return run && run->status.Success();
}

// The checks run cheapest first: each candidate path (tilde-expanded), then PATH when look_up is
// set and command is non-empty, then the process check. The process check's answer is final.
bool detectWithFallbacks(const std::vector<std::string>& candidates, bool look_up, const std::string& command,
                         const std::string& process) {
  for (const auto& c : candidates) {
    if (pathExists(expandPath(c))) return true;
  }
  if (look_up && !command.empty() && !lookPath(command).empty()) return true;
  if (!process.empty()) return isProcessRunning(process);
  return false;
}

std::vector<std::string> redirectedConfigPaths(const std::string& path) { return {path}; }

// argv is the command followed by args, run for at most 5 seconds within ctx. A non-zero exit
// becomes an error holding the status text. Stdout is returned raw, so "agent 3.1.4\n" keeps its
// newline.
base::Result<std::string> runVersionCommand(const base::Context& ctx, const std::string& command,
                                            const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  opts.argv = {command};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  auto run = base::Run(ctx, opts, 5s);
  if (!run) return run.error();
  if (!run->status.Success()) return base::New(run->status.String());
  return std::move(run->stdout_data);
}

// The text is made valid UTF-8 first so DecodeRune always steps over whole characters. C0 controls
// other than tab and line feed, DEL, and 0x80–0x9F are dropped and do not count toward max_chars.
// kept counts characters, not bytes: "ab€cd" with a limit of 3 keeps "ab€", which is 5 bytes.
std::string cleanDisplayText(std::string_view text, size_t max_chars) {
  std::string valid = base::ToValidUTF8(text);
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < valid.size() && kept < max_chars;) {
    base::Rune r = base::DecodeRune(valid, i);
    bool control = (r.value < 0x20 && r.value != '\t' && r.value != '\n') || r.value == 0x7f ||
                   (r.value >= 0x80 && r.value <= 0x9f);
    if (!control) {
      out.append(valid, i, r.size);
      ++kept;
    }
    i += r.size;
  }
  return out;
}

namespace {

// This is the character cap on every version string.
constexpr size_t kMaxVersionChars = 128;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of blanks split the text, and empty pieces are skipped, so leading, trailing or repeated
// blanks never produce an empty word.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Trimming before cleaning makes the cap count from the first visible character. Trimming after
// cleaning removes blanks that dropped controls or the cut leave at the edges.
std::string Finish(std::string_view s) {
  return std::string(base::TrimSpace(cleanDisplayText(base::TrimSpace(s), kMaxVersionChars)));
}

}  // namespace

std::string versionWholeOutput(std::string_view output) { return Finish(output); }

// The text is cleaned without a cap before it is split, so the line is taken from control-free
// text. Finish then caps that line alone: "1.0.3\nabc123\nx64\n" gives "1.0.3".
std::string versionFirstLine(std::string_view output) {
  std::string clean = cleanDisplayText(output, std::string::npos);
  std::string_view s = clean;
  size_t nl = s.find('\n');
  return Finish(nl == std::string_view::npos ? s : s.substr(0, nl));
}

std::string versionLastWord(std::string_view output) {
  std::string clean = cleanDisplayText(output, std::string::npos);
  std::string_view s = base::TrimSpace(clean);
  // A remark in parentheses after the version ("2.0.1 (Claude Code)") is
  // not the version.
  std::string_view body = s;
  // Each pass scans back from the final ')' with a depth count to its matching '(' and drops that
  // group when non-blank text precedes it. "v1 (build (nested))" matches at index 3 and leaves
  // "v1", and "1.0 (a) (b)" loses both groups.
  while (!body.empty() && body.back() == ')') {
    int depth = 0;
    size_t open = std::string_view::npos;
    for (size_t i = body.size(); i-- > 0;) {
      if (body[i] == ')') ++depth;
      if (body[i] == '(' && --depth == 0) {
        open = i;
        break;
      }
    }
    // A match at index 0 means the whole text is one group, so "(dev)" stays as it is.
    if (open == std::string_view::npos || open == 0) break;
    std::string_view before = base::TrimSpace(body.substr(0, open));
    if (before.empty()) break;
    body = before;
  }
  auto words = Words(body);
  // Two or more words give the last one, so "gemini version 1.2.3" gives "1.2.3". One word or a
  // blank body passes through Finish whole, and "  \n" gives "".
  if (words.size() >= 2) return Finish(words.back());
  return Finish(body);
}

}  // namespace orvik::clients

namespace orvik::clients {

bool hasLaunchTarget(const MCPServerConfig& server) { return !server.Command.empty() || !server.URL.empty(); }

// problems may be null, in which case skipped servers are dropped silently. Each kept server is
// copied into the result.
std::map<std::string, MCPServerConfig> launchableServers(const std::optional<ClientConfig>& config,
                                                         std::vector<std::string>* problems) {
  std::map<std::string, MCPServerConfig> out;
  if (!config || !config->MCPServers) return out;
  for (const auto& [name, server] : *config->MCPServers) {
    if (hasLaunchTarget(server)) {
      out.emplace(name, server);
    } else if (problems) {
      problems->push_back(fmt::format("server {} has neither a command nor a URL; skipped", base::Quote(name)));
    }
  }
  return out;
}

// Path and existence are always set. A missing file returns before LastModified and Config are
// touched. A read error is recorded in Errors instead of being returned, and a successful read may
// still hold nullopt.
void fillClientConfig(Client& c, const std::string& path,
                      const std::function<base::Result<std::optional<ClientConfig>>(const std::string&)>& read) {
  c.ConfigPath = path;
  c.ConfigExists = pathExists(path);
  if (!c.ConfigExists) return;
  c.LastModified = getFileModTime(path);
  auto cfg = read(path);
  if (cfg) {
    c.Config = std::move(*cfg);
  } else {
    c.Errors.push_back("could not parse config: " + cfg.error().message());
  }
}

}  // namespace orvik::clients
