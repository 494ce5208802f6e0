/*
 * Implements an MCP server. Tools, resources, resource templates and prompts live in registries
 * guarded by mu_. Each transport that connects gets a ServerSession whose endpoint passes incoming
 * requests through a middleware chain that ends in Dispatch. Dispatch routes each method to one
 * of: paged listing with offset cursors, a tool or prompt handler, a resource read by exact URI or
 * by template, or setting the session's log level. Each add or remove records the kinds that
 * changed; a background thread merges them over a delay and sends list_changed notifications to
 * initialized sessions. Sessions hold a raw pointer to their Server, and the Server tracks them
 * only through weak pointers.
 */
#include "lib/mcp/server.h"

#include <algorithm>
#include <charconv>

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "lib/mcp/internal/endpoint.h"

namespace orvik::mcp {

namespace {

// Turns a decode failure into a wire error with code kInvalidParams and puts "invalid params: " in
// front of the cause's message.
base::Error InvalidParams(const base::Error& cause) {
  return NewWireError(kInvalidParams, "invalid params: " + cause.message());
}

// Accepts only a JSON object whose type member is the string "object"; a null schema is reported
// as missing. The which argument names the input or output schema in the error text.
base::Status CheckObjectSchema(const json::Value& schema, std::string_view which, const std::string& tool) {
  if (schema.IsNull()) return base::Errorf("invalid tool {}: {} schema is missing", base::Quote(tool), which);
  if (!schema.IsObject()) return base::Errorf("invalid tool {}: {} schema is not an object", base::Quote(tool), which);
  const json::Value* type = schema.Find("type");
  if (!type || !type->IsString() || type->AsString() != "object") {
    return base::Errorf("invalid tool {}: {} schema must have type \"object\"", base::Quote(tool), which);
  }
  return base::Ok();
}

// Page cuts one page out of items; the cursor is the offset as text.
template <class T>
base::Status Page(const std::vector<T>& items, const json::Value& params, size_t page_size, std::vector<T>* out,
                  std::string* next) {
  // The cursor must be decimal digits only, with nothing after them, and at most items.size().
  // With 5 items and page_size 2: cursor "2" gives items 2 and 3 with next "4"; "4" gives item 4
  // and no next; "5" gives an empty page; "6" or "2x" fails. A page_size of 0 returns everything
  // from start on.
  ListParams lp;
  if (auto st = Decode(params, &lp); !st) return InvalidParams(st.error());
  size_t start = 0;
  if (!lp.cursor.empty()) {
    auto [p, ec] = std::from_chars(lp.cursor.data(), lp.cursor.data() + lp.cursor.size(), start);
    if (ec != std::errc() || p != lp.cursor.data() + lp.cursor.size() || start > items.size()) {
      return NewWireError(kInvalidParams, "invalid cursor");
    }
  }
  size_t end = page_size == 0 ? items.size() : std::min(items.size(), start + page_size);
  out->assign(items.begin() + static_cast<std::ptrdiff_t>(start), items.begin() + static_cast<std::ptrdiff_t>(end));
  // next is written only when items remain after this page.
  if (end < items.size()) *next = std::to_string(end);
  return base::Ok();
}

// MatchTemplate reports whether uri fits a URI template made of literal
// text and "{name}" (one segment) or "{+name}" (anything) expressions.
bool MatchTemplate(std::string_view tmpl, std::string_view uri) {
  size_t open = tmpl.find('{');
  if (open == std::string_view::npos) return tmpl == uri;
  if (uri.substr(0, open) != tmpl.substr(0, open)) return false;
  size_t close = tmpl.find('}', open);
  if (close == std::string_view::npos) return false;
  bool reserved = close > open + 1 && (tmpl[open + 1] == '+' || tmpl[open + 1] == '#');
  std::string_view rest_tmpl = tmpl.substr(close + 1);
  std::string_view rest_uri = uri.substr(open);
  // Try every split point; templates are short.
  for (size_t k = 1; k <= rest_uri.size(); ++k) {
    std::string_view value = rest_uri.substr(0, k);
    if (!reserved && value.find('/') != std::string_view::npos) break;
    if (MatchTemplate(rest_tmpl, rest_uri.substr(k))) return true;
  }
  return false;
}

// The advertised capabilities are fixed and do not depend on what is registered; list changes are
// announced for prompts, resources and tools.
json::Value ServerCapabilities() {
  return json::Object{{"logging", json::Object{}},
                      {"prompts", json::Object{{"listChanged", true}}},
                      {"resources", json::Object{{"listChanged", true}}},
                      {"tools", json::Object{{"listChanged", true}}}};
}

}  // namespace

// ---- Registry ----

template <class T, class H>
void Server::Registry<T, H>::Put(const std::string& key, std::shared_ptr<const Feature<T, H>> f) {
  // Replacing an existing key keeps its original place in order, so re-adding a feature updates it
  // without moving it in listings.
  if (!byKey.count(key)) order.push_back(key);
  byKey[key] = std::move(f);
}

template <class T, class H>
size_t Server::Registry<T, H>::Remove(const std::vector<std::string>& keys) {
  // Absent keys are ignored, and a key repeated in keys is counted once because the second erase
  // finds nothing. order is rebuilt only when something was erased, dropping every key no longer
  // in byKey.
  size_t n = 0;
  for (const auto& k : keys) n += byKey.erase(k);
  if (n) {
    order.erase(std::remove_if(order.begin(), order.end(), [&](const std::string& k) { return !byKey.count(k); }),
                order.end());
  }
  return n;
}

template <class T, class H>
std::shared_ptr<const Server::Feature<T, H>> Server::Registry<T, H>::Find(const std::string& key) const {
  auto it = byKey.find(key);
  // Returns the shared feature, so a caller can keep using it after the lock is released even if
  // it is removed meanwhile.
  return it == byKey.end() ? nullptr : it->second;
}

// ---- Server ----

Server::Server(Implementation impl, ServerOptions opts) : impl_(std::move(impl)), opts_(std::move(opts)) {
  // The initial chain is Dispatch alone; AddReceivingMiddleware replaces it.
  chain_ = std::make_shared<const MethodHandler>(
      [this](const base::Context& ctx, ServerSession& s, const std::string& method, json::Value params) {
        return Dispatch(ctx, s, method, std::move(params));
      });
  // Started last, after chain_ and opts_ are set, because the thread reads opts_ for its delay.
  notifier_ = std::jthread([this](std::stop_token st) { NotifyLoop(st); });
}

Server::~Server() {
  // The notifier is stopped and joined before the sessions are closed, so it cannot still be
  // sending notifications to them.
  notifier_.request_stop();
  notifier_.join();
  for (auto& s : Sessions()) base::IgnoreError(s->Close());
}

base::Status Server::AddTool(Tool tool, ToolHandler handler) {
  // Validation happens before locking, so a rejected tool leaves the registry unchanged and
  // announces nothing. A tool with an existing name replaces the old one.
  if (tool.name.empty()) return base::New("invalid tool: empty name");
  if (auto st = CheckObjectSchema(tool.input_schema, "input", tool.name); !st) return st;
  if (tool.output_schema) {
    if (auto st = CheckObjectSchema(*tool.output_schema, "output", tool.name); !st) return st;
  }
  std::string key = tool.name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tools_.Put(key, std::make_shared<const Feature<Tool, ToolHandler>>(
                        Feature<Tool, ToolHandler>{std::move(tool), std::move(handler)}));
  }
  // Called after the lock is released because Changed locks mu_ again through Sessions(), and
  // std::mutex is not recursive.
  Changed(kTools);
  return base::Ok();
}

size_t Server::RemoveTools(const std::vector<std::string>& names) {
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = tools_.Remove(names);
  }
  // Nothing is announced when no name matched.
  if (n) Changed(kTools);
  return n;
}

base::Status Server::AddResource(Resource resource, ResourceHandler handler) {
  // The URI must be nonempty and parse as a URL; it is the exact key that resources/read tries
  // first.
  if (resource.uri.empty()) return base::New("invalid resource URI \"\": empty");
  if (auto u = http::ParseURL(resource.uri); !u) {
    return base::Wrapf(u.error(), "invalid resource URI {}", base::Quote(resource.uri));
  }
  std::string key = resource.uri;
  {
    std::lock_guard<std::mutex> lock(mu_);
    resources_.Put(key, std::make_shared<const Feature<Resource, ResourceHandler>>(
                            Feature<Resource, ResourceHandler>{std::move(resource), std::move(handler)}));
  }
  Changed(kResources);
  return base::Ok();
}

size_t Server::RemoveResources(const std::vector<std::string>& uris) {
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = resources_.Remove(uris);
  }
  if (n) Changed(kResources);
  return n;
}

base::Status Server::AddResourceTemplate(ResourceTemplate tmpl, ResourceHandler handler) {
  // Only emptiness is checked here; MatchTemplate interprets the template at read time. Templates
  // share the kResources change kind with plain resources.
  if (tmpl.uri_template.empty()) return base::New("invalid resource template: empty");
  std::string key = tmpl.uri_template;
  {
    std::lock_guard<std::mutex> lock(mu_);
    templates_.Put(key, std::make_shared<const Feature<ResourceTemplate, ResourceHandler>>(
                            Feature<ResourceTemplate, ResourceHandler>{std::move(tmpl), std::move(handler)}));
  }
  Changed(kResources);
  return base::Ok();
}

size_t Server::RemoveResourceTemplates(const std::vector<std::string>& uri_templates) {
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = templates_.Remove(uri_templates);
  }
  if (n) Changed(kResources);
  return n;
}

// Prompts are not validated, so any name, even an empty one, becomes a key.
void Server::AddPrompt(Prompt prompt, PromptHandler handler) {
  std::string key = prompt.name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    prompts_.Put(key, std::make_shared<const Feature<Prompt, PromptHandler>>(
                          Feature<Prompt, PromptHandler>{std::move(prompt), std::move(handler)}));
  }
  Changed(kPrompts);
}

size_t Server::RemovePrompts(const std::vector<std::string>& names) {
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = prompts_.Remove(names);
  }
  if (n) Changed(kPrompts);
  return n;
}

void Server::AddReceivingMiddleware(Middleware m) {
  std::lock_guard<std::mutex> lock(mu_);
  middleware_.push_back(std::move(m));
  // The chain is rebuilt from scratch each time. Walking middleware_ in reverse wraps the
  // last-added one first, so the first-added is outermost. With A added and then B, a request runs
  // A, then B, then Dispatch.
  MethodHandler h = [this](const base::Context& ctx, ServerSession& s, const std::string& method,
                           json::Value params) { return Dispatch(ctx, s, method, std::move(params)); };
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  // Swapping in a new shared pointer leaves requests that already hold the old chain unaffected.
  chain_ = std::make_shared<const MethodHandler>(std::move(h));
}

// Callers copy the pointer under the lock and invoke it with the lock released, so handlers may
// add features or middleware without deadlocking.
std::shared_ptr<const MethodHandler> Server::Chain() const {
  std::lock_guard<std::mutex> lock(mu_);
  return chain_;
}

std::vector<std::shared_ptr<ServerSession>> Server::Sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<ServerSession>> out;
  // Sessions that were destroyed or whose endpoint has ended are skipped. Ended but still-alive
  // entries stay in sessions_; only expired ones are pruned, in Connect.
  for (const auto& w : sessions_) {
    if (auto s = w.lock(); s && !s->Ended()) out.push_back(std::move(s));
  }
  return out;
}

template <class T, class H>
std::vector<T> Server::Registry<T, H>::Items() const {
  std::vector<T> out;
  out.reserve(order.size());
  // at cannot fail while Put and Remove keep order and byKey holding the same keys.
  for (const auto& k : order) out.push_back(byKey.at(k)->item);
  return out;
}

std::vector<Tool> Server::Tools() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tools_.Items();
}
std::vector<Resource> Server::Resources() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resources_.Items();
}
std::vector<ResourceTemplate> Server::ResourceTemplates() const {
  std::lock_guard<std::mutex> lock(mu_);
  return templates_.Items();
}
std::vector<Prompt> Server::Prompts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return prompts_.Items();
}

void Server::Changed(int kinds) {
  // Nobody to tell: a session that connects later lists the new state.
  bool anyone = false;
  // A session counts as initialized once initialize has arrived, even before its initialized
  // notification.
  for (const auto& s : Sessions()) anyone = anyone || s->initialized();
  if (!anyone) return;
  {
    std::lock_guard<std::mutex> lock(notify_mu_);
    // Kinds are bits ORed together, so repeated changes of one kind between announcements collapse
    // into a single notification.
    pending_kinds_ |= kinds;
  }
  notify_cv_.notify_all();
}

void Server::NotifyLoop(std::stop_token st) {
  for (;;) {
    std::unique_lock<std::mutex> lock(notify_mu_);
    // Returns false when stop is requested while nothing is pending, ending the thread.
    if (!notify_cv_.wait(lock, st, [&] { return pending_kinds_ != 0; })) return;
    // Let a burst of changes settle into one announcement per kind.
    notify_cv_.wait_for(lock, st, opts_.list_changed_delay, [] { return false; });
    // The wait above uses an always-false predicate, so it lasts the full delay unless stop is
    // requested. It releases the lock meanwhile, so changes made during the delay join this round.
    // On a stop, the loop ends without sending.
    if (st.stop_requested()) return;
    // Pending kinds are taken and cleared under the lock, and notifications go out after
    // unlocking, so slow sessions never block Changed.
    int kinds = pending_kinds_;
    pending_kinds_ = 0;
    lock.unlock();
    for (const auto& s : Sessions()) {
      // Sessions that are connected but not initialized are skipped; they see the current lists
      // when they ask for them.
      if (!s->initialized()) continue;
      auto bg = base::Context::Background();
      // Send failures are ignored for each session, so one broken session does not stop the others
      // from being told.
      if (kinds & kTools) base::IgnoreError(s->Notify(bg, "notifications/tools/list_changed", json::Object{}));
      if (kinds & kResources) {
        base::IgnoreError(s->Notify(bg, "notifications/resources/list_changed", json::Object{}));
      }
      if (kinds & kPrompts) base::IgnoreError(s->Notify(bg, "notifications/prompts/list_changed", json::Object{}));
    }
  }
}

base::Result<std::shared_ptr<ServerSession>> Server::Connect(const base::Context& ctx, Transport& transport) {
  auto conn = transport.Connect(ctx);
  if (!conn) return conn.error();
  std::shared_ptr<ServerSession> s(new ServerSession(this, std::move(*conn), base::WithoutCancel(ctx)));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Expired weak entries are pruned on every connect, which keeps sessions_ from growing with
    // sessions that no longer exist.
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), [](const auto& w) { return w.expired(); }),
                    sessions_.end());
    sessions_.push_back(s);
  }
  // The session is registered before its endpoint starts, so change announcements can reach it
  // from its first message on.
  s->endpoint_->Start();
  s->endpoint_->StartKeepalive(opts_.keepalive);
  return s;
}

base::Status Server::Run(const base::Context& ctx, Transport& transport) {
  auto s = Connect(ctx, transport);
  if (!s) return s.error();
  // An empty reason is reported as ctx's error. Either way the session is closed before returning.
  auto reason = (*s)->endpoint_->WaitUntil(ctx);
  base::IgnoreError((*s)->Close());
  if (!reason) return *ctx.Err();
  return *reason;
}

base::Result<json::Value> Server::Dispatch(const base::Context& ctx, ServerSession& s, const std::string& method,
                                           json::Value params) {
  if (method == "initialize") {
    InitializeParams p;
    if (auto st = Decode(params, &p); !st) return InvalidParams(st.error());
    InitializeResult r;
    // An unsupported requested version gets kLatestProtocolVersion in the reply instead of an
    // error.
    r.protocol_version =
        IsSupportedProtocolVersion(p.protocol_version) ? p.protocol_version : std::string(kLatestProtocolVersion);
    r.capabilities = ServerCapabilities();
    r.server_info = impl_;
    r.instructions = opts_.instructions;
    {
      std::lock_guard<std::mutex> lock(s.mu_);
      // Storing the params makes initialized() true for Changed and NotifyLoop, and lets handlers
      // read the client's details through initialize_params().
      s.init_ = std::move(p);
    }
    return Encode(r);
  }
  if (method == "ping") return json::Value(json::Object{});
  if (method == "tools/list") {
    ListToolsResult r;
    std::vector<Tool> all = Tools();
    if (auto st = Page(all, params, opts_.page_size, &r.tools, &r.next_cursor); !st) return st.error();
    return Encode(r);
  }
  if (method == "tools/call") {
    CallToolParams p;
    // params are moved into the decoded struct because they are not used after this.
    if (auto st = Decode(std::move(params), &p); !st) return InvalidParams(st.error());
    std::shared_ptr<const Feature<Tool, ToolHandler>> f;
    {
      std::lock_guard<std::mutex> lock(mu_);
      f = tools_.Find(p.name);
    }
    // The handler runs without mu_ held, and an error it returns is passed on as is, without
    // wrapping.
    if (!f) return NewWireError(kInvalidParams, "unknown tool " + base::Quote(p.name));
    auto r = f->handler(ctx, s, std::move(p));
    if (!r) return r.error();
    return Encode(std::move(*r));
  }
  if (method == "resources/list") {
    ListResourcesResult r;
    std::vector<Resource> all = Resources();
    if (auto st = Page(all, params, opts_.page_size, &r.resources, &r.next_cursor); !st) return st.error();
    return Encode(r);
  }
  if (method == "resources/templates/list") {
    ListResourceTemplatesResult r;
    std::vector<ResourceTemplate> all = ResourceTemplates();
    if (auto st = Page(all, params, opts_.page_size, &r.resource_templates, &r.next_cursor); !st) return st.error();
    return Encode(r);
  }
  if (method == "resources/read") return ReadResource(ctx, s, params);
  if (method == "prompts/list") {
    ListPromptsResult r;
    std::vector<Prompt> all = Prompts();
    if (auto st = Page(all, params, opts_.page_size, &r.prompts, &r.next_cursor); !st) return st.error();
    return Encode(r);
  }
  if (method == "prompts/get") {
    GetPromptParams p;
    if (auto st = Decode(params, &p); !st) return InvalidParams(st.error());
    std::shared_ptr<const Feature<Prompt, PromptHandler>> f;
    {
      std::lock_guard<std::mutex> lock(mu_);
      f = prompts_.Find(p.name);
    }
    if (!f) return NewWireError(kInvalidParams, "unknown prompt " + base::Quote(p.name));
    auto r = f->handler(ctx, s, p);
    if (!r) return r.error();
    return Encode(*r);
  }
  if (method == "logging/setLevel") {
    // The level is stored per session and filters ServerSession::Log; a name ParseLoggingLevel
    // does not accept is rejected with kInvalidParams.
    std::string level = params.GetString("level");
    auto parsed = ParseLoggingLevel(level);
    if (!parsed) return NewWireError(kInvalidParams, "invalid params: unknown logging level " + base::Quote(level));
    std::lock_guard<std::mutex> lock(s.mu_);
    s.level_ = *parsed;
    return json::Value(json::Object{});
  }
  // Any method not matched above, including unknown notifications sent as requests, gets
  // kMethodNotFound.
  return NewWireError(kMethodNotFound, "method not found");
}

base::Result<json::Value> Server::ReadResource(const base::Context& ctx, ServerSession& s, const json::Value& params) {
  ReadResourceParams p;
  if (auto st = Decode(params, &p); !st) return InvalidParams(st.error());
  // Exact URIs take precedence over templates. Templates are tried in registration order, and the
  // first match wins. The handler and MIME type are copied out so the handler runs without mu_
  // held.
  ResourceHandler handler;
  std::string mime;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto f = resources_.Find(p.uri)) {
      handler = f->handler;
      mime = f->item.mime_type;
    } else {
      for (const auto& key : templates_.order) {
        auto t = templates_.byKey.at(key);
        if (MatchTemplate(t->item.uri_template, p.uri)) {
          handler = t->handler;
          mime = t->item.mime_type;
          break;
        }
      }
    }
  }
  // The error carries the requested URI as its data.
  if (!handler) return NewWireError(kResourceNotFound, "Resource not found", json::Object{{"uri", p.uri}});
  auto r = handler(ctx, s, p);
  if (!r) return r.error();
  // Only object contents are completed. A missing or null uri becomes the requested URI. A missing
  // or null mimeType becomes the registered one when that is nonempty. Handlers may therefore
  // leave both out.
  for (ResourceContents& c : r->contents) {
    if (!c.value.IsObject()) continue;
    json::Object& o = c.value.AsObject();
    if (o.Find("uri") == nullptr || o.Find("uri")->IsNull()) o.Set("uri", p.uri);
    if ((o.Find("mimeType") == nullptr || o.Find("mimeType")->IsNull()) && !mime.empty()) o.Set("mimeType", mime);
  }
  return Encode(*r);
}

// ---- ServerSession ----

ServerSession::ServerSession(Server* server, std::unique_ptr<Connection> conn, const base::Context& values)
    : server_(server), id_(base::NewUUID()) {
  // The endpoint calls back into this session for every request and notification through this
  // pointer, so the destructor closes the endpoint first.
  internal::EndpointOptions eo;
  eo.values = values;
  eo.logger = server->opts_.logger;
  eo.on_request = [this](const base::Context& ctx, const std::string& method, json::Value params) {
    return HandleRequest(ctx, method, std::move(params));
  };
  eo.on_notification = [this](const std::string& method, const json::Value& params) { OnNotification(method, params); };
  endpoint_ = std::make_unique<internal::Endpoint>(std::move(conn), std::move(eo));
}

ServerSession::~ServerSession() { base::IgnoreError(Close()); }

std::optional<InitializeParams> ServerSession::initialize_params() const {
  std::lock_guard<std::mutex> lock(mu_);
  return init_;
}

std::optional<LoggingLevel> ServerSession::logging_level() const {
  std::lock_guard<std::mutex> lock(mu_);
  return level_;
}

bool ServerSession::initialized() const {
  std::lock_guard<std::mutex> lock(mu_);
  // True once initialize has arrived or notifications/initialized has been seen, whichever comes
  // first.
  return initialized_ || init_.has_value();
}

base::Result<json::Value> ServerSession::HandleRequest(const base::Context& ctx, const std::string& method,
                                                       json::Value params) {
  // The chain is fetched for each request, so middleware added later applies to later requests.
  auto chain = server_->Chain();
  return (*chain)(ctx, *this, method, std::move(params));
}

void ServerSession::OnNotification(const std::string& method, const json::Value& params) {
  // Only notifications/initialized is consumed here, and it also runs the optional initialized
  // callback; every other notification goes to the optional notification callback.
  if (method == "notifications/initialized") {
    {
      std::lock_guard<std::mutex> lock(mu_);
      initialized_ = true;
    }
    if (server_->opts_.initialized) server_->opts_.initialized(*this);
    return;
  }
  if (server_->opts_.notification) server_->opts_.notification(*this, method, params);
}

base::Status ServerSession::Log(const base::Context& ctx, const LoggingMessageParams& params) {
  auto level = logging_level();
  // With no level set, every message is dropped; otherwise messages below the set level are
  // dropped. At level info, debug is dropped and info or higher is sent.
  if (!level || params.level < *level) return base::Ok();
  return Notify(ctx, "notifications/message", Encode(params));
}

base::Result<json::Value> ServerSession::Call(const base::Context& ctx, const std::string& method,
                                              std::optional<json::Value> params) {
  auto r = endpoint_->Call(ctx, method, std::move(params));
  // The error names the method that was called.
  if (!r) return base::Wrapf(r.error(), "calling {}", base::Quote(method));
  return r;
}

base::Status ServerSession::Notify(const base::Context& ctx, const std::string& method,
                                   std::optional<json::Value> params) {
  return endpoint_->Notify(ctx, method, std::move(params));
}

base::Status ServerSession::Ping(const base::Context& ctx) {
  // Ping succeeds whenever the client answers; the result body is discarded.
  auto r = Call(ctx, "ping", json::Value(json::Object{}));
  if (!r) return r.error();
  return base::Ok();
}

base::Status ServerSession::Close() { return endpoint_->Close(); }
base::Error ServerSession::Wait() { return endpoint_->Wait(); }
bool ServerSession::Ended() const { return endpoint_->Ended(); }

}  // namespace orvik::mcp
