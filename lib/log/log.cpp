/*
 * Turns log records into single JSON lines, sends them to byte sinks, and keeps the process-wide
 * default logger. Logger::Log asks the handler's Enabled first, then builds a Record stamped with
 * the current time and passes it to Handle. JSONHandler renders that record with RenderLine
 * against its list of frames and writes the result to its sink. WithAttrs and WithGroup copy the
 * frames and return a new handler, so the handler they are called on never changes. The default
 * handler is a JSON handler on standard error, created on first use, and one mutex guards both
 * reading it and replacing it.
 */
#include "lib/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace orvik::log {

// The switch names all four enumerators; the trailing return covers a Level holding any other
// integer, such as static_cast<Level>(2), which prints as INFO.
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// The text is trimmed and lowercased first, so " Warning " gives kWarn; "info" and unrecognised
// text both fall through to kInfo.
Level ParseLevel(std::string_view text) {
  std::string t = base::ToLowerASCII(base::TrimSpace(text));
  if (t == "debug") return Level::kDebug;
  if (t == "warn" || t == "warning") return Level::kWarn;
  if (t == "error") return Level::kError;
  return Level::kInfo;
}

// A time attribute is stored as local RFC 3339 text with nanoseconds, while the line's own "time"
// field is formatted with milliseconds.
Value::Value(base::Time t) : v_(base::FormatRFC3339NanoLocal(t)) {}
// The group lives behind a shared_ptr to const, so copies of a Value share one attribute vector.
Value::Value(Group g) : v_(std::make_shared<const Group>(std::move(g))) {}

Attr GroupAttr(std::string key, Attrs attrs) { return Attr{std::move(key), Value(Value::Group(std::move(attrs)))}; }

namespace {

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  // write may accept only part of the buffer, so the loop drops the bytes already written and
  // tries again with the rest; EINTR retries, and any other error returns with errno in the
  // message.
  base::Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("write log line: errno {}", errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

 private:
  int fd_;
};

class Tee : public Sink {
 public:
  Tee(std::shared_ptr<Sink> a, std::shared_ptr<Sink> b) : a_(std::move(a)), b_(std::move(b)) {}
  // Both sinks are always written, even when the first fails; the first's error wins, and the
  // second's is returned only when the first succeeded.
  base::Status Write(std::string_view bytes) override {
    auto first = a_->Write(bytes);
    auto second = b_->Write(bytes);
    if (!first) return first;
    return second;
  }

 private:
  std::shared_ptr<Sink> a_, b_;
};

// KeySet remembers the keys written at one nesting level of a line.
struct KeySet {
  std::vector<std::string_view> keys;
  // Linear scan; returns false for a key already present. The stored string_views point into the
  // caller's attributes and literals, so those must outlive the set, as they do within one
  // RenderLine call.
  bool Add(std::string_view k) {
    for (auto existing : keys) {
      if (existing == k) return false;
    }
    keys.push_back(k);
    return true;
  }
};

void WriteAttrValue(std::string& out, const Value& v);

// first is shared across calls and tells whether a comma is needed; seen spans one object level.
// The first occurrence of a key wins, and a later duplicate is skipped together with its value. An
// empty or null group is skipped before Add, so it does not reserve its key.
void WriteAttrs(std::string& out, const Attrs& attrs, KeySet& seen, bool& first) {
  for (const Attr& a : attrs) {
    // An empty group adds nothing, as if it were not there.
    if (auto g = std::get_if<std::shared_ptr<const Value::Group>>(&a.value.get())) {
      if (!*g || (*g)->empty()) continue;
    }
    if (!seen.Add(a.key)) continue;
    if (!first) out.push_back(',');
    first = false;
    json::WriteString(out, a.key);
    out.push_back(':');
    WriteAttrValue(out, a.value);
  }
}

void WriteAttrValue(std::string& out, const Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) { out += "null"; }
    void operator()(const std::string& s) { json::WriteString(out, s); }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(int64_t i) { out += std::to_string(i); }
    void operator()(uint64_t u) { out += std::to_string(u); }
    // When FormatDouble yields no text, the value becomes a JSON string: NaN is detected by d !=
    // d, and otherwise the sign picks "+Inf" or "-Inf".
    void operator()(double d) {
      auto text = json::FormatDouble(d);
      if (text) {
        out += *text;
      } else {
        json::WriteString(out, d != d ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      }
    }
    void operator()(const json::Value& j) { json::WriteTo(out, j); }
    // A nested group gets its own KeySet, so keys dedupe only within that object; a null group
    // prints as {}.
    void operator()(const std::shared_ptr<const Value::Group>& g) {
      out.push_back('{');
      KeySet seen;
      bool first = true;
      if (g) WriteAttrs(out, *g, seen, first);
      out.push_back('}');
    }
  };
  std::visit(Visitor{out}, v.get());
}

// A JSON handler's fixed part: attributes added with WithAttrs, possibly
// inside groups opened with WithGroup.
struct Frame {
  std::string group;  // empty for the top level
  Attrs attrs;
};

// frames must hold at least one entry, because sets[0] and sets.back() are used. time, level and
// msg are pre-registered, so attributes with those names are dropped; first starts false because
// msg is already written. Example: frames [top {service}, "req"] with record {id:7} give
// ..."msg":"hello","service":"gateway","req":{"id":7}}. A group opened with no attributes still
// writes "req":{}.
std::string RenderLine(const Record& r, const std::vector<Frame>& frames) {
  std::string out;
  out.reserve(256);
  out += "{\"time\":";
  json::WriteString(out, base::FormatRFC3339MilliLocal(r.time));
  out += ",\"level\":";
  json::WriteString(out, LevelName(r.level));
  out += ",\"msg\":";
  json::WriteString(out, r.message);
  KeySet top;
  top.Add("time");
  top.Add("level");
  top.Add("msg");
  bool first = false;
  // Frame 0 is the top level; each later frame opens a nested object that
  // holds the following frames and, innermost, the record's attributes.
  std::vector<KeySet> sets(frames.size());
  sets[0] = top;
  size_t opened = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) {
      if (!first) out.push_back(',');
      json::WriteString(out, frames[i].group);
      out += ":{";
      first = true;
      ++opened;
    }
    WriteAttrs(out, frames[i].attrs, sets[i], first);
  }
  WriteAttrs(out, r.attrs, sets.back(), first);
  // Closes one brace per opened group, then the outer object, and ends the line with a newline.
  for (size_t i = 0; i < opened; ++i) out.push_back('}');
  out += "}\n";
  return out;
}

class JSONHandler : public Handler {
 public:
  JSONHandler(std::shared_ptr<Sink> sink, JSONHandlerOptions opts, std::vector<Frame> frames)
      : sink_(std::move(sink)), opts_(std::move(opts)), frames_(std::move(frames)) {
    // This guarantees the top-level frame that RenderLine requires.
    if (frames_.empty()) frames_.push_back(Frame{});
  }

  bool Enabled(const base::Context&, Level level) const override {
    // Compares the numeric values: with min_level kInfo (0), kDebug (-4) is rejected, and kWarn
    // (4) and kError (8) pass.
    return static_cast<int>(level) >= static_cast<int>(opts_.min_level);
  }

  void Handle(const base::Context&, const Record& record) override {
    std::string line = RenderLine(record, frames_);
    // A failing log sink has nowhere to report to; the line is dropped.
    base::IgnoreError(sink_->Write(line));
  }

  std::shared_ptr<Handler> WithAttrs(Attrs attrs) const override {
    // With no attributes, the copy shares the same sink, options and frames.
    if (attrs.empty()) return std::make_shared<JSONHandler>(*this);
    auto frames = frames_;
    // Attributes go into the innermost frame, so they land inside the most recently opened group.
    for (auto& a : attrs) frames.back().attrs.push_back(std::move(a));
    return std::make_shared<JSONHandler>(sink_, opts_, std::move(frames));
  }

  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    // An empty name opens no group.
    if (name.empty()) return std::make_shared<JSONHandler>(*this);
    auto frames = frames_;
    frames.push_back(Frame{std::move(name), {}});
    return std::make_shared<JSONHandler>(sink_, opts_, std::move(frames));
  }

 private:
  std::shared_ptr<Sink> sink_;
  JSONHandlerOptions opts_;
  std::vector<Frame> frames_;
};

class DiscardHandler : public Handler {
 public:
  // Because Enabled is false, Logger::Log returns before it reads the clock or builds a Record.
  bool Enabled(const base::Context&, Level) const override { return false; }
  void Handle(const base::Context&, const Record&) override {}
  std::shared_ptr<Handler> WithAttrs(Attrs) const override { return std::make_shared<DiscardHandler>(); }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return std::make_shared<DiscardHandler>(); }
};

// Function-local statics are built on first call, which avoids depending on the initialization
// order of globals.
std::mutex& DefaultMu() {
  static std::mutex mu;
  return mu;
}

// Read and assigned only under DefaultMu, in Default and SetDefault.
std::shared_ptr<Handler>& DefaultHandler() {
  static std::shared_ptr<Handler> h = NewJSONHandler(StderrSink());
  return h;
}

}  // namespace

std::shared_ptr<Sink> StderrSink() {
  // Every call returns the same FdSink for file descriptor 2.
  static std::shared_ptr<Sink> sink = std::make_shared<FdSink>(2);
  return sink;
}

std::shared_ptr<Sink> TeeSink(std::shared_ptr<Sink> a, std::shared_ptr<Sink> b) {
  return std::make_shared<Tee>(std::move(a), std::move(b));
}

std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Sink> sink, JSONHandlerOptions opts) {
  return std::make_shared<JSONHandler>(std::move(sink), std::move(opts), std::vector<Frame>{});
}

std::string FormatJSONLine(const Record& record, const Attrs& fixed) {
  // A single top-level frame holding fixed matches a handler created with WithAttrs(fixed) and no
  // groups.
  return RenderLine(record, {Frame{"", fixed}});
}

const base::Context& Logger::Ctx() {
  // The background context passed by the Logger methods that take none.
  static const base::Context bg = base::Context::Background();
  return bg;
}

void Logger::Log(const base::Context& ctx, Level level, std::string_view msg, Attrs attrs) const {
  // The Enabled check comes first, so a disabled level costs no clock read and no copy of the
  // message.
  if (!handler_->Enabled(ctx, level)) return;
  Record r{base::Now(), level, std::string(msg), std::move(attrs)};
  handler_->Handle(ctx, r);
}

Logger Default() {
  // Copies the handler pointer under the lock; the returned Logger keeps that handler even if
  // SetDefault replaces the default later.
  std::lock_guard<std::mutex> lock(DefaultMu());
  return Logger(DefaultHandler());
}

void SetDefault(Logger logger) {
  std::lock_guard<std::mutex> lock(DefaultMu());
  DefaultHandler() = logger.handler();
}

// Each call returns a logger with its own new DiscardHandler.
Logger Discard() { return Logger(std::make_shared<DiscardHandler>()); }

}  // namespace orvik::log
