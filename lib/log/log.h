// Structured logging: levels, ordered key/value attributes, groups, handlers.
//
//   log::Info("connector ready", {{"server", name}, {"tools", 12}});
//   log::Warn("closing rotated log file", {{"error", err}, {"stream", "app"}});
//   auto l = log::Default().With({{"service", "gateway"}});
//   l.InfoContext(ctx, "MCP request", {{"tool", tool}, {"duration", elapsed}});
//
// A Logger hands Records to a Handler. JSONHandler writes one JSON object per
// line: "time" (local time, three fractional digits), "level", "msg", the
// handler's fixed attributes, then the record's, in the order given. A key
// already written at the same level of a line is not written again.
//
// The default logger writes JSON lines at level info to standard error; it
// never writes to standard output, which may carry a protocol stream.
//
// Thread safety: Loggers and handlers may be used from any thread; the
// default logger may be replaced at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/time.h"
#include "lib/json/value.h"

namespace orvik::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// LevelName is "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);
// ParseLevel reads "debug", "info", "warn"/"warning", "error" in any case;
// anything else gives info.
Level ParseLevel(std::string_view text);

struct Attr;

// Value is one attribute value. Errors are kept as their text, durations as
// whole nanoseconds, times as RFC 3339 text.
class Value {
 public:
  using Group = std::vector<Attr>;

  Value() : v_(std::monostate{}) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<uint64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<uint64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(base::Duration d) : v_(static_cast<int64_t>(d.count())) {}
  Value(base::Time t);
  Value(const base::Error& e) : v_(e.message()) {}
  Value(json::Value j) : v_(std::move(j)) {}
  Value(Group g);

  using Variant = std::variant<std::monostate, std::string, bool, int64_t, uint64_t, double, json::Value,
                               std::shared_ptr<const Group>>;
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

struct Attr {
  std::string key;
  Value value;
};
using Attrs = std::vector<Attr>;

// GroupAttr nests attributes under one key.
Attr GroupAttr(std::string key, Attrs attrs);

struct Record {
  base::Time time;
  Level level;
  std::string message;
  Attrs attrs;
};

// Handler receives records. WithAttrs/WithGroup return new handlers that add
// fixed attributes or open a group for everything logged through them.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const base::Context& ctx, Level level) const = 0;
  virtual void Handle(const base::Context& ctx, const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(Attrs attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string name) const = 0;
};

// Sink is where a handler's bytes go: one call per line.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Status Write(std::string_view bytes) = 0;
};

// StderrSink writes each line with one write(2) to file descriptor 2.
std::shared_ptr<Sink> StderrSink();
// TeeSink writes to both sinks; the first one's failure is returned.
std::shared_ptr<Sink> TeeSink(std::shared_ptr<Sink> a, std::shared_ptr<Sink> b);

struct JSONHandlerOptions {
  Level min_level = Level::kInfo;
};

// NewJSONHandler writes JSON lines to sink.
std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Sink> sink, JSONHandlerOptions opts = {});

// FormatJSONLine renders what a JSON handler with the given fixed attributes
// writes for record (newline included). Exposed for tests and benchmarks.
std::string FormatJSONLine(const Record& record, const Attrs& fixed);

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Ctx(), Level::kDebug, msg, std::move(attrs)); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Ctx(), Level::kInfo, msg, std::move(attrs)); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Ctx(), Level::kWarn, msg, std::move(attrs)); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Ctx(), Level::kError, msg, std::move(attrs)); }
  void DebugContext(const base::Context& c, std::string_view msg, Attrs a = {}) const { Log(c, Level::kDebug, msg, std::move(a)); }
  void InfoContext(const base::Context& c, std::string_view msg, Attrs a = {}) const { Log(c, Level::kInfo, msg, std::move(a)); }
  void WarnContext(const base::Context& c, std::string_view msg, Attrs a = {}) const { Log(c, Level::kWarn, msg, std::move(a)); }
  void ErrorContext(const base::Context& c, std::string_view msg, Attrs a = {}) const { Log(c, Level::kError, msg, std::move(a)); }

  void Log(const base::Context& ctx, Level level, std::string_view msg, Attrs attrs) const;
  bool Enabled(const base::Context& ctx, Level level) const { return handler_->Enabled(ctx, level); }

  Logger With(Attrs attrs) const { return Logger(handler_->WithAttrs(std::move(attrs))); }
  Logger WithGroup(std::string name) const { return Logger(handler_->WithGroup(std::move(name))); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  static const base::Context& Ctx();
  std::shared_ptr<Handler> handler_;
};

// Default returns the process's default logger; SetDefault replaces it.
Logger Default();
void SetDefault(Logger logger);

// Discard is a logger that drops everything.
Logger Discard();

inline void Debug(std::string_view msg, Attrs attrs = {}) { Default().Debug(msg, std::move(attrs)); }
inline void Info(std::string_view msg, Attrs attrs = {}) { Default().Info(msg, std::move(attrs)); }
inline void Warn(std::string_view msg, Attrs attrs = {}) { Default().Warn(msg, std::move(attrs)); }
inline void Error(std::string_view msg, Attrs attrs = {}) { Default().Error(msg, std::move(attrs)); }

}  // namespace orvik::log
