/*
 * Turns a call's request or response into Rego input, compiles each guardrail's policy once per
 * distinct definition text, evaluates it with some built-ins removed, and maps the resulting
 * document to an allow or block decision. When the call has scratch space, the request input is
 * built once per call and shared by every Rego guardrail. Only the config member differs per
 * guardrail, and its converted value is kept in a process-wide table. Compiled queries stay in the
 * evaluator's cache, under a reader-writer lock, until Reload or Close clears it. Tool names are
 * expanded into several lower-case word orders for policies to match against.
 */
#include "src/engine/opa_evaluator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/engine/call_scratch.h"
#include "src/jsonscan/canonical.h"
#include "src/jsonscan/jsonscan.h"

namespace orvik::engine {

namespace {

// Built-ins no guardrail policy may call: no network, no runtime details.
const rego::Capabilities& SandboxCapabilities() {
  // Built once on first use; policies compiled with these capabilities cannot call the three named
  // built-ins.
  static const rego::Capabilities caps =
      rego::Capabilities::Default().Without({"http.send", "opa.runtime", "net.lookup_ip_addr"});
  return caps;
}

// Str: the empty string, which most of a call's request fields are, is one
// value shared by all inputs.
rego::Value Str(std::string s) {
  // Allocated once and never deleted, so the shared empty value stays usable for the whole process
  // lifetime.
  static const rego::Value* empty = new rego::Value(rego::Value::String(""));
  return s.empty() ? *empty : rego::Value::String(std::move(s));
}

// The input's own member names, made once and shared by every call's input.
struct InputNames {
  rego::Value config = Str("config"), content = Str("content"), request = Str("request");
  rego::Value canonical = Str("canonical"), fields = Str("fields"), strings = Str("strings"),
              tool_names = Str("tool_names");
};

const InputNames& Names() {
  static const InputNames* n = new InputNames;
  return *n;
}

// Holds the decoded tool and prompt parameters between parsing and building the request object.
struct Params {
  std::optional<json::Value> tool;    // a JSON object, absent for none or null
  std::optional<json::Value> prompt;  // likewise
};

// Empty text and JSON null both count as no parameters. Malformed JSON is wrapped with "unmarshal"
// and the field name, and any other non-object is named by its type: "[1]" as tool_params gives
// "unmarshal tool_params: cannot decode JSON array into an object". Null and objects are handled
// first, so the final branch sees only booleans.
base::Result<std::optional<json::Value>> ParseObjectParams(const std::string& text, const char* what) {
  if (text.empty()) return std::optional<json::Value>();
  auto v = json::Parse(text);
  if (!v) return base::Wrapf(v.error(), "unmarshal {}", what);
  if (v->IsNull()) return std::optional<json::Value>();
  if (!v->IsObject()) {
    return base::Errorf("unmarshal {}: cannot decode JSON {} into an object", what,
                        v->IsArray() ? "array" : v->IsString() ? "string" : v->IsNumber() ? "number" : "boolean");
  }
  return std::optional<json::Value>(std::move(*v));
}

// Tool parameters are checked first, so when both texts are bad only the tool error is returned.
base::Result<Params> parseRequestParams(const pipeline::Request& req) {
  Params p;
  auto tool = ParseObjectParams(req.ToolParams, "tool_params");
  if (!tool) return tool.error();
  p.tool = std::move(*tool);
  auto prompt = ParseObjectParams(req.PromptParams, "prompt_params");
  if (!prompt) return prompt.error();
  p.prompt = std::move(*prompt);
  return p;
}

// Parameter members are added only when present, each at its alphabetical place, so the list stays
// sorted without a sort. A new member needs its enum entry, its names entry and its add call, all
// at the same sorted position.
rego::Value buildRequestMap(const pipeline::Request& req, Params&& p) {
  // The member names, made once and shared by every call's input.
  enum Key { kClientID, kClientVersion, kMethod, kPrincipal, kPromptName, kPromptParams, kResourceURI,
             kServerIdentity, kServerTransport, kServerURL, kToolName, kToolParams, kType, kUpstream,
             kUserEmail, kUserID, kUserName, kUserRole, kKeys };
  // Runs once, and the vector is never freed. It is indexed by Key, so the names must follow the
  // enum order exactly.
  static const auto* keys = [] {
    static const char* const names[kKeys] = {
        "client_id", "client_version", "method", "principal", "prompt_name", "prompt_params",
        "resource_uri", "server_identity", "server_transport", "server_url", "tool_name", "tool_params",
        "type", "upstream", "user_email", "user_id", "user_name", "user_role"};
    auto* v = new std::vector<rego::Value>;
    for (const char* n : names) v->push_back(Str(n));
    return v;
  }();
  // Members in key order: the object is then taken as built, not sorted.
  std::vector<std::pair<rego::Value, rego::Value>> m;
  m.reserve(kKeys);
  auto add = [&](Key k, const std::string& v) { m.emplace_back((*keys)[k], Str(v)); };
  add(kClientID, req.ClientID);
  add(kClientVersion, req.ClientVersion);
  add(kMethod, req.Method);
  add(kPrincipal, req.Principal);
  add(kPromptName, req.PromptName);
  if (p.prompt) m.emplace_back((*keys)[kPromptParams], rego::Value::FromJSONValue(std::move(*p.prompt)));
  add(kResourceURI, req.ResourceURI);
  add(kServerIdentity, req.ServerIdentity);
  add(kServerTransport, req.ServerTransport);
  add(kServerURL, req.ServerURL);
  add(kToolName, req.ToolName);
  if (p.tool) m.emplace_back((*keys)[kToolParams], rego::Value::FromJSONValue(std::move(*p.tool)));
  add(kType, req.Type);
  add(kUpstream, req.Upstream);
  add(kUserEmail, req.UserEmail);
  add(kUserID, req.UserID);
  add(kUserName, req.UserName);
  add(kUserRole, req.UserRole);
  return rego::Value::Object(std::move(m));
}

// Turns the collected response strings into a policy array, sharing the empty-string value.
rego::Value StringsValue(std::vector<std::string> strings) {
  std::vector<rego::Value> items;
  items.reserve(strings.size());
  for (auto& s : strings) items.push_back(Str(std::move(s)));
  return rego::Value::Array(std::move(items));
}

// The configuration as the policy reads it. A guardrail's configuration
// object never changes once loaded, so its conversion is kept, holding the
// object so that its address cannot be reused by another; the policies'
// documents built from it are kept by the engine for as long as the same
// configuration value comes back.
class ConfigValues {
 public:
  // Keyed by the object's address. The stored shared_ptr keeps that object alive, so no other
  // configuration can take the address while the entry exists. Conversion runs outside the lock,
  // so two threads may convert the same object; emplace keeps the first entry and each thread
  // returns its own equal value.
  rego::Value Get(const std::shared_ptr<const json::Object>& cfg) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = map_.find(cfg.get());
      if (it != map_.end()) return it->second.second;
    }
    rego::Value v = rego::Value::FromJSONValue(*cfg);
    std::lock_guard<std::mutex> lock(mu_);
    // At 256 entries the whole table is dropped rather than one entry, and later lookups convert
    // again.
    if (map_.size() >= kMax) map_.clear();
    map_.emplace(cfg.get(), std::make_pair(cfg, v));
    return v;
  }

 private:
  static constexpr size_t kMax = 256;
  std::mutex mu_;
  std::unordered_map<const json::Object*, std::pair<std::shared_ptr<const json::Object>, rego::Value>> map_;
};

ConfigValues& Configs() {
  static ConfigValues* c = new ConfigValues;
  return *c;
}

// Input members that hold the same value from call to call.
const std::string kStableInput[] = {"config"};

// Members go in sorted order: config, content, request. A guardrail with no configuration gets no
// config member at all, rather than a null one.
rego::Value Input(rego::Value request, rego::Value content, const ActiveGuardrail& g) {
  std::vector<std::pair<rego::Value, rego::Value>> m;
  m.reserve(3);
  if (g.Config) m.emplace_back(Names().config, Configs().Get(g.Config));
  m.emplace_back(Names().content, std::move(content));
  m.emplace_back(Names().request, std::move(request));
  return rego::Value::Object(std::move(m));
}

// partial is true when a content scan stopped at its byte budget.
struct BuiltInput {
  rego::Value input;
  bool partial = false;
};

// ToolNameWords splits a tool name into lower-case words at separators and
// at case changes: "deleteFile", "delete-file" and "DeleteFILE" all give
// delete, file. A dot stays inside its word, as name patterns stop at dots.
std::vector<std::string> ToolNameWords(const std::string& name) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(jsonscan::FoldCase(cur));
    cur.clear();
  };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Any character other than a letter, digit or dot ends the current word and is dropped, so
    // runs of separators never make empty words.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') {
      flush();
      continue;
    }
    // A capital starts a new word after a lower-case letter or a digit, or after a capital when a
    // lower-case letter follows. So HTTPServer splits as HTTP and Server, and v2Delete splits as
    // v2 and Delete.
    if (!cur.empty() && upper(c)) {
      char prev = cur.back();
      bool next_lower = i + 1 < name.size() && lower(name[i + 1]);
      if (lower(prev) || std::isdigit(static_cast<unsigned char>(prev)) || (upper(prev) && next_lower)) flush();
    }
    cur.push_back(c);
  }
  flush();
  return words;
}

}  // namespace

// Forms come in this order: the name folded, its canonical form folded, then one form per word
// with that word first and the others after it in their order, joined by underscores. Empty and
// repeated forms are skipped. For words file and delete, the word forms are file_delete and
// delete_file.
std::vector<std::string> toolNameForms(const std::string& tool_name) {
  std::vector<std::string> forms;
  auto add = [&](std::string f) {
    if (!f.empty() && std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(std::move(f));
  };
  add(jsonscan::FoldCase(tool_name));
  std::string canonical = jsonscan::Canonical(tool_name);
  add(jsonscan::FoldCase(canonical));
  std::vector<std::string> words = ToolNameWords(canonical);
  // Each word in turn leads the others, so that a verb anywhere in the name
  // meets the patterns that begin with it (file_delete as delete_file).
  constexpr size_t kMaxWords = 8;
  // Only the first eight words take part and the rest are dropped, so there are at most ten forms.
  if (words.size() > kMaxWords) words.resize(kMaxWords);
  for (size_t lead = 0; lead < words.size(); ++lead) {
    std::string f = words[lead];
    for (size_t k = 0; k < words.size(); ++k) {
      if (k != lead) f += "_" + words[k];
    }
    add(std::move(f));
  }
  return forms;
}

namespace {

// ToolNameValues: toolNameForms as a policy value. A connector's tools are
// few and called again and again, so each thread keeps the values of the
// last few names it saw.
rego::Value ToolNameValues(const std::string& tool_name) {
  struct Entry {
    std::string name;
    rego::Value forms;
    bool used = false;
  };
  constexpr size_t kKept = 8;
  thread_local Entry kept[kKept];
  thread_local size_t next = 0;
  for (const Entry& e : kept) {
    if (e.used && e.name == tool_name) return e.forms;
  }
  std::vector<rego::Value> forms;
  for (auto& n : toolNameForms(tool_name)) forms.push_back(Str(std::move(n)));
  Entry& e = kept[next];
  next = (next + 1) % kKept;
  e.name = tool_name;
  e.forms = rego::Value::Array(std::move(forms));
  e.used = true;
  return e.forms;
}

// RequestInput: what every Rego guardrail of a call reads from its request
// (everything but the configuration), built once per call.
struct RequestInput {
  base::Result<rego::Value> request = rego::Value();
  rego::Value content;
  bool partial = false;
};

std::shared_ptr<const RequestInput> BuildRequestInput(const pipeline::Request& req) {
  auto out = std::make_shared<RequestInput>();
  auto p = parseRequestParams(req);
  if (!p) {
    out->request = p.error();
    return out;
  }
  // The collector stops at the request byte budget and then reports Partial.
  jsonscan::FieldCollector c(kMaxRequestCollectedScanBytes);
  if (p->tool) c.Walk(*p->tool, "tool_params");
  if (p->prompt) c.Walk(*p->prompt, "prompt_params");
  if (!req.ResourceURI.empty()) c.Add("resource_uri", req.ResourceURI);
  // fields: each text as [label, value, forms, folded, is_name], forms being
  // the text as sent and, when it differs, its canonical form. One string
  // value serves every place a text appears in.
  std::vector<rego::Value> strings, canonical, fields;
  fields.reserve(c.Fields().size());
  // Only texts not marked as keys go into strings and canonical. A canonical entry pairs a text
  // with its canonical form, and only exists when that form does.
  for (auto& f : c.Fields()) {
    rego::Value value = Str(std::string(f.value));
    std::vector<rego::Value> forms{value};
    rego::Value canon;
    const bool has_canon = !f.canonical.empty();
    if (has_canon) {
      canon = Str(std::move(f.canonical));
      forms.push_back(canon);
    }
    // The folded form meets lists the policies lower-case with lower, which
    // maps every letter, not only ASCII ones.
    if (!base::IsASCII(f.folded)) f.folded = rego::LowerCase(f.folded);
    // When folding changed nothing and there is no canonical form, the folded slot reuses the same
    // value.
    rego::Value folded = (!has_canon && f.folded == value.as_string()) ? value : Str(std::move(f.folded));
    if (!f.key) {
      strings.push_back(value);
      if (forms.size() > 1) canonical.push_back(rego::Value::Array({value, canon}));
    }
    fields.push_back(rego::Value::Array(
        {Str(std::move(f.label)), value, rego::Value::Array(std::move(forms)), std::move(folded), rego::Value::Bool(f.key)}));
  }
  out->content = rego::Value::Object({
      {Names().canonical, rego::Value::Array(std::move(canonical))},
      {Names().fields, rego::Value::Array(std::move(fields))},
      {Names().strings, rego::Value::Array(std::move(strings))},
      {Names().tool_names, ToolNameValues(req.ToolName)},
  });
  out->request = buildRequestMap(req, std::move(*p));
  out->partial = c.Partial();
  return out;
}

// The scratch key makes BuildRequestInput run once per call for all Rego guardrails; without
// scratch it runs once per guardrail. A stored parameter error fails every guardrail that reads
// it.
base::Result<BuiltInput> buildOPAInput(const pipeline::Request& req, const ActiveGuardrail& g) {
  std::shared_ptr<const RequestInput> in;
  if (auto scratch = CallScratchOf(req)) {
    in = scratch->Shared<RequestInput>("opa.request_input", [&] { return BuildRequestInput(req); });
  } else {
    in = BuildRequestInput(req);
  }
  if (!in->request) return in->request.error();
  return BuiltInput{Input(*in->request, in->content, g), in->partial};
}

// Nothing here is shared across guardrails: each call of this method parses the parameters and
// scans the raw response again. An empty raw response gives an empty strings list, and the content
// object carries only strings.
base::Result<BuiltInput> buildOPAResponseInput(const pipeline::Request& req, const pipeline::Response& resp,
                                               const ActiveGuardrail& g) {
  auto p = parseRequestParams(req);
  if (!p) return p.error();
  jsonscan::Collected strings;
  if (!resp.RawResponse.empty()) {
    auto r = jsonscan::CollectJSONStringValues(resp.RawResponse, kMaxResponseCollectedScanBytes);
    if (!r) return r.error();
    strings = std::move(*r);
  }
  rego::Value content = rego::Value::Object({{Names().strings, StringsValue(std::move(strings.strings))}});
  return BuiltInput{Input(buildRequestMap(req, std::move(*p)), std::move(content), g), strings.partial};
}

// navigateResult finds the package's document inside the data document;
// nullptr when a part is missing or not an object.
const rego::Value* navigateResult(const rego::ResultSet& rs, const std::string& package) {
  // A null result here reads as no violations and as false for both rules, so evaluation ends in a
  // block.
  if (rs.empty() || rs[0].expressions.empty()) return nullptr;
  const rego::Value* v = &rs[0].expressions[0];
  for (const auto& part : base::Split(package, ".")) {
    if (!v->is_object()) return nullptr;
    v = v->Find(part);
    if (!v) return nullptr;
  }
  return v->is_object() ? v : nullptr;
}

std::string TextMember(const rego::Value& obj, std::string_view key) {
  const rego::Value* v = obj.Find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Both sets and arrays are read. Non-object items, and items with neither field nor value, are
// skipped; a missing pattern is allowed.
std::vector<Match> extractViolations(const rego::Value* pkg, const std::string& package) {
  std::vector<Match> out;
  if (!pkg) return out;
  const rego::Value* v = pkg->Find("violations");
  if (!v) return out;
  if (!v->is_set() && !v->is_array()) {
    log::Default().Warn("opa evaluator: violations rule returned unexpected type, expected array",
                        {{"package", package}, {"type", std::string(v->TypeName())}});
    return out;
  }
  for (const rego::Value& item : v->items()) {
    if (!item.is_object()) continue;
    Match m;
    m.Field = TextMember(item, "field");
    m.Value = TextMember(item, "value");
    m.Pattern = TextMember(item, "pattern");
    if (m.Field.empty() && m.Value.empty()) continue;
    out.push_back(std::move(m));
  }
  return out;
}

// extractBool: absent is false; a value that is not a boolean fails.
base::Result<bool> extractBool(const rego::Value* pkg, const std::string& package, const char* rule) {
  if (!pkg) return false;
  const rego::Value* v = pkg->Find(rule);
  if (!v) return false;
  if (!v->is_bool()) return base::Errorf("expected bool for {}.{}, got {}", package, rule, v->TypeName());
  return v->as_bool();
}

// A single match with a field is named along with its pattern, when it has one. Several matches,
// or one without a field, give only the count.
std::string formatViolationMessage(const std::string& slug, const std::vector<Match>& matches) {
  if (matches.size() == 1 && !matches[0].Field.empty()) {
    if (!matches[0].Pattern.empty()) {
      return fmt::format("policy {}: {} matched {}", base::Quote(slug), matches[0].Field, matches[0].Pattern);
    }
    return fmt::format("policy {}: violation in {}", base::Quote(slug), matches[0].Field);
  }
  return fmt::format("policy {}: {} violations detected", base::Quote(slug), matches.size());
}

// Checks run in order. Any violations block, with a message built from them. Otherwise a true
// violation rule blocks, and otherwise a true allow rule allows. Anything else, including a policy
// that defines none of these rules, blocks with "violated". A non-boolean violation or allow is an
// error, but allow is only read when violation is false.
base::Result<Decision> evalResultToDecision(const rego::ResultSet& rs, const std::string& package,
                                            const std::string& slug, bool partial) {
  if (rs.empty()) return base::Errorf("opa evaluator: eval {}: no results", base::Quote(slug));
  const rego::Value* pkg = navigateResult(rs, package);
  Decision d;
  d.ScannedPartial = partial;
  d.Matches = extractViolations(pkg, package);
  if (!d.Matches.empty()) {
    d.Action = kActionBlock;
    d.Message = formatViolationMessage(slug, d.Matches);
    return d;
  }
  auto violation = extractBool(pkg, package, "violation");
  if (!violation) return base::Wrapf(violation.error(), "opa evaluator: eval {}", base::Quote(slug));
  if (!*violation) {
    auto allow = extractBool(pkg, package, "allow");
    if (!allow) return base::Wrapf(allow.error(), "opa evaluator: eval {}", base::Quote(slug));
    if (*allow) {
      d.Action = kActionAllow;
      return d;
    }
  }
  d.Action = kActionBlock;
  d.Message = fmt::format("policy {} violated", base::Quote(slug));
  return d;
}

}  // namespace

// Used here only in the compile log line, cut to its first 12 hex digits.
std::string hashRego(const std::string& definition) { return base::SHA256Hex(definition); }

// Takes the first line that, after trimming, starts with "package" and a space, so "package a.b"
// gives a.b. Returns empty when no line matches.
std::string extractPackageName(const std::string& definition) {
  for (const auto& line : base::Split(definition, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (base::HasPrefix(t, "package ")) return std::string(base::TrimSpace(t.substr(8)));
  }
  return "";
}

// Cached by the full definition text, so guardrails with identical policies share one compiled
// query. Compilation runs without the lock. If another thread stored the same definition
// meanwhile, its entry is returned and this one is dropped, so only the first insertion logs.
// Errors are never cached and are tried again on the next call.
base::Result<OPAEvaluator::CompiledPolicy> OPAEvaluator::getOrCompile(const ActiveGuardrail& g) {
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = cache_.find(g.Definition);
    if (it != cache_.end()) return it->second;
  }
  if (g.Definition.empty()) {
    return base::Errorf("opa evaluator: no definition for guardrail {} (type={})", base::Quote(g.Slug), g.Type);
  }
  std::string package = extractPackageName(g.Definition);
  if (package.empty()) {
    return base::Errorf("opa evaluator: no package declaration in definition for {}", base::Quote(g.Slug));
  }
  rego::CompileOptions opts;
  opts.modules.push_back({"policy.rego", g.Definition});
  opts.capabilities = SandboxCapabilities();
  // Querying data rather than a single rule lets one compiled query serve whatever package the
  // policy declares.
  auto q = rego::PrepareQuery("data", opts);
  if (!q) return base::Wrapf(base::Wrap(q.error(), "compile rego"), "opa evaluator: compile {}", base::Quote(g.Slug));
  CompiledPolicy compiled{std::move(package), std::make_shared<const rego::PreparedQuery>(std::move(*q))};
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto [it, inserted] = cache_.emplace(g.Definition, compiled);
    if (!inserted) return it->second;
  }
  log::Default().Info("opa evaluator: compiled policy", {{"hash", hashRego(g.Definition).substr(0, 12)}});
  return compiled;
}

base::Result<Decision> OPAEvaluator::Evaluate(const base::Context& ctx, const pipeline::Request& req,
                                              const ActiveGuardrail& g) {
  auto policy = getOrCompile(g);
  if (!policy) return policy.error();
  auto in = buildOPAInput(req, g);
  if (!in) return base::Wrapf(in.error(), "opa evaluator: build input {}", base::Quote(g.Slug));
  // A partial request scan is only logged; the policy still runs and the decision carries the
  // flag.
  bool partial = in->partial;
  if (partial) log::Default().Warn("opa evaluator: request content scan hit byte budget", {{"guardrail_slug", g.Slug}});
  // A call already cancelled gets no answer, even from a policy too small
  // for the engine to notice the cancellation.
  if (auto err = ctx.Err()) return base::Wrapf(*err, "opa evaluator: eval {}", base::Quote(g.Slug));
  rego::EvalOptions eo;
  eo.input = std::move(in->input);
  eo.context = &ctx;
  eo.stable_input_keys = kStableInput;
  auto rs = policy->query->Eval(eo);
  if (!rs) return base::Wrapf(rs.error(), "opa evaluator: eval {}", base::Quote(g.Slug));
  return evalResultToDecision(*rs, policy->package, g.Slug, partial);
}

base::Result<Decision> OPAEvaluator::EvaluateResponse(const base::Context& ctx, const pipeline::Request& req,
                                                      const pipeline::Response& resp, const ActiveGuardrail& g) {
  auto policy = getOrCompile(g);
  if (!policy) return policy.error();
  auto in = buildOPAResponseInput(req, resp, g);
  if (!in) return base::Wrapf(in.error(), "opa evaluator: build response input {}", base::Quote(g.Slug));
  // A response scan that hit its budget is allowed without running the policy, and the decision is
  // marked ScannedPartial.
  if (in->partial) {
    log::Default().Warn("opa evaluator: response content scan hit byte budget",
                        {{"guardrail_slug", g.Slug}, {"max_response_collected_scan_bytes", kMaxResponseCollectedScanBytes}});
    Decision d;
    d.Action = kActionAllow;
    d.ScannedPartial = true;
    d.Message = "response content scan incomplete: collected string content exceeded 10 MB scan limit";
    return d;
  }
  // Checked only after the input is built, so a cancelled call still pays for scanning but never
  // reaches the engine.
  if (auto err = ctx.Err()) return base::Wrapf(*err, "opa evaluator: eval response {}", base::Quote(g.Slug));
  rego::EvalOptions eo;
  eo.input = std::move(in->input);
  eo.context = &ctx;
  eo.stable_input_keys = kStableInput;
  auto rs = policy->query->Eval(eo);
  if (!rs) return base::Wrapf(rs.error(), "opa evaluator: eval response {}", base::Quote(g.Slug));
  // partial is always false here, since a partial scan has already returned above.
  return evalResultToDecision(*rs, policy->package, g.Slug, false);
}

// Drops the compiled queries so the next evaluation of each definition compiles again; the
// configuration value table is left as it is.
void OPAEvaluator::Reload(const base::Context&) {
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    cache_.clear();
  }
  log::Default().Info("opa evaluator: policy cache cleared");
}

// Clears the cache under the lock and cannot fail.
base::Status OPAEvaluator::Close() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  cache_.clear();
  return base::Ok();
}

size_t OPAEvaluator::CacheSize() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return cache_.size();
}

std::shared_ptr<OPAEvaluator> NewOPAEvaluator() { return std::make_shared<OPAEvaluator>(); }

}  // namespace orvik::engine
