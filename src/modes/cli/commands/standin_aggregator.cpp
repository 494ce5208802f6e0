/*
 * Builds a GatewayAggregator that, on Start, creates one Conn per enabled upstream in the config,
 * connects them all on parallel threads and records each healthy upstream's tools, resources and
 * prompts. Tools are exposed to the agent as upstream name plus "__" plus tool name. index_ maps
 * that prefixed name back to the upstream and the original tool, which is how CallTool routes.
 * Resources and prompts are routed by scanning healthy connections for the first one that listed
 * them. Every call builds a pipeline::Request and hands Run a closure that reaches the upstream,
 * so the pipeline produces the response. Conn state shared between threads is read and written
 * under the shared mutex mu_, and Stop empties both maps and closes every session.
 */
#include "src/modes/cli/commands/standin_aggregator.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/base/process.h"
#include "lib/base/strings.h"
#include "lib/http/client.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/mcp/client.h"
#include "lib/mcp/jsonrpc.h"
#include "lib/mcp/stdio.h"
#include "lib/mcp/streamable.h"
#include "src/config/config.h"
#include "src/pipeline/pipeline.h"

namespace orvik::cli::commands {
namespace {

// One upstream connection, filled in by its own Connect thread and read under mu_ by the listing
// and call methods. state is empty until Connect sets it, so an upstream that is still connecting
// counts as not healthy everywhere. client.Name holds the upstream name so UpstreamCapabilities
// can find the Conn from a client pointer.
struct Conn {
  std::string name;
  config::UpstreamServer server;
  std::string state;  // "healthy", "failed", "timed_out"
  std::string reason;
  std::string transport;  // "stdio", "streamable-http"
  // Created by Connect before mcp::Client::Connect is called, which receives it by reference; the
  // Conn owns it.
  std::unique_ptr<mcp::Transport> transport_obj;
  std::shared_ptr<mcp::ClientSession> session;
  mcpfront::UpstreamClient client;
};

// ListAll follows next_cursor through every page of a list answer.
template <class Item, class Fetch, class Take>
base::Status ListAll(const Fetch& fetch, const Take& take, std::vector<Item>* out) {
  mcp::ListParams params;
  // Stops after at most 1000 pages; reaching that count ends the loop with Ok and whatever was
  // collected so far.
  for (int page = 0; page < 1000; ++page) {
    auto r = fetch(params);
    // The first failing page returns its error, and the items of earlier pages stay in out.
    if (!r.has_value()) return r.error();
    std::string next = r.value().next_cursor;
    for (auto& item : take(r.value())) out->push_back(std::move(item));
    // An empty cursor marks the last page: cursors "a", "b" and then "" fetch three pages, the
    // first with no cursor set.
    if (next.empty()) break;
    params.cursor = next;
  }
  return base::Ok();
}

class StandIn : public GatewayAggregator {
 public:
  // The config is held by value, so later changes to the caller's Config do not reach Start.
  StandIn(const config::Config& cfg, std::string version) : cfg_(cfg), version_(std::move(version)) {}
  // Destruction runs Stop, which closes any session that is still open.
  ~StandIn() override { Stop(); }

  // With no pipeline set, Run calls the upstream directly and nothing is recorded.
  void SetPipeline(std::shared_ptr<pipeline::Pipeline> p) override { pipeline_ = std::move(p); }
  void SetAuthEventEmitter(std::shared_ptr<observability::EventRecorder>) override {}
  void SetOnUpstreamReady(UpstreamReadyFunc fn) override {
    std::unique_lock lock(mu_);
    ready_ = std::move(fn);
  }

  void Start(const base::Context& ctx) override {
    std::vector<std::shared_ptr<Conn>> conns;
    // Disabled upstreams get no Conn, so they never appear in UpstreamInfos or in any list.
    for (const auto& [name, server] : cfg_.Upstream) {
      if (!server.Enabled) continue;
      auto c = std::make_shared<Conn>();
      c->name = name;
      c->server = server;
      c->client.Name = name;
      // An upstream with a Command runs as a stdio child process; any other is reached over
      // streamable HTTP at its URL.
      c->transport = server.Command.empty() ? "streamable-http" : "stdio";
      conns.push_back(c);
    }
    {
      std::unique_lock lock(mu_);
      // Publishing before connecting lets UpstreamInfos report the upstreams while they connect,
      // with an empty state.
      for (auto& c : conns) conns_[c->name] = c;
    }
    std::vector<std::thread> threads;
    // One thread per upstream, each holding its own shared_ptr to the Conn. Joining them all means
    // Start returns only after every connect has finished, failed or timed out.
    for (auto& c : conns) threads.emplace_back([this, c, ctx] { Connect(ctx, *c); });
    for (auto& t : threads) t.join();
    std::unique_lock lock(mu_);
    for (auto& c : conns) {
      if (c->state != "healthy") continue;
      // Built after all joins, so it holds only healthy upstreams' tools: upstream "files" with
      // tool "read" gives key "files__read" mapped to ("files", "read"). If two prefixed names
      // coincide, the later map entry overwrites the earlier.
      for (const auto& t : c->client.Tools) index_[c->name + "__" + t.name] = {c->name, t.name};
    }
  }

  void Stop() override {
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::unique_lock lock(mu_);
      // Clearing both maps under the lock makes later calls fail with "tool not found" or
      // "upstream not connected". The local copies keep each Conn alive for its closer.
      stopped_ = true;
      for (auto& [_, c] : conns_) conns.push_back(c);
      conns_.clear();
      index_.clear();
    }
    std::vector<std::thread> closers;
    for (auto& c : conns) {
      // Sessions close on parallel threads so one slow upstream does not hold up the rest; a Conn
      // that never got a session is skipped.
      if (c->session) closers.emplace_back([c] { (void)c->session->Close(); });
    }
    for (auto& t : closers) t.join();
  }

  // Lists every enabled upstream, healthy or not, with ToolCount taken from whatever was listed.
  // The result is sorted with base::CompareFold rather than left in the map's key order.
  std::vector<UpstreamInfo> UpstreamInfos() override {
    std::shared_lock lock(mu_);
    std::vector<UpstreamInfo> out;
    for (const auto& [_, c] : conns_) {
      out.push_back({.Name = c->name, .State = c->state, .StateReason = c->reason, .TransportType = c->transport,
                     .ToolCount = static_cast<int>(c->client.Tools.size())});
    }
    std::sort(out.begin(), out.end(),
              [](const UpstreamInfo& a, const UpstreamInfo& b) { return base::CompareFold(a.Name, b.Name) < 0; });
    return out;
  }

  // Returns copies renamed with the same prefix as the index_ keys, so any name from this list can
  // be passed straight to CallTool.
  std::vector<mcp::Tool> GetAllTools() override {
    std::shared_lock lock(mu_);
    std::vector<mcp::Tool> out;
    for (const auto& [_, c] : conns_) {
      if (c->state != "healthy") continue;
      for (auto t : c->client.Tools) {
        t.name = c->name + "__" + t.name;
        out.push_back(std::move(t));
      }
    }
    return out;
  }
  // Resources and prompts keep their own URIs and names without a prefix; ReadResource and
  // GetPrompt find their owner by scanning.
  std::vector<mcp::Resource> GetAllResources() override {
    std::shared_lock lock(mu_);
    std::vector<mcp::Resource> out;
    for (const auto& [_, c] : conns_) {
      if (c->state == "healthy") out.insert(out.end(), c->client.Resources.begin(), c->client.Resources.end());
    }
    return out;
  }
  std::vector<mcp::Prompt> GetAllPrompts() override {
    std::shared_lock lock(mu_);
    std::vector<mcp::Prompt> out;
    for (const auto& [_, c] : conns_) {
      if (c->state == "healthy") out.insert(out.end(), c->client.Prompts.begin(), c->client.Prompts.end());
    }
    return out;
  }
  // Looks the Conn up by client->Name. A null client or an unknown name gives empty lists;
  // otherwise copies are taken under the shared lock.
  mcpfront::UpstreamLists UpstreamCapabilities(const mcpfront::UpstreamClient* client) override {
    std::shared_lock lock(mu_);
    if (!client) return {};
    auto it = conns_.find(client->Name);
    if (it == conns_.end()) return {};
    return {it->second->client.Tools, it->second->client.Resources, it->second->client.Prompts};
  }

  base::Result<mcp::CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                             const json::Object& arguments) override {
    std::shared_ptr<Conn> c;
    std::string tool;
    {
      // The lock is held only while the route is resolved. The Conn is then held by shared_ptr, so
      // the call can go on even if Stop clears the maps meanwhile.
      std::shared_lock lock(mu_);
      auto it = index_.find(name);
      if (it == index_.end()) return base::Errorf("tool not found: {}", name);
      auto ct = conns_.find(it->second.first);
      if (ct == conns_.end()) return base::Errorf("upstream not connected: {}", it->second.first);
      c = ct->second;
      tool = it->second.second;
    }
    // An upstream that is not healthy is refused with its state and reason, e.g. upstream "files"
    // unavailable (state=failed): followed by the stored message.
    if (auto st = Healthy(*c); !st) return st.error();
    auto req = NewCallRequest(ctx, *c, pipeline::kRequestTypeToolCall, "tools/call");
    req->ToolName = tool;
    // The closure below parses req->ToolParams again when it runs, so the upstream receives
    // whatever that field holds at that moment, not the arguments passed in here.
    req->ToolParams = json::Write(json::Value(arguments));
    json::Object params{{"name", json::Value(tool)}, {"arguments", json::Value(arguments)}};
    AddMeta(ctx, params);
    // RawRequest is the MCP request rendered as JSON, with _meta added when the context carries
    // request meta.
    req->RawRequest = json::Write(json::Object{{"method", "tools/call"}, {"params", json::Value(params)}});
    return Run<mcp::CallToolResult>(ctx, req, &pipeline::Response::ToolResult,
                                    [c, req](const base::Context& call_ctx) {
                                      mcp::CallToolParams p{.name = req->ToolName};
                                      // If the text no longer parses, the arguments stay unset
                                      // instead of failing the call.
                                      if (auto parsed = json::Parse(req->ToolParams); parsed) p.arguments = *parsed;
                                      if (auto meta = pipeline::RequestMetaFromContext(call_ctx)) p.meta = *meta;
                                      return c->session->CallTool(call_ctx, p);
                                    });
  }

  base::Result<mcp::ReadResourceResult> ReadResource(const base::Context& ctx, const std::string& uri) override {
    // Picks the first healthy upstream, in name order of conns_, that listed this exact URI; a URI
    // offered by two upstreams always goes to the name that sorts first.
    auto c = FindFirst([&](const Conn& conn) {
      return std::any_of(conn.client.Resources.begin(), conn.client.Resources.end(),
                         [&](const mcp::Resource& r) { return r.uri == uri; });
    });
    if (!c) return base::Errorf("resource not found: {}", uri);
    auto req = NewCallRequest(ctx, *c, pipeline::kRequestTypeResourceRead, "resources/read");
    req->ResourceURI = uri;
    json::Object params{{"uri", json::Value(uri)}};
    AddMeta(ctx, params);
    req->RawRequest = json::Write(json::Object{{"method", "resources/read"}, {"params", json::Value(params)}});
    return Run<mcp::ReadResourceResult>(ctx, req, &pipeline::Response::ResourceResult,
                                        [c, req](const base::Context& call_ctx) {
                                          mcp::ReadResourceParams p{.uri = req->ResourceURI};
                                          if (auto meta = pipeline::RequestMetaFromContext(call_ctx)) p.meta = *meta;
                                          return c->session->ReadResource(call_ctx, p);
                                        });
  }

  base::Result<mcp::GetPromptResult> GetPrompt(const base::Context& ctx, const std::string& name,
                                               const std::map<std::string, std::string>& arguments) override {
    auto c = FindFirst([&](const Conn& conn) {
      return std::any_of(conn.client.Prompts.begin(), conn.client.Prompts.end(),
                         [&](const mcp::Prompt& p) { return p.name == name; });
    });
    if (!c) return base::Errorf("prompt not found: {}", name);
    json::Object args;
    // The string arguments become a JSON object so they travel in PromptParams the same way tool
    // arguments do.
    for (const auto& [k, v] : arguments) args.Set(k, json::Value(v));
    auto req = NewCallRequest(ctx, *c, pipeline::kRequestTypePromptGet, "prompts/get");
    req->PromptName = name;
    req->PromptParams = json::Write(json::Value(args));
    json::Object params{{"name", json::Value(name)}, {"arguments", json::Value(args)}};
    AddMeta(ctx, params);
    req->RawRequest = json::Write(json::Object{{"method", "prompts/get"}, {"params", json::Value(params)}});
    return Run<mcp::GetPromptResult>(ctx, req, &pipeline::Response::PromptResult,
                                     [c, req](const base::Context& call_ctx) {
                                       mcp::GetPromptParams p{.name = req->PromptName};
                                       // Only string-valued members are copied back; text that is
                                       // not a JSON object, or non-string values, are dropped
                                       // without an error.
                                       if (auto parsed = json::Parse(req->PromptParams); parsed && parsed->IsObject()) {
                                         for (const auto& m : parsed->AsObject()) {
                                           if (m.value.IsString()) p.arguments[m.name] = m.value.AsString();
                                         }
                                       }
                                       if (auto meta = pipeline::RequestMetaFromContext(call_ctx)) p.meta = *meta;
                                       return c->session->GetPrompt(call_ctx, p);
                                     });
  }

 private:
  void Connect(const base::Context& parent, Conn& c) {
    // One deadline, kStandInConnectTimeout (30 seconds), covers spawning or contacting the
    // upstream plus every list call below.
    auto [ctx, cancel] = base::WithTimeout(parent, kStandInConnectTimeout);
    if (!c.server.Command.empty()) {
      mcp::CommandOptions opts;
      opts.argv.push_back(c.server.Command);
      opts.argv.insert(opts.argv.end(), c.server.Args.begin(), c.server.Args.end());
      // Configured variables are appended after the inherited environment; with none configured
      // opts.env stays empty.
      if (!c.server.Env.empty()) {
        std::vector<std::string> env = base::Environ();
        for (const auto& [k, v] : c.server.Env) env.push_back(k + "=" + v);
        opts.env = std::move(env);
      }
      c.transport_obj = std::make_unique<mcp::CommandTransport>(std::move(opts));
    } else {
      std::shared_ptr<http::Transport> base = http::DefaultTransport();
      if (!c.server.Headers.empty()) {
        http::Header h;
        for (const auto& [k, v] : c.server.Headers) h.Set(k, v);
        // HeaderTransport wraps the default transport so the configured headers go on each HTTP
        // request.
        base = std::make_shared<http::HeaderTransport>(h, base);
      }
      c.transport_obj = std::make_unique<mcp::StreamableClientTransport>(
          mcp::StreamableClientOptions{.endpoint = c.server.URL, .http_transport = base});
    }
    mcp::Client client({.name = "orvik", .version = version_});
    auto session = client.Connect(ctx, *c.transport_obj);
    // Records "timed_out" only for a deadline-exceeded error and "failed" for any other, with the
    // error text as the reason. It then closes the session if one was opened.
    auto fail = [&](const base::Error& err) {
      bool timed_out = base::Is(err, base::kErrDeadlineExceeded);
      {
        std::unique_lock lock(mu_);
        c.state = timed_out ? "timed_out" : "failed";
        c.reason = err.message();
      }
      log::Warn("upstream connect failed", {{"upstream", c.name}, {"error", err}});
      if (c.session) (void)c.session->Close();
    };
    if (!session) return fail(session.error());
    c.session = *session;
    const json::Value& caps = c.session->initialize_result().capabilities;
    std::vector<mcp::Tool> tools;
    std::vector<mcp::Resource> resources;
    std::vector<mcp::Prompt> prompts;
    // Each list is fetched only when the upstream advertised that capability in its initialize
    // result.
    if (caps.Find("tools")) {
      auto st = ListAll<mcp::Tool>([&](const mcp::ListParams& p) { return c.session->ListTools(ctx, p); },
                                   [](mcp::ListToolsResult& r) -> auto& { return r.tools; }, &tools);
      // A failed tool listing fails the whole upstream. Failed resource or prompt listings below
      // are only logged, and keep whatever pages arrived before the failure.
      if (!st) return fail(st.error());
    }
    if (caps.Find("resources")) {
      auto st = ListAll<mcp::Resource>([&](const mcp::ListParams& p) { return c.session->ListResources(ctx, p); },
                                       [](mcp::ListResourcesResult& r) -> auto& { return r.resources; }, &resources);
      if (!st) log::Warn("upstream resource listing failed", {{"upstream", c.name}, {"error", st.error()}});
    }
    if (caps.Find("prompts")) {
      auto st = ListAll<mcp::Prompt>([&](const mcp::ListParams& p) { return c.session->ListPrompts(ctx, p); },
                                     [](mcp::ListPromptsResult& r) -> auto& { return r.prompts; }, &prompts);
      if (!st) log::Warn("upstream prompt listing failed", {{"upstream", c.name}, {"error", st.error()}});
    }
    // Lists and state are set together under the lock, so a reader that sees "healthy" also sees
    // the lists.
    std::unique_lock lock(mu_);
    c.client.Tools = std::move(tools);
    c.client.Resources = std::move(resources);
    c.client.Prompts = std::move(prompts);
    c.state = "healthy";
    cancel();
  }

  base::Status Healthy(const Conn& c) {
    std::shared_lock lock(mu_);
    if (c.state != "healthy") {
      return base::Errorf("upstream {} unavailable (state={}): {}", base::Quote(c.name), c.state, c.reason);
    }
    return base::Ok();
  }

  // pred runs while the shared lock is held, so it must not take mu_ itself.
  std::shared_ptr<Conn> FindFirst(const std::function<bool(const Conn&)>& pred) {
    std::shared_lock lock(mu_);
    for (const auto& [_, c] : conns_) {
      if (c->state == "healthy" && pred(*c)) return c;
    }
    return nullptr;
  }

  // Principal starts as "mcp-client" and is replaced by the client info's String() when the
  // context carries client info.
  std::shared_ptr<pipeline::Request> NewCallRequest(const base::Context& ctx, const Conn& c, std::string_view type,
                                                    std::string method) {
    auto req = pipeline::NewRequest(type, c.name, std::move(method));
    req->Principal = "mcp-client";
    req->ServerTransport = c.transport;
    req->ServerCommand = c.server.Command;
    req->ServerURL = c.server.URL;
    // ServerPID is set only when a session exists.
    if (c.session) req->ServerPID = c.session->ProcessID();
    if (auto info = pipeline::ClientInfoFromContext(ctx)) {
      req->ClientID = info->Name;
      req->ClientVersion = info->Version;
      req->Principal = info->String();
    }
    return req;
  }

  static void AddMeta(const base::Context& ctx, json::Object& params) {
    if (auto meta = pipeline::RequestMetaFromContext(ctx)) params.Set("_meta", json::Value(*meta));
  }

  // Wraps the upstream closure as a pipeline call. On success the encoded result becomes the
  // response body, and the typed result is stored as shared_ptr<T> in the Response member that
  // slot points to. On failure, wire-level MCP errors are recorded with SetMCPError and all others
  // with SetError.
  template <class T>
  base::Result<T> Run(const base::Context& ctx, const std::shared_ptr<pipeline::Request>& req,
                      std::any pipeline::Response::*slot,
                      std::function<base::Result<T>(const base::Context&)> upstream) {
    auto call = [&](const base::Context& call_ctx) -> pipeline::CallResult {
      auto resp = pipeline::NewResponse(*req);
      auto r = upstream(call_ctx);
      if (!r) {
        if (mcp::AsWireError(r.error())) {
          resp->SetMCPError(json::Write(json::Object{{"error", json::Value(r.error().message())}}), r.error());
        } else {
          resp->SetError(r.error());
        }
        return {resp, r.error()};
      }
      resp->SetSuccess(json::Write(mcp::Encode(*r)));
      (*resp).*slot = std::make_shared<T>(std::move(*r));
      return {resp, std::nullopt};
    };
    // With no pipeline the upstream result is returned as is, and no request or response is
    // recorded.
    if (!pipeline_) {
      auto r = upstream(ctx);
      return r;
    }
    // An error in out is returned first. Otherwise the typed result is read back from the slot.
    pipeline::CallResult out = pipeline_->Execute(ctx, req, call);
    if (out.error) return *out.error;
    if (out.response) {
      // any_cast on a pointer yields null for a different stored type, so an empty slot, a wrongly
      // typed slot or a null shared_ptr all end in "upstream returned no result".
      if (auto* held = std::any_cast<std::shared_ptr<T>>(&((*out.response).*slot)); held && *held) return **held;
    }
    return base::New("upstream returned no result");
  }

  config::Config cfg_;
  std::string version_;
  std::shared_ptr<pipeline::Pipeline> pipeline_;
  std::shared_mutex mu_;
  // Keyed by upstream name; this key order decides which upstream FindFirst returns.
  std::map<std::string, std::shared_ptr<Conn>> conns_;
  // Prefixed tool name mapped to (upstream name, original tool name); filled only at the end of
  // Start and cleared by Stop.
  std::map<std::string, std::pair<std::string, std::string>> index_;
  UpstreamReadyFunc ready_;
  bool stopped_ = false;
};

}  // namespace

// Returns the aggregator without starting it; the caller sets the pipeline and then calls Start.
std::shared_ptr<GatewayAggregator> NewStandInAggregator(const config::Config& cfg, std::string version) {
  return std::make_shared<StandIn>(cfg, std::move(version));
}

}  // namespace orvik::cli::commands
