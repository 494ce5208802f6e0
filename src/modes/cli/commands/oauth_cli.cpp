/*
 * Installs a temporary warn-level logger and prints the authorization URL for a connector's
 * browser sign-in. quietOAuthLogger swaps the process-wide default logger for a TextHandler that
 * writes key=value lines to standard error, and the closure it returns must be called to restore
 * the earlier logger. Quoted and AppendAttrs turn record messages and attributes into that line
 * format. The URL printers and StdoutWriter send output through a Writer, which flushes after each
 * write.
 */
#include "src/modes/cli/commands/oauth_cli.h"

#include <cstdio>
#include <memory>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/modes/cli/commands/shell_quote.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {

namespace {

namespace styles = orvik::tui::styles;

// A value stays bare only if it is non-empty and has no byte at or below space, no '"', '=' or
// DEL; bytes from 0x80 up stay bare. Otherwise it is wrapped in quotes and escaped: "a b" becomes
// "a b" in quotes, "" becomes two quotes, a tab becomes \x09 and a newline becomes \n.
std::string Quoted(const std::string& s) {
  bool plain = !s.empty();
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) plain = false;
  }
  if (plain) return s;
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Nested groups recurse with "key." added to the prefix, so a group "req" holding "id" yields
// "req.id=...". A null group adds nothing. A value of any other alternative leaves text empty and
// prints "key=".
void AppendAttrs(std::string& line, const std::string& prefix, const log::Attrs& attrs) {
  for (const auto& a : attrs) {
    const std::string key = prefix + a.key;
    const auto& v = a.value.get();
    std::string text;
    if (auto* s = std::get_if<std::string>(&v)) {
      text = Quoted(*s);
    } else if (auto* b = std::get_if<bool>(&v)) {
      text = *b ? "true" : "false";
    } else if (auto* i = std::get_if<int64_t>(&v)) {
      text = std::to_string(*i);
    } else if (auto* u = std::get_if<uint64_t>(&v)) {
      text = std::to_string(*u);
    } else if (auto* d = std::get_if<double>(&v)) {
      text = json::Write(json::Value(*d));
    } else if (auto* j = std::get_if<json::Value>(&v)) {
      text = Quoted(json::Write(*j));
    } else if (auto* g = std::get_if<std::shared_ptr<const log::Value::Group>>(&v)) {
      if (*g) AppendAttrs(line, key + ".", **g);
      continue;
    }
    line += " " + key + "=" + text;
  }
}

// TextHandler writes "level=WARN msg=... key=value" lines.
class TextHandler : public log::Handler {
 public:
  TextHandler(std::shared_ptr<log::Sink> sink, log::Level min, log::Attrs fixed = {})
      : sink_(std::move(sink)), min_(min), fixed_(std::move(fixed)) {}
  bool Enabled(const base::Context&, log::Level level) const override { return level >= min_; }
  void Handle(const base::Context&, const log::Record& r) override {
    std::string line = "level=";
    // Levels map coarsely. Anything at or above kError prints ERROR, anything at or above kWarn
    // prints WARN, and everything else prints INFO.
    line += r.level >= log::Level::kError ? "ERROR" : r.level >= log::Level::kWarn ? "WARN" : "INFO";
    line += " msg=" + Quoted(r.message);
    // Attributes fixed through WithAttrs come before the record's own attributes on the line.
    AppendAttrs(line, "", fixed_);
    AppendAttrs(line, "", r.attrs);
    base::IgnoreError(sink_->Write(line + "\n"));  // a lost warning line is not worth failing the sign-in
  }
  std::shared_ptr<log::Handler> WithAttrs(log::Attrs attrs) const override {
    log::Attrs all = fixed_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<TextHandler>(sink_, min_, std::move(all));
  }
  // The group name is discarded, so attributes added after WithGroup are printed without a group
  // prefix.
  std::shared_ptr<log::Handler> WithGroup(std::string) const override {
    return std::make_shared<TextHandler>(sink_, min_, fixed_);
  }

 private:
  std::shared_ptr<log::Sink> sink_;
  log::Level min_;
  log::Attrs fixed_;
};

}  // namespace

std::function<void()> quietOAuthLogger() {
  log::Logger previous = log::Default();
  // The minimum level is kWarn, so info and debug records from the sign-in are dropped rather than
  // shown.
  log::SetDefault(log::Logger(std::make_shared<TextHandler>(log::StderrSink(), log::Level::kWarn)));
  // The previous logger is captured by value, so calling the returned function restores it even if
  // the default changes in between.
  return [previous] { log::SetDefault(previous); };
}

void printAuthorizeURLWithHint(const Writer& out, const std::string& url, std::string_view hint) {
  out("\n" + styles::MutedStyle.Render("Open this URL in your browser:") + "\n" + styles::TextStyle.Render(url) +
      "\n\n" + styles::FaintStyle.Render("Waiting for authentication... " + std::string(hint)) + "\n");
}

std::function<void(const std::string&)> printAuthorizeURL(Writer out) {
  return [out](const std::string& url) { printAuthorizeURLWithHint(out, url, "Press Ctrl+C to cancel."); };
}

std::function<void(const std::string&)> printBatchAuthorizeURL(Writer out) {
  return [out](const std::string& url) {
    printAuthorizeURLWithHint(out, url, "Press Ctrl+C to skip this connector; press Ctrl+C again quickly to stop.");
  };
}

std::string configFlagSuffix(const std::string& config_path) {
  if (config_path.empty()) return "";
  // The path is shell-quoted so that a suggested command line still works when the path contains
  // spaces or quotes.
  return " -c " + shellQuote(config_path);
}

Writer StdoutWriter() {
  return [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    // The flush makes each prompt or URL appear at once, before the command blocks waiting on the
    // browser.
    std::fflush(stdout);
  };
}

}  // namespace orvik::cli::commands
