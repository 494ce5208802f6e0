// Helpers shared by the aggregator's tests: a captured default logger,
// records built in memory, in-process MCP servers and a recording emitter.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/mcp/client.h"
#include "lib/mcp/server.h"
#include "lib/mcp/transport.h"
#include "src/core/aggregator.h"

namespace orvik::core::coretest {

// CaptureLog replaces the default logger while it lives and keeps every
// line (debug included) as parsed JSON.
class CaptureLog {
 public:
  CaptureLog() : old_(log::Default()), sink_(std::make_shared<Sink>()) {
    log::SetDefault(log::Logger(log::NewJSONHandler(sink_, {.min_level = log::Level::kDebug})));
  }
  ~CaptureLog() { log::SetDefault(old_); }

  std::vector<json::Value> Records() const {
    std::lock_guard<std::mutex> l(sink_->mu);
    std::vector<json::Value> out;
    for (const auto& line : sink_->lines) {
      if (auto v = json::Parse(line)) out.push_back(*v);
    }
    return out;
  }
  // With gives the records whose msg is msg.
  std::vector<json::Value> With(const std::string& msg) const {
    std::vector<json::Value> out;
    for (auto& r : Records()) {
      if (r.GetString("msg") == msg) out.push_back(r);
    }
    return out;
  }
  bool Has(const std::string& msg) const { return !With(msg).empty(); }
  std::string All() const {
    std::lock_guard<std::mutex> l(sink_->mu);
    std::string out;
    for (const auto& line : sink_->lines) out += line;
    return out;
  }

 private:
  struct Sink : log::Sink {
    std::mutex mu;
    std::vector<std::string> lines;
    base::Status Write(std::string_view bytes) override {
      std::lock_guard<std::mutex> l(mu);
      lines.emplace_back(bytes);
      return base::Ok();
    }
  };
  log::Logger old_;
  std::shared_ptr<Sink> sink_;
};

inline mcp::Tool MakeTool(std::string name, std::string description = "") {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = json::Object{{"type", "object"}};
  return t;
}

// HealthyRecord is a registered-looking record without a session.
inline std::shared_ptr<UpstreamClient> HealthyRecord(const std::string& name, std::vector<mcp::Tool> tools,
                                                     config::UpstreamServer cfg = {}) {
  auto r = std::make_shared<UpstreamClient>();
  r->Name = name;
  r->Config = std::move(cfg);
  r->Tools = std::move(tools);
  r->State = "healthy";
  r->TransportType = TransportLabel(r->Config);
  r->AuthMethod = detectAuthMethod(r->Config);
  return r;
}

// InProcessServer is an MCP server reached through in-memory transports;
// each Connect makes a new session to it.
class InProcessServer {
 public:
  explicit InProcessServer(std::string name, mcp::ServerOptions opts = {})
      : server_(mcp::Implementation{.name = std::move(name), .version = "9.9.9"}, std::move(opts)) {}
  ~InProcessServer() {
    for (auto& s : sessions_) base::IgnoreError(s->Close());
  }
  mcp::Server& server() { return server_; }

  void AddEcho(const std::string& name) {
    ASSERT_TRUE(server_.AddTool(MakeTool(name, "echoes"),
                                [name](const base::Context&, mcp::ServerSession&, const mcp::CallToolParams& p)
                                    -> base::Result<mcp::CallToolResult> {
                                  return mcp::CallToolResult{
                                      .content = {mcp::Content::Text(name + ":" + json::Write(p.arguments))}};
                                }));
  }

  // Connect gives a client connection made the way the aggregator makes
  // them (its options, with the tools/list_changed handler).
  base::Result<Aggregator::Connection> Connect(const base::Context& ctx, mcp::ClientOptions opts) {
    auto [client_side, server_side] = mcp::NewInMemoryTransports();
    auto ss = server_.Connect(ctx, *server_side);
    if (!ss) return ss.error();
    mcp::Transport* client_transport = client_side.get();
    {
      std::lock_guard<std::mutex> l(mu_);
      sessions_.push_back(*ss);
      transports_.push_back(std::move(client_side));
      transports_.push_back(std::move(server_side));
    }
    auto client = std::make_shared<mcp::Client>(mcp::Implementation{.name = "orvik", .version = "1.0.0"}, opts);
    auto cs = client->Connect(ctx, *client_transport);
    if (!cs) return cs.error();
    return Aggregator::Connection{client, *cs, 0};
  }

 private:
  mcp::Server server_;
  std::mutex mu_;
  std::vector<std::shared_ptr<mcp::ServerSession>> sessions_;
  std::vector<std::unique_ptr<mcp::Transport>> transports_;
};

// RecordingEmitter keeps every authentication event.
class RecordingEmitter : public AuthEventEmitter {
 public:
  struct Event {
    std::string kind, upstream, principal, reason;
    AuthDetails details;
    bool ctx_done = false;
  };
  base::Status RecordAuthFailure(const base::Context& ctx, const std::string& upstream, const std::string& principal,
                                 const std::string& reason, const AuthDetails& details) override {
    return Add({"failure", upstream, principal, reason, details, ctx.Done()});
  }
  base::Status RecordAuthSuccess(const base::Context& ctx, const std::string& upstream, const std::string& principal,
                                 const AuthDetails& details) override {
    return Add({"success", upstream, principal, "", details, ctx.Done()});
  }
  base::Status RecordTokenRefresh(const base::Context& ctx, const std::string& upstream,
                                  const AuthDetails& details) override {
    return Add({"refresh", upstream, "", "", details, ctx.Done()});
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

 private:
  base::Status Add(Event e) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(std::move(e));
    return base::Ok();
  }
  std::mutex mu_;
  std::vector<Event> events_;
};

inline std::string DetailText(const AuthDetails& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() || !it->second.IsString() ? "" : it->second.AsString();
}

}  // namespace orvik::core::coretest
