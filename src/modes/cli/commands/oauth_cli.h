// What the terminal commands share around a connector's browser sign-in:
// the quiet logger that keeps the sign-in's routine records off the
// terminal, and the printers that show the authorization URL.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvik::cli::commands {

// Writer receives the text a command prints on standard output.
using Writer = std::function<void(std::string_view)>;

// `quietOAuthLogger` installs a default logger that writes warn and error
// records as one plain key=value line each on standard error and drops the
// rest; it returns the function that puts the previous logger back.
std::function<void()> quietOAuthLogger();

// `printAuthorizeURLWithHint` prints the authorization URL (whole, never
// shortened) between "Open this URL in your browser:" and
// "Waiting for authentication... <hint>".
void printAuthorizeURLWithHint(const Writer& out, const std::string& url, std::string_view hint);

// `printAuthorizeURL` (one connector) and `printBatchAuthorizeURL` (a
// batch, where Ctrl+C skips one connector) as sign-in URL callbacks.
std::function<void(const std::string&)> printAuthorizeURL(Writer out);
std::function<void(const std::string&)> printBatchAuthorizeURL(Writer out);

// `configFlagSuffix` is " -c <path>" (shell-quoted) for a given --config
// path, "" without one; suggested command lines end with it.
std::string configFlagSuffix(const std::string& config_path);

// StdoutWriter writes to standard output and flushes.
Writer StdoutWriter();

}  // namespace orvik::cli::commands
