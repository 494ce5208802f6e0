// The aggregated catalogue, call routing through the pipeline, and one
// reconnect-and-retry per call.
#include <algorithm>

#include "lib/base/strings.h"
#include "lib/http/client.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/mcp/transport.h"
#include "src/core/aggregator.h"
#include "src/core/auth_errors.h"
#include "src/logging/accumulator.h"
#include "src/serveridentity/serveridentity.h"

namespace orvik::core {

// Lists the tools, resources and prompts of every healthy upstream and routes each tool call,
// resource read or prompt get to the upstream that offers it. CallTool, ReadResource and GetPrompt
// look the target up under a shared hold of mu_ and pack their specifics into a CallKind.
// executeOnUpstream then runs either a direct call or, when a pipeline is set, a recorded request
// through pipe->Execute with the connector call as its last step. withReconnect wraps this, and
// after a connection error on an unsent call it serialises on the record's reconnectMu, lets
// reconnectUpstream swap in a fresh session and indexes under an exclusive hold of mu_, then makes
// exactly one more attempt. AddUpstream registers records and the remaining methods answer small
// questions under the same lock.
template <class R>
struct Aggregator::CallKind {
  // Pipeline request type, such as kRequestTypeToolCall, passed to pipeline::NewRequest.
  std::string_view type;
  // MCP method name written into the recorded request and into the "produced no result" error.
  std::string_view method;
  // Member of pipeline::Response where the terminal step stores the result as std::shared_ptr<R>;
  // executeOnUpstream reads it back from the same member.
  std::any pipeline::Response::*slot;
  // Copies the call-specific inputs (name, URI, argument text) into each new request before the
  // pipeline sees it.
  std::function<void(pipeline::Request&)> fill;
  // call forwards to the connector; req is null without a pipeline.
  std::function<base::Result<R>(const base::Context&, mcp::ClientSession&, pipeline::Request* req)> call;
  // flagged is the tool's name at the connector, for results marked isError.
  std::string flagged;
  // arguments_text, when set, gives the written arguments to record as
  // params.arguments: big arguments are written once, not copied per step.
  std::function<const std::string&()> arguments_text;
  // unsent, when set, sees the request of an attempt that never reached the
  // connector, before the attempt is repeated.
  std::function<void(const pipeline::Request&)> unsent;
};

namespace {

// Sorted keys give the recorded text a fixed member order, which the spliced path in buildRequest
// reproduces by hand.
const json::WriteOptions kRecordedJSON{.sort_keys = true, .escape_html = true};

// Returned when currentSession finds no session on the record, both for direct calls and inside
// the pipeline step.
base::Error NoSession(const std::string& name) {
  return base::Errorf("upstream {} has no live session", base::Quote(name));
}

// Only tool results can carry an error flag; for every other result type executeOnUpstream always
// records a plain success.
template <class R>
bool FlaggedError(const R&) {
  return false;
}
template <>
bool FlaggedError<mcp::CallToolResult>(const mcp::CallToolResult& r) {
  return r.is_error;
}

// Null sessions are skipped, and both a returned error and any exception from Close are dropped.
void CloseQuietly(const std::shared_ptr<mcp::ClientSession>& s) {
  if (!s) return;
  try {
    base::IgnoreError(s->Close());
  } catch (...) {
    // A failing close must never stop a reconnect.
  }
}

}  // namespace

// ---- Forwarded parameters ----

base::Result<mcp::CallToolParams> buildCallToolParams(const pipeline::Request& req) {
  // An empty string is rejected rather than read as "no arguments", because CallTool always writes
  // the arguments, so empty text means an interceptor cleared them.
  if (req.ToolParams.empty()) return base::New("empty tool arguments");
  size_t consumed = 0;
  auto v = json::ParseFirst(req.ToolParams, &consumed);
  if (!v) return base::Wrap(v.error(), "decoding tool arguments");
  // Rejects text holding more than one value: for "{}{}" the parser consumes 2 of 4 characters, so
  // the call fails instead of sending only the first object.
  if (consumed < req.ToolParams.size()) return base::New("decoding tool arguments: unexpected trailing data");
  mcp::CallToolParams p;
  p.name = req.ToolName;
  p.arguments = std::move(*v);
  return p;
}

// Rebuilds prompt arguments from the possibly rewritten PromptParams; GetPrompt writes a null
// value when the caller gave no arguments.
base::Result<mcp::GetPromptParams> buildGetPromptParams(const pipeline::Request& req) {
  if (req.PromptParams.empty()) return base::New("empty prompt arguments");
  auto v = json::Parse(req.PromptParams);
  if (!v) return base::Wrap(v.error(), "decoding prompt arguments");
  mcp::GetPromptParams p;
  p.name = req.PromptName;
  // A null value means no arguments, matching the direct path when arguments is empty.
  if (v->IsNull()) return p;
  if (!v->IsObject()) {
    return base::New("decoding prompt arguments: expected an object of strings");
  }
  // Each value must be a string: {"n":1} fails naming "n", while {"n":"1"} yields n → "1".
  for (const auto& m : v->AsObject()) {
    if (!m.value.IsString()) {
      return base::Errorf("decoding prompt arguments: value of {} is not a string", base::Quote(m.name));
    }
    p.arguments[m.name] = m.value.AsString();
  }
  return p;
}

// Decides whether withReconnect may consider a retry; sentinel errors are checked first, and the
// message scan is a fallback for transport errors that carry no sentinel.
bool isConnectionError(const std::optional<base::Error>& err) {
  if (!err) return false;
  if (base::Is(*err, mcp::kErrConnectionClosed)) return true;
  if (base::Is(*err, base::kErrEOF) || base::Is(*err, http::kErrUnexpectedEOF)) return true;
  // Cancellation and deadlines return false before the message scan, so a timed-out call is never
  // treated as a lost connection even if its text mentions one.
  if (base::Is(*err, base::kErrCanceled)) return false;
  if (base::Is(*err, base::kErrDeadlineExceeded)) return false;
  const std::string& m = err->message();
  for (std::string_view p : {"connection reset by peer", "broken pipe", "use of closed network connection",
                             "client is closing"}) {
    if (m.find(p) != std::string::npos) return true;
  }
  return false;
}

// ---- Listing ----

std::vector<mcp::Tool> Aggregator::GetAllTools() {
  // Tool names are prefixed with the upstream name, so tool "status" on upstream "git" is listed
  // as "git__status"; CallTool resolves such names through toolIndex_ back to the original name.
  std::shared_lock<std::shared_mutex> r(mu_);
  std::vector<mcp::Tool> out;
  for (const auto& [name, rec] : clients_) {
    if (!rec->IsHealthy()) continue;
    for (const auto& t : rec->Tools) {
      // Refused tools stay in the record's list but are left out of the catalogue.
      if (rec->RefusedTools.count(t.name) != 0) continue;
      mcp::Tool copy = t;
      copy.name = name + "__" + t.name;
      out.push_back(std::move(copy));
    }
  }
  return out;
}

std::vector<mcp::Resource> Aggregator::GetAllResources() {
  std::shared_lock<std::shared_mutex> r(mu_);
  std::vector<mcp::Resource> out;
  // Resources and prompts keep their own URIs and names; ReadResource and GetPrompt route to the
  // first healthy record whose list contains a match.
  for (const auto& [name, rec] : clients_) {
    if (rec->IsHealthy()) out.insert(out.end(), rec->Resources.begin(), rec->Resources.end());
  }
  return out;
}

std::vector<mcp::Prompt> Aggregator::GetAllPrompts() {
  std::shared_lock<std::shared_mutex> r(mu_);
  std::vector<mcp::Prompt> out;
  for (const auto& [name, rec] : clients_) {
    if (rec->IsHealthy()) out.insert(out.end(), rec->Prompts.begin(), rec->Prompts.end());
  }
  return out;
}

// ---- One call ----

std::shared_ptr<pipeline::Request> Aggregator::buildRequest(const base::Context& ctx, const UpstreamClient& rec,
                                                            std::string_view type, std::string_view method,
                                                            const json::Object& recorded,
                                                            const std::string& auth_method,
                                                            const std::string* arguments_text) {
  // Creates the pipeline request for one attempt; executeOnUpstream calls this anew for each
  // attempt, so a repeated attempt gets a fresh accumulator and fresh server fields.
  auto req = pipeline::NewRequest(type, rec.Name, std::string(method));
  req->Metadata[logging::kAccumulatorKey] = logging::NewAccumulator();
  req->ServerAuthMethod = auth_method;
  req->Principal = "mcp-client";
  auto meta = pipeline::RequestMetaFromContext(ctx);
  // Without pre-written arguments, the recorded members plus any _meta from the context are
  // written as one object.
  if (arguments_text == nullptr) {
    json::Object params = recorded;
    if (meta && !meta->empty()) params.Set("_meta", *meta);
    req->RawRequest = json::Write(json::Object{{"method", std::string(method)}, {"params", std::move(params)}},
                                  kRecordedJSON);
  } else {
    // The same text as writing {"method","params":{"_meta","arguments",...}}
    // with sorted keys, with the arguments spliced in as already written.
    // The other recorded members ("name") sort after "arguments".
    std::string& raw = req->RawRequest;
    // Reserves room for the arguments plus the small fixed wrapper, so the splice rarely
    // reallocates.
    raw.reserve(arguments_text->size() + 256);
    raw += R"({"method":)";
    json::WriteTo(raw, json::Value(std::string(method)), kRecordedJSON);
    raw += R"(,"params":{)";
    if (meta && !meta->empty()) {
      raw += R"("_meta":)";
      json::WriteTo(raw, json::Value(*meta), kRecordedJSON);
      raw += ',';
    }
    raw += R"("arguments":)";
    raw += *arguments_text;
    // Members of recorded are sorted by name to follow the order sort_keys would give them after
    // "arguments".
    std::vector<const json::Member*> rest;
    for (const json::Member& m : recorded) rest.push_back(&m);
    std::sort(rest.begin(), rest.end(), [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
    for (const json::Member* m : rest) {
      raw += ',';
      json::WriteTo(raw, json::Value(m->name), kRecordedJSON);
      raw += ':';
      json::WriteTo(raw, m->value, kRecordedJSON);
    }
    raw += "}}";
  }
  {
    // ProcessPID and the other server fields are replaced by reconnectUpstream under an exclusive
    // hold of mu_, so they are read here under a shared one.
    std::shared_lock<std::shared_mutex> r(mu_);
    req->ServerPID = rec.ProcessPID;
    req->ServerTransport = rec.TransportType;
    req->ServerCommand = rec.Config.Command;
    req->ServerURL = rec.Config.URL;
    req->ServerBinaryPath = rec.BinaryPath;
  }
  // Config never changes once a record exists, so the identity needs no lock.
  req->ServerIdentity = serveridentity::CatalogValue(rec.Config, "");
  // Copies user, client, tenant and role details from the context into the request for
  // interceptors and logging.
  populateUserInfo(ctx, *req);
  populateClientInfo(ctx, *req);
  populateTenantInfo(ctx, *req);
  populateRoleInfo(ctx, *req);
  return req;
}

// Builds the attempt closure that withReconnect runs up to twice; each run reads the session
// again, so a retry after reconnecting uses the new session.
template <class R>
base::Result<R> Aggregator::executeOnUpstream(const base::Context& ctx, const std::shared_ptr<UpstreamClient>& rec,
                                              const std::shared_ptr<pipeline::Pipeline>& pipe,
                                              const std::string& auth_method, const json::Object& recorded,
                                              const CallKind<R>& kind) {
  // Captures by reference: the closure and kind are used only before executeOnUpstream returns.
  std::function<base::Result<R>()> attempt = [&]() -> base::Result<R> {
    if (!pipe) {
      auto session = currentSession(*rec);
      if (!session) return NoSession(rec->Name);
      // Without a pipeline the connector is called directly and req is null, which tells kind.call
      // to use the caller's own inputs.
      return kind.call(ctx, *session, nullptr);
    }
    auto req = buildRequest(ctx, *rec, kind.type, kind.method, recorded, auth_method,
                            kind.arguments_text ? &kind.arguments_text() : nullptr);
    kind.fill(*req);
    // The terminal step of the pipeline, where the actual upstream call happens; interceptors may
    // rewrite req before it and the response after it.
    auto out = pipe->Execute(ctx, req, [&](const base::Context& c) -> pipeline::CallResult {
      auto resp = pipeline::NewResponse(*req);
      auto session = currentSession(*rec);
      base::Result<R> r = session ? kind.call(c, *session, req.get()) : base::Result<R>(NoSession(rec->Name));
      if (!r) {
        resp->SetError(r.error());
        return {resp, r.error()};
      }
      // The encoded result becomes the response's raw text for later interceptors and logging; the
      // typed result is stored separately in the slot.
      std::string raw = json::Write(mcp::Encode(*r), {.escape_html = true});
      // A tool result with is_error set is recorded as an MCP error, but still stored in the slot,
      // so the caller receives the result itself rather than an error.
      if (FlaggedError(*r)) {
        resp->SetMCPError(std::move(raw), base::Errorf("MCP tool {} returned error", base::Quote(kind.flagged)));
      } else {
        resp->SetSuccess(std::move(raw));
      }
      (*resp).*(kind.slot) = std::make_shared<R>(std::move(*r));
      return {resp, std::nullopt};
    });
    if (kind.unsent) {
      // The executor's own error is preferred, falling back to the error recorded on the response.
      const std::optional<base::Error>& err = out.error ? out.error : out.response ? out.response->Error : std::nullopt;
      // Hands back a request that never reached the connector so the caller can recover inputs
      // that fill moved into it.
      if (err && base::Is(*err, mcp::kErrNotSent)) kind.unsent(*req);
    }
    // A pipeline error wins even when a result was stored.
    if (out.error) return *out.error;
    if (out.response) {
      // The result is moved out: the response ends here, and a big result
      // is not copied once more.
      if (const auto* held = std::any_cast<std::shared_ptr<R>>(&((*out.response).*(kind.slot))); held && *held) {
        return std::move(**held);
      }
      if (out.response->Error) return *out.response->Error;
    }
    // An interceptor emptied the result without saying why; the agent gets
    // an error rather than an empty success.
    return base::Errorf("{} for upstream {} produced no result", kind.method, base::Quote(rec->Name));
  };
  // One call may reach the connector at most twice: the first attempt and one repeat after a
  // reconnect.
  return withReconnect<R>(ctx, rec, attempt);
}

// Repeats a failed attempt once, and only when the error is a connection error that also carries
// kErrNotSent.
template <class R>
base::Result<R> Aggregator::withReconnect(const base::Context& ctx, const std::shared_ptr<UpstreamClient>& rec,
                                          const std::function<base::Result<R>()>& attempt) {
  // The session is noted before the first attempt so that, after the failure, the code can tell
  // whether another call has already replaced it.
  std::shared_ptr<mcp::ClientSession> noted = currentSession(*rec);
  base::Result<R> first = attempt();
  if (first || !isConnectionError(first.error())) return first;
  // Only a call that never reached the connector is repeated: one that was
  // delivered may have run there (a tool with side effects must not run
  // twice), so its error goes back to the caller. Its session has ended,
  // so the next call finds it closed before sending and reconnects.
  if (!base::Is(first.error(), mcp::kErrNotSent)) return first;

  // reconnectMu lets one call reconnect; others wait here and then see a changed session.
  std::unique_lock<std::mutex> rl(rec->reconnectMu);
  if (currentSession(*rec) == noted) {
    base::Status st = reconnectUpstream(ctx, rec);
    // Released before the repeated attempt so waiting callers do not queue behind a network call.
    rl.unlock();
    if (!st) {
      // Both failures reach the caller, as in "<first error> (reconnection also failed: <reconnect
      // error>)".
      return base::WrapWithText(first.error(), first.error().message() + " (reconnection also failed: " +
                                                   st.error().message() + ")");
    }
    // The repeated attempt's result is returned as it is; a second failure is not retried.
    return attempt();
  }
  // Another call reconnected meanwhile: repeat on its session.
  rl.unlock();
  return attempt();
}

// Replaces the record's session and capability lists in place, keeping the same record object.
base::Status Aggregator::reconnectUpstream(const base::Context& ctx, const std::shared_ptr<UpstreamClient>& rec) {
  const std::string& name = rec->Name;
  log::Default().Info("reconnecting to upstream", {{"upstream", name}});
  // Closes the dead session first, so callers still holding it fail fast instead of waiting on it.
  CloseQuietly(currentSession(*rec));

  // Only the connect and initialise step is bounded by limits_.connect; cancel is called on both
  // the failure and the success path.
  auto [cctx, cancel] = base::WithTimeout(ctx, limits_.connect);
  auto conn = connectAndInit(cctx, name, rec->Config);
  if (!conn) {
    cancel();
    // The connector keeps its state and its closed session: the next call
    // finds that session ended and tries again, so the connector recovers
    // on the first call after its server is reachable again.
    return base::Wrapf(conn.error(), "reconnect to {}", name);
  }
  cancel();
  UpstreamLists lists = fetchCapabilities(ctx, *conn->session);

  // The count is taken before the lists are moved into the record.
  size_t tools = lists.Tools.size();
  std::vector<Collision> collisions;
  bool swapped = false;
  {
    std::unique_lock<std::shared_mutex> w(mu_);
    auto it = clients_.find(name);
    // Swaps only if the aggregator is running and this exact record is still registered under the
    // name; a record removed or replaced meanwhile keeps its own state.
    if (!stopped_ && it != clients_.end() && it->second == rec) {
      rec->Client = conn->client;
      rec->Session = conn->session;
      rec->ProcessPID = conn->pid;
      rec->Tools = std::move(lists.Tools);
      rec->Resources = std::move(lists.Resources);
      rec->Prompts = std::move(lists.Prompts);
      // The old index entries for this name are removed before the new tools are indexed, so
      // renamed or dropped tools stop resolving.
      unindexLocked(name);
      collisions = indexLocked(*rec);
      swapped = true;
    }
  }
  if (!swapped) {
    // A session the record did not take is closed here, since nothing else refers to it.
    CloseQuietly(conn->session);
    return base::Errorf("reconnect to {} aborted: upstream no longer registered", name);
  }
  // Collisions are logged after the lock is released.
  logCollisions(name, collisions);
  log::Default().Info("reconnected to upstream", {{"upstream", name}, {"tools", tools}});
  return base::Ok();
}

// ---- Routing ----

base::Result<mcp::CallToolResult> Aggregator::CallTool(const base::Context& ctx, const std::string& name,
                                                       json::Value arguments) {
  std::shared_ptr<UpstreamClient> rec;
  std::shared_ptr<pipeline::Pipeline> pipe;
  std::string auth_method, original;
  {
    // The lookup and the copied fields are taken under the shared lock; the lock is dropped before
    // any network work.
    std::shared_lock<std::shared_mutex> r(mu_);
    auto idx = toolIndex_.find(name);
    if (idx == toolIndex_.end()) return base::Errorf("tool not found: {}", name);
    auto it = clients_.find(idx->second.upstream);
    if (it == clients_.end()) return base::Errorf("upstream not connected: {}", idx->second.upstream);
    rec = it->second;
    // An unhealthy upstream fails here with its state and a sanitised reason instead of attempting
    // a call.
    if (!rec->IsHealthy()) {
      return base::Errorf("upstream {} unavailable (state={}): {}", base::Quote(rec->Name), rec->State,
                          sanitizeUpstreamReason(rec->StateReason));
    }
    pipe = pipeline_;
    auth_method = rec->AuthMethod;
    original = idx->second.originalName;
  }

  // Written once; the request takes the text over. Through the pipeline the
  // text stands for the arguments from here on: the tree is dropped, and
  // the text goes to the connector as it is unless an interceptor changed
  // it (told by its size and hash). A repeated attempt (after a reconnect)
  // takes the text back from the attempt that was not sent.
  std::string params_text = json::Write(arguments, kRecordedJSON);
  // With a pipeline the tree is never used again, so its memory is released before the call.
  if (pipe) arguments = json::Value();
  // Size and hash mark the text as written here; kind.call compares them to detect an interceptor
  // rewrite.
  size_t written_size = params_text.size();
  size_t written_hash = std::hash<std::string_view>{}(params_text);
  // Only "name" is recorded beside the arguments; buildRequest splices the written arguments in
  // ahead of it.
  json::Object recorded{{"name", original}};
  CallKind<mcp::CallToolResult> kind{
      .type = pipeline::kRequestTypeToolCall,
      .method = "tools/call",
      .slot = &pipeline::Response::ToolResult,
      .fill =
          [&](pipeline::Request& req) {
            // The text is moved into the request, so a repeated attempt needs unsent to restore
            // it.
            req.ToolName = original;
            req.ToolParams = std::move(params_text);
            // Clearing makes params_text definitely empty after the move rather than in an
            // unspecified state.
            params_text.clear();
          },
      .call = [&](const base::Context& c, mcp::ClientSession& s,
                  pipeline::Request* req) -> base::Result<mcp::CallToolResult> {
        mcp::CallToolParams p;
        if (req == nullptr) {
          p.name = original;
          p.arguments = arguments;
        } else {
          // Unchanged name, size and hash mean no interceptor rewrote the call, so the written
          // text goes out without being parsed again.
          if (req->ToolName == original && req->ToolParams.size() == written_size &&
              std::hash<std::string_view>{}(req->ToolParams) == written_hash) {
            return s.CallToolWritten(c, original, req->ToolParams);
          }
          // Otherwise the arguments are parsed back from the rewritten text, and an interceptor's
          // rename applies.
          auto built = buildCallToolParams(*req);
          if (!built) return base::Wrap(built.error(), "post-policy tool params");
          p = std::move(*built);
        }
        return s.CallTool(c, std::move(p));
      },
      .flagged = original,
      .arguments_text = [&]() -> const std::string& { return params_text; },
      .unsent = [&](const pipeline::Request& req) { params_text = req.ObservabilityToolParams(); },
  };
  return executeOnUpstream(ctx, rec, pipe, auth_method, recorded, kind);
}

base::Result<mcp::ReadResourceResult> Aggregator::ReadResource(const base::Context& ctx, const std::string& uri) {
  std::shared_ptr<UpstreamClient> rec;
  std::shared_ptr<pipeline::Pipeline> pipe;
  std::string auth_method;
  {
    std::shared_lock<std::shared_mutex> r(mu_);
    // The first healthy upstream listing the exact URI wins; unhealthy records are skipped even if
    // they list it.
    for (const auto& [name, c] : clients_) {
      if (!c->IsHealthy()) continue;
      if (std::any_of(c->Resources.begin(), c->Resources.end(), [&](const mcp::Resource& res) { return res.uri == uri; })) {
        rec = c;
        break;
      }
    }
    if (!rec) return base::Errorf("resource not found: {}", uri);
    pipe = pipeline_;
    auth_method = rec->AuthMethod;
  }
  json::Object recorded{{"uri", uri}};
  CallKind<mcp::ReadResourceResult> kind{
      .type = pipeline::kRequestTypeResourceRead,
      .method = "resources/read",
      .slot = &pipeline::Response::ResourceResult,
      .fill = [&](pipeline::Request& req) { req.ResourceURI = uri; },
      .call = [&](const base::Context& c, mcp::ClientSession& s,
                  pipeline::Request* req) -> base::Result<mcp::ReadResourceResult> {
        mcp::ReadResourceParams p;
        if (req == nullptr) {
          p.uri = uri;
        } else {
          // An interceptor that blanks the URI causes an error rather than a read of an empty URI.
          if (req->ResourceURI.empty()) return base::Wrap(base::New("empty resource URI"), "post-policy resource URI");
          p.uri = req->ResourceURI;
        }
        return s.ReadResource(c, p);
      },
      .flagged = "",
  };
  return executeOnUpstream(ctx, rec, pipe, auth_method, recorded, kind);
}

base::Result<mcp::GetPromptResult> Aggregator::GetPrompt(
    const base::Context& ctx, const std::string& name,
    const std::optional<std::map<std::string, std::string>>& arguments) {
  std::shared_ptr<UpstreamClient> rec;
  std::shared_ptr<pipeline::Pipeline> pipe;
  std::string auth_method;
  {
    std::shared_lock<std::shared_mutex> r(mu_);
    for (const auto& [n, c] : clients_) {
      if (!c->IsHealthy()) continue;
      if (std::any_of(c->Prompts.begin(), c->Prompts.end(), [&](const mcp::Prompt& p) { return p.name == name; })) {
        rec = c;
        break;
      }
    }
    if (!rec) return base::Errorf("prompt not found: {}", name);
    pipe = pipeline_;
    auth_method = rec->AuthMethod;
  }
  // Stays null when no arguments were given; buildGetPromptParams reads that null as no arguments.
  json::Value args;
  if (arguments) {
    json::Object o;
    for (const auto& [k, v] : *arguments) o.Set(k, v);
    args = std::move(o);
  }
  std::string params_text = json::Write(args, kRecordedJSON);
  // Prompt arguments are recorded as part of the object, because no arguments_text is set for
  // prompts.
  json::Object recorded{{"name", name}, {"arguments", args}};
  CallKind<mcp::GetPromptResult> kind{
      .type = pipeline::kRequestTypePromptGet,
      .method = "prompts/get",
      .slot = &pipeline::Response::PromptResult,
      .fill =
          [&](pipeline::Request& req) {
            req.PromptName = name;
            // Copied, not moved, so each attempt receives the same text and no unsent handler is
            // needed.
            req.PromptParams = params_text;
          },
      .call = [&](const base::Context& c, mcp::ClientSession& s,
                  pipeline::Request* req) -> base::Result<mcp::GetPromptResult> {
        mcp::GetPromptParams p;
        if (req == nullptr) {
          p.name = name;
          if (arguments) p.arguments = *arguments;
        } else {
          auto built = buildGetPromptParams(*req);
          if (!built) return base::Wrap(built.error(), "post-policy prompt params");
          p = std::move(*built);
        }
        return s.GetPrompt(c, p);
      },
      .flagged = "",
  };
  return executeOnUpstream(ctx, rec, pipe, auth_method, recorded, kind);
}

// ---- Adding and small questions ----

UpstreamResult Aggregator::AddUpstream(const base::Context& ctx, const std::string& name,
                                       const config::UpstreamServer& entry) {
  // Connecting runs outside the lock because it can be slow; the record is registered even when
  // connecting failed.
  UpstreamResult out = connectUpstreamClient(ctx, name, nullptr, entry);
  std::shared_ptr<mcp::ClientSession> old;
  std::vector<Collision> collisions;
  bool stopped = false;
  {
    std::unique_lock<std::shared_mutex> w(mu_);
    if (stopped_) {
      stopped = true;
    } else {
      auto it = clients_.find(name);
      // Any previous session under this name is kept so it can be closed once the lock is
      // released.
      if (it != clients_.end()) old = it->second->Session;
      unindexLocked(name);
      clients_[name] = out.client;
      // Only a healthy new record has its tools indexed; a failed one is registered but routes no
      // tools.
      if (!out.error && out.client->IsHealthy()) collisions = indexLocked(*out.client);
    }
  }
  if (stopped) {
    // After Stop nothing is registered any more; the new session would leak.
    CloseQuietly(out.client->Session);
    return {out.client, base::Errorf("adding upstream {}: aggregator is stopped", base::Quote(name))};
  }
  // The old session is closed unless the new record reuses the same session.
  if (old && old != out.client->Session) CloseQuietly(old);
  logCollisions(name, collisions);
  if (out.error) return {out.client, base::Wrapf(*out.error, "adding upstream {}", base::Quote(name))};
  return out;
}

size_t Aggregator::UpstreamCount() {
  std::shared_lock<std::shared_mutex> r(mu_);
  return clients_.size();
}

bool Aggregator::HasHealthyUpstream(const std::string& name) {
  std::shared_lock<std::shared_mutex> r(mu_);
  auto it = clients_.find(name);
  return it != clients_.end() && it->second->IsHealthy();
}

bool Aggregator::HasUpstream(const std::string& name) {
  std::shared_lock<std::shared_mutex> r(mu_);
  return clients_.count(name) != 0;
}

// Registers without indexing, so CallTool cannot resolve the record's tools even though
// GetAllTools lists them when it is healthy.
void Aggregator::InsertUpstreamForTest(const std::string& name, std::shared_ptr<UpstreamClient> client) {
  std::unique_lock<std::shared_mutex> w(mu_);
  clients_[name] = std::move(client);
}

std::vector<sync::UpstreamSummary> Aggregator::UpstreamSummary() {
  // Config entries are copied under configMu_ and summarised after the lock is released.
  std::vector<std::pair<std::string, config::UpstreamServer>> entries;
  {
    std::shared_lock<std::shared_mutex> cl(*configMu_);
    if (!config_) return {};
    for (const auto& [name, e] : config_->Upstream) entries.emplace_back(name, e);
  }
  std::vector<sync::UpstreamSummary> out;
  for (const auto& [name, e] : entries) {
    sync::UpstreamSummary s;
    s.Name = name;
    if (!e.Command.empty()) {
      s.Transport = "stdio";
    } else if (base::HasSuffix(e.URL, "/sse")) {
      s.Transport = "sse";
    } else if (!e.URL.empty()) {
      s.Transport = "streamable-http";
    }
    s.Enabled = e.Enabled;
    // Entries managed by a profile are marked; others keep the default Origin.
    if (base::HasPrefix(e.ManagedBy, "profile:")) s.Origin = "Profile";
    out.push_back(std::move(s));
  }
  // Sorted by name, so the output order does not depend on the config's container order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

void Aggregator::SetPipeline(std::shared_ptr<pipeline::Pipeline> p) {
  std::unique_lock<std::shared_mutex> w(mu_);
  // Calls already in progress keep the pipeline they copied; only later calls see the new one.
  pipeline_ = std::move(p);
}

std::shared_ptr<pipeline::Pipeline> Aggregator::Pipeline() {
  std::shared_lock<std::shared_mutex> r(mu_);
  return pipeline_;
}

void Aggregator::SetAuthEventEmitter(std::shared_ptr<AuthEventEmitter> emitter) {
  {
    std::lock_guard<std::mutex> l(emitterMu_);
    authEmitter_ = emitter;
  }
  // The emitter is also forwarded to auth_ outside emitterMu_.
  if (auth_) auth_->SetAuthEventEmitter(std::move(emitter));
}

}  // namespace orvik::core
