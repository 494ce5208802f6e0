/*
 * Converts the MCP protocol records between their structs and JSON objects, with one Encode and
 * one Decode overload per record. Decoding goes through Reader, which takes known members one at a
 * time, keeps only the first error, and hands back the untouched members through Rest() so they
 * land in the record's extra object. Encoding goes through Writer, which leaves out empty optional
 * members and appends extra last, skipping any name already written. Nested records and lists
 * reach each other through the same overload set. Error prefixes stack on the way down, so a
 * failure deep inside a list names every level.
 */
#include "lib/mcp/protocol.h"

#include <algorithm>
#include <set>

namespace orvik::mcp {

// Ordered newest first; the lookup below is an exact, case-sensitive string match with no
// normalisation, so "2025-03-26" is accepted and any other spelling is not.
const std::vector<std::string> kSupportedProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

bool IsSupportedProtocolVersion(std::string_view v) {
  return std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), v) !=
         kSupportedProtocolVersions.end();
}

// Builds the object with "type" before "text", and that order is how it serialises.
Content Content::Text(std::string text) { return Content{json::Object{{"type", "text"}, {"text", std::move(text)}}}; }

ResourceContents ResourceContents::Text(std::string uri, std::string mime_type, std::string text) {
  json::Object o{{"uri", std::move(uri)}};
  // An empty mime type is left out rather than written as "", so the members come out as uri, then
  // mimeType only when it is set, then text.
  if (!mime_type.empty()) o.Set("mimeType", std::move(mime_type));
  o.Set("text", std::move(text));
  return ResourceContents{std::move(o)};
}

namespace {

// Reader takes the known members out of a JSON object; the first problem
// is kept and reported by status().
class Reader {
 public:
  // A non-object records a single keyless error such as "tool: expected an object" and leaves obj_
  // null. From then on every Take returns null, so later reads do nothing and "missing" checks
  // stay quiet, and that one message is the whole report.
  Reader(const json::Value& v, std::string_view what) : what_(what) {
    if (!v.IsObject()) {
      Fail("", "expected an object");
      return;
    }
    obj_ = &v.AsObject();
  }

  // The key is marked as used even when it is absent or has the wrong type, so Rest() never
  // returns it. The pointer points into the source value and is valid only while that value lives.
  const json::Value* Take(std::string_view key) {
    if (!obj_) return nullptr;
    used_.insert(std::string(key));
    const json::Value* v = obj_->Find(key);
    return v;
  }

  // An absent or null member leaves *out as it was, so the struct's default stays. A required
  // member reports "missing" only when the input really was an object.
  void Str(std::string_view key, std::string* out, bool required = false) {
    const json::Value* v = Take(key);
    if (!v || v->IsNull()) {
      if (required && obj_) Fail(key, "missing");
      return;
    }
    if (!v->IsString()) return Fail(key, "expected a string");
    *out = v->AsString();
  }
  // Null counts as absent, so the bool keeps its default; only a present non-boolean is an error.
  void Bool(std::string_view key, bool* out) {
    const json::Value* v = Take(key);
    if (!v || v->IsNull()) return;
    if (!v->IsBool()) return Fail(key, "expected a boolean");
    *out = v->AsBool();
  }
  void OptBool(std::string_view key, std::optional<bool>* out) {
    const json::Value* v = Take(key);
    if (!v || v->IsNull()) return;
    if (!v->IsBool()) return Fail(key, "expected a boolean");
    *out = v->AsBool();
  }
  // The number must be one AsInt64 can give as an integer. A number it cannot convert fails with
  // "expected an integer", and *out stays unset.
  void OptInt(std::string_view key, std::optional<int64_t>* out) {
    const json::Value* v = Take(key);
    if (!v || v->IsNull()) return;
    if (!v->IsNumber() || !v->AsInt64()) return Fail(key, "expected an integer");
    *out = *v->AsInt64();
  }
  // An explicit null is copied in as null, while an absent member leaves *out unchanged. OptAny
  // below instead treats null the same as absent.
  void Any(std::string_view key, json::Value* out) {
    if (const json::Value* v = Take(key)) *out = *v;
  }
  void OptAny(std::string_view key, std::optional<json::Value>* out) {
    const json::Value* v = Take(key);
    if (v && !v->IsNull()) *out = *v;
  }
  void Obj(std::string_view key, json::Object* out) {
    const json::Value* v = Take(key);
    if (!v || v->IsNull()) return;
    if (!v->IsObject()) return Fail(key, "expected an object");
    *out = v->AsObject();
  }
  // Appends to *out rather than replacing it. A lone string becomes exactly one element and is not
  // split on spaces.
  void Strings(std::string_view key, std::vector<std::string>* out) {
    const json::Value* v = Take(key);
    if (!v || v->IsNull()) return;
    if (v->IsString()) {  // older peers send one space-separated text
      out->push_back(v->AsString());
      return;
    }
    if (!v->IsArray()) return Fail(key, "expected an array");
    for (const json::Value& e : v->AsArray()) {
      if (!e.IsString()) return Fail(key, "expected an array of strings");
      out->push_back(e.AsString());
    }
  }
  // Each element goes through the Decode overload for T. On the first bad element the items
  // already decoded stay in *out, and the item's error is prefixed with this record and key, e.g.
  // "tool: icons: " before "icon: src: expected a string".
  template <class T>
  void List(std::string_view key, std::vector<T>* out) {
    const json::Value* v = Take(key);
    if (!v || v->IsNull()) return;
    if (!v->IsArray()) return Fail(key, "expected an array");
    for (const json::Value& e : v->AsArray()) {
      T item;
      if (auto st = Decode(e, &item); !st) {
        if (!err_) err_ = base::Wrapf(st.error(), "{}: {}", what_, key);
        return;
      }
      out->push_back(std::move(item));
    }
  }
  // Decodes straight into *out, so a failed decode can leave *out partly filled, unlike Opt below.
  // The prefix is added only if no earlier error is stored.
  template <class T>
  void One(std::string_view key, T* out, bool required = false) {
    const json::Value* v = Take(key);
    if (!v || v->IsNull()) {
      if (required && obj_) Fail(key, "missing");
      return;
    }
    if (auto st = Decode(*v, out); !st && !err_) err_ = base::Wrapf(st.error(), "{}: {}", what_, key);
  }
  // Decodes into a temporary so that *out stays nullopt when the member fails to decode.
  template <class T>
  void Opt(std::string_view key, std::optional<T>* out) {
    const json::Value* v = Take(key);
    if (!v || v->IsNull()) return;
    T item;
    if (auto st = Decode(*v, &item); !st) {
      if (!err_) err_ = base::Wrapf(st.error(), "{}: {}", what_, key);
      return;
    }
    *out = std::move(item);
  }

  // Call this only after every Take of the record, since a member taken later would still show up
  // here. Members are copied in the source object's order.
  json::Object Rest() const {
    json::Object rest;
    if (!obj_) return rest;
    for (const json::Member& m : *obj_) {
      if (!used_.count(m.name)) rest.Set(m.name, m.value);
    }
    return rest;
  }

  base::Status status() const {
    if (err_) return *err_;
    return base::Ok();
  }

 private:
  // The first failure wins and later ones are dropped, so the reported message is always the first
  // problem met in read order.
  void Fail(std::string_view key, std::string_view problem) {
    if (err_) return;
    if (key.empty()) {
      err_ = base::Errorf("{}: {}", what_, problem);
    } else {
      err_ = base::Errorf("{}: {}: {}", what_, key, problem);
    }
  }

  // Held as a view, so the name must outlive the Reader; every caller in this file passes a string
  // literal.
  std::string_view what_;
  const json::Object* obj_ = nullptr;
  std::set<std::string> used_;
  std::optional<base::Error> err_;
};

// Writer builds an object, leaving out empty optional members.
class Writer {
 public:
  // Str drops empty strings. AlwaysStr is for members the record must carry, and it writes them
  // even when they are "".
  void Str(std::string_view key, const std::string& v) {
    if (!v.empty()) o_.Set(std::string(key), v);
  }
  void AlwaysStr(std::string_view key, const std::string& v) { o_.Set(std::string(key), v); }
  void Val(std::string_view key, json::Value v) { o_.Set(std::string(key), std::move(v)); }
  void OptBool(std::string_view key, const std::optional<bool>& v) {
    if (v) o_.Set(std::string(key), *v);
  }
  // An empty _meta object is left out entirely.
  void Meta(const json::Object& meta) {
    if (!meta.empty()) o_.Set("_meta", meta);
  }
  void Strings(std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    json::Array a;
    for (const auto& s : v) a.push_back(s);
    o_.Set(std::string(key), std::move(a));
  }
  // With always set, an empty vector is written as [], which the result records use for "content",
  // "contents", "messages" and the list pages.
  template <class T>
  void List(std::string_view key, const std::vector<T>& v, bool always = false) {
    if (v.empty() && !always) return;
    json::Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Encode(e));
    o_.Set(std::string(key), std::move(a));
  }
  // Must run after all known members are set. A same-named member in extra is skipped so the known
  // value wins, and the rest are appended in extra's order. That gives the known-then-unknown
  // order the round-trip test compares byte for byte.
  void Extra(const json::Object& extra) {
    for (const json::Member& m : extra) {
      if (!o_.Contains(m.name)) o_.Set(m.name, m.value);
    }
  }
  // Moves the built object out, so a Writer yields one value and is then spent.
  json::Value Done() { return json::Value(std::move(o_)); }

 private:
  json::Object o_;
};

}  // namespace

// The Content and ResourceContents wrappers decode as any object.
base::Status Decode(const json::Value& j, Content* out) {
  // Only the shape is checked: any object is accepted whatever its "type", and the whole value is
  // copied.
  if (!j.IsObject()) return base::New("content: expected an object");
  out->value = j;
  return base::Ok();
}
json::Value Encode(const Content& v) { return v.value; }
base::Status Decode(const json::Value& j, ResourceContents* out) {
  if (!j.IsObject()) return base::New("resource contents: expected an object");
  out->value = j;
  return base::Ok();
}
json::Value Encode(const ResourceContents& v) { return v.value; }

json::Value Encode(const Icon& v) {
  Writer w;
  // src is written even when empty, while the optional members drop out when empty.
  w.AlwaysStr("src", v.src);
  w.Str("mimeType", v.mime_type);
  w.Strings("sizes", v.sizes);
  w.Str("theme", v.theme);
  return w.Done();
}
base::Status Decode(const json::Value& j, Icon* out) {
  Reader r(j, "icon");
  // src is the only required member of an icon.
  r.Str("src", &out->src, true);
  r.Str("mimeType", &out->mime_type);
  r.Strings("sizes", &out->sizes);
  r.Str("theme", &out->theme);
  return r.status();
}

json::Value Encode(const Implementation& v) {
  Writer w;
  // name and version are always written. The decoder below does not require them, so an absent
  // name or version decodes to "" and then re-encodes as "".
  w.AlwaysStr("name", v.name);
  w.Str("title", v.title);
  w.AlwaysStr("version", v.version);
  w.Str("websiteUrl", v.website_url);
  w.List("icons", v.icons);
  w.Extra(v.extra);
  return w.Done();
}
base::Status Decode(const json::Value& j, Implementation* out) {
  Reader r(j, "implementation");
  r.Str("name", &out->name);
  r.Str("title", &out->title);
  r.Str("version", &out->version);
  r.Str("websiteUrl", &out->website_url);
  r.List("icons", &out->icons);
  // Taken after every known member is read, so only the unknown members such as vendor additions
  // are kept.
  out->extra = r.Rest();
  return r.status();
}

json::Value Encode(const ToolAnnotations& v) {
  Writer w;
  w.Str("title", v.title);
  w.OptBool("readOnlyHint", v.read_only_hint);
  w.OptBool("destructiveHint", v.destructive_hint);
  w.OptBool("idempotentHint", v.idempotent_hint);
  w.OptBool("openWorldHint", v.open_world_hint);
  w.Extra(v.extra);
  return w.Done();
}
base::Status Decode(const json::Value& j, ToolAnnotations* out) {
  Reader r(j, "annotations");
  r.Str("title", &out->title);
  r.OptBool("readOnlyHint", &out->read_only_hint);
  r.OptBool("destructiveHint", &out->destructive_hint);
  r.OptBool("idempotentHint", &out->idempotent_hint);
  r.OptBool("openWorldHint", &out->open_world_hint);
  out->extra = r.Rest();
  return r.status();
}

json::Value Encode(const Tool& v) {
  Writer w;
  w.AlwaysStr("name", v.name);
  w.Str("title", v.title);
  w.Str("description", v.description);
  // An input "inputSchema": null decodes to null through Any and is therefore dropped on
  // re-encode.
  if (!v.input_schema.IsNull()) w.Val("inputSchema", v.input_schema);
  if (v.output_schema) w.Val("outputSchema", *v.output_schema);
  // Goes through the ToolAnnotations encoder, so unknown hints kept in its extra are written back.
  if (v.annotations) w.Val("annotations", Encode(*v.annotations));
  w.List("icons", v.icons);
  w.Meta(v.meta);
  w.Extra(v.extra);
  return w.Done();
}
base::Status Decode(const json::Value& j, Tool* out) {
  Reader r(j, "tool");
  r.Str("name", &out->name, true);
  r.Str("title", &out->title);
  r.Str("description", &out->description);
  r.Any("inputSchema", &out->input_schema);
  r.OptAny("outputSchema", &out->output_schema);
  // The inner reader names itself "annotations" too, so a bad hint reads "tool: annotations:
  // annotations: readOnlyHint: expected a boolean".
  r.Opt("annotations", &out->annotations);
  r.List("icons", &out->icons);
  r.Obj("_meta", &out->meta);
  out->extra = r.Rest();
  return r.status();
}

json::Value Encode(const Resource& v) {
  Writer w;
  w.AlwaysStr("uri", v.uri);
  w.AlwaysStr("name", v.name);
  w.Str("title", v.title);
  w.Str("description", v.description);
  w.Str("mimeType", v.mime_type);
  // Written whenever it is set, so a size of 0 is kept and only an unset size is omitted.
  if (v.size) w.Val("size", *v.size);
  // Resource annotations stay a raw JSON value and are written back exactly as they were read.
  if (v.annotations) w.Val("annotations", *v.annotations);
  w.List("icons", v.icons);
  w.Meta(v.meta);
  w.Extra(v.extra);
  return w.Done();
}
base::Status Decode(const json::Value& j, Resource* out) {
  Reader r(j, "resource");
  r.Str("uri", &out->uri, true);
  r.Str("name", &out->name);
  r.Str("title", &out->title);
  r.Str("description", &out->description);
  r.Str("mimeType", &out->mime_type);
  r.OptInt("size", &out->size);
  r.OptAny("annotations", &out->annotations);
  r.List("icons", &out->icons);
  r.Obj("_meta", &out->meta);
  out->extra = r.Rest();
  return r.status();
}

json::Value Encode(const ResourceTemplate& v) {
  Writer w;
  w.AlwaysStr("uriTemplate", v.uri_template);
  w.AlwaysStr("name", v.name);
  w.Str("title", v.title);
  w.Str("description", v.description);
  w.Str("mimeType", v.mime_type);
  if (v.annotations) w.Val("annotations", *v.annotations);
  w.List("icons", v.icons);
  w.Meta(v.meta);
  w.Extra(v.extra);
  return w.Done();
}
base::Status Decode(const json::Value& j, ResourceTemplate* out) {
  Reader r(j, "resource template");
  r.Str("uriTemplate", &out->uri_template, true);
  r.Str("name", &out->name);
  r.Str("title", &out->title);
  r.Str("description", &out->description);
  r.Str("mimeType", &out->mime_type);
  r.OptAny("annotations", &out->annotations);
  r.List("icons", &out->icons);
  r.Obj("_meta", &out->meta);
  out->extra = r.Rest();
  return r.status();
}

json::Value Encode(const PromptArgument& v) {
  Writer w;
  w.AlwaysStr("name", v.name);
  w.Str("title", v.title);
  w.Str("description", v.description);
  // Written only when true, so false and absent look the same after a round trip.
  if (v.required) w.Val("required", true);
  return w.Done();
}
base::Status Decode(const json::Value& j, PromptArgument* out) {
  Reader r(j, "prompt argument");
  r.Str("name", &out->name, true);
  r.Str("title", &out->title);
  r.Str("description", &out->description);
  r.Bool("required", &out->required);
  return r.status();
}

json::Value Encode(const Prompt& v) {
  Writer w;
  w.AlwaysStr("name", v.name);
  w.Str("title", v.title);
  w.Str("description", v.description);
  w.List("arguments", v.arguments);
  w.List("icons", v.icons);
  w.Meta(v.meta);
  w.Extra(v.extra);
  return w.Done();
}
base::Status Decode(const json::Value& j, Prompt* out) {
  Reader r(j, "prompt");
  r.Str("name", &out->name, true);
  r.Str("title", &out->title);
  r.Str("description", &out->description);
  r.List("arguments", &out->arguments);
  r.List("icons", &out->icons);
  r.Obj("_meta", &out->meta);
  out->extra = r.Rest();
  return r.status();
}

json::Value Encode(const PromptMessage& v) {
  Writer w;
  w.AlwaysStr("role", v.role);
  w.Val("content", v.content.value);
  return w.Done();
}
base::Status Decode(const json::Value& j, PromptMessage* out) {
  Reader r(j, "prompt message");
  r.Str("role", &out->role);
  // content is required and must be an object, while role is not required and may decode to "".
  r.One("content", &out->content, true);
  return r.status();
}

json::Value Encode(const InitializeParams& v) {
  Writer w;
  w.AlwaysStr("protocolVersion", v.protocol_version);
  // A null capabilities value is written as {} so the member is always an object.
  w.Val("capabilities", v.capabilities.IsNull() ? json::Value(json::Object{}) : v.capabilities);
  w.Val("clientInfo", Encode(v.client_info));
  w.Meta(v.meta);
  return w.Done();
}
base::Status Decode(const json::Value& j, InitializeParams* out) {
  Reader r(j, "initialize params");
  // protocolVersion is optional here but required in the result decoder below.
  r.Str("protocolVersion", &out->protocol_version);
  r.Any("capabilities", &out->capabilities);
  r.One("clientInfo", &out->client_info);
  r.Obj("_meta", &out->meta);
  return r.status();
}

json::Value Encode(const InitializeResult& v) {
  Writer w;
  w.AlwaysStr("protocolVersion", v.protocol_version);
  w.Val("capabilities", v.capabilities.IsNull() ? json::Value(json::Object{}) : v.capabilities);
  w.Val("serverInfo", Encode(v.server_info));
  w.Str("instructions", v.instructions);
  w.Meta(v.meta);
  return w.Done();
}
base::Status Decode(const json::Value& j, InitializeResult* out) {
  Reader r(j, "initialize result");
  r.Str("protocolVersion", &out->protocol_version, true);
  r.Any("capabilities", &out->capabilities);
  r.One("serverInfo", &out->server_info);
  r.Str("instructions", &out->instructions);
  r.Obj("_meta", &out->meta);
  return r.status();
}

json::Value Encode(const CallToolParams& v) {
  Writer w;
  w.AlwaysStr("name", v.name);
  // Null arguments mean "absent" and are left out, so {"name":"x"} stays without an arguments
  // member.
  if (!v.arguments.IsNull()) w.Val("arguments", v.arguments);
  w.Meta(v.meta);
  return w.Done();
}
// Moves the arguments out of v, leaving v.arguments moved-from; name and meta are copied.
json::Value Encode(CallToolParams&& v) {
  Writer w;
  w.AlwaysStr("name", v.name);
  if (!v.arguments.IsNull()) w.Val("arguments", std::move(v.arguments));
  w.Meta(v.meta);
  return w.Done();
}
base::Status Decode(const json::Value& j, CallToolParams* out) {
  Reader r(j, "call tool params");
  r.Str("name", &out->name, true);
  r.Any("arguments", &out->arguments);
  r.Obj("_meta", &out->meta);
  return r.status();
}
base::Status Decode(json::Value&& j, CallToolParams* out) {
  json::Value args;
  // Find gives a mutable pointer into j's own object, which the steps below modify.
  json::Value* held = j.IsObject() ? j.AsObject().Find("arguments") : nullptr;
  if (held) {
    // The value is moved out and the slot is set to null, so the copying Decode copies only a
    // null. Afterwards j holds "arguments": null, and if that decode fails the moved value is
    // discarded.
    args = std::move(*held);
    *held = json::Value();
  }
  if (auto st = Decode(j, out); !st) return st;
  // Replaces the null that Any copied with the moved value, but only when the member was present.
  if (held) out->arguments = std::move(args);
  return base::Ok();
}

json::Value Encode(const CallToolResult& v) {
  Writer w;
  // content is always present, [] when empty; isError appears only when true.
  w.List("content", v.content, /*always=*/true);
  if (v.structured_content) w.Val("structuredContent", *v.structured_content);
  if (v.is_error) w.Val("isError", true);
  w.Meta(v.meta);
  w.Extra(v.extra);
  return w.Done();
}
// Moves each content item's value and the structured content out of v, leaving them moved-from;
// meta and extra are still copied. Member order matches the const overload.
json::Value Encode(CallToolResult&& v) {
  json::Array content;
  content.reserve(v.content.size());
  for (Content& c : v.content) content.push_back(std::move(c.value));
  Writer w;
  w.Val("content", json::Value(std::move(content)));
  if (v.structured_content) w.Val("structuredContent", std::move(*v.structured_content));
  if (v.is_error) w.Val("isError", true);
  w.Meta(v.meta);
  w.Extra(v.extra);
  return w.Done();
}
base::Status Decode(const json::Value& j, CallToolResult* out) {
  Reader r(j, "call tool result");
  // content is not required here, and when it is absent the result has no items.
  r.List("content", &out->content);
  r.OptAny("structuredContent", &out->structured_content);
  r.Bool("isError", &out->is_error);
  r.Obj("_meta", &out->meta);
  out->extra = r.Rest();
  return r.status();
}

json::Value Encode(const ReadResourceParams& v) {
  Writer w;
  w.AlwaysStr("uri", v.uri);
  w.Meta(v.meta);
  return w.Done();
}
base::Status Decode(const json::Value& j, ReadResourceParams* out) {
  Reader r(j, "read resource params");
  r.Str("uri", &out->uri, true);
  r.Obj("_meta", &out->meta);
  return r.status();
}

json::Value Encode(const ReadResourceResult& v) {
  Writer w;
  w.List("contents", v.contents, /*always=*/true);
  w.Meta(v.meta);
  w.Extra(v.extra);
  return w.Done();
}
base::Status Decode(const json::Value& j, ReadResourceResult* out) {
  Reader r(j, "read resource result");
  r.List("contents", &out->contents);
  r.Obj("_meta", &out->meta);
  out->extra = r.Rest();
  return r.status();
}

json::Value Encode(const GetPromptParams& v) {
  Writer w;
  w.AlwaysStr("name", v.name);
  // The map is ordered by key, so {"b":"2","a":"1"} re-encodes with "a" first, and an empty map
  // leaves the member out.
  if (!v.arguments.empty()) {
    json::Object args;
    for (const auto& [k, val] : v.arguments) args.Set(k, val);
    w.Val("arguments", std::move(args));
  }
  w.Meta(v.meta);
  return w.Done();
}
base::Status Decode(const json::Value& j, GetPromptParams* out) {
  Reader r(j, "get prompt params");
  r.Str("name", &out->name, true);
  // A bad arguments member returns at once with its own message, before _meta is read.
  // out->arguments may already hold the members copied before the bad one.
  if (const json::Value* args = r.Take("arguments"); args && !args->IsNull()) {
    if (!args->IsObject()) return base::New("get prompt params: arguments: expected an object");
    for (const json::Member& m : args->AsObject()) {
      if (!m.value.IsString()) return base::Errorf("get prompt params: arguments: {}: expected a string", m.name);
      out->arguments[m.name] = m.value.AsString();
    }
  }
  r.Obj("_meta", &out->meta);
  return r.status();
}

json::Value Encode(const GetPromptResult& v) {
  Writer w;
  w.Str("description", v.description);
  w.List("messages", v.messages, /*always=*/true);
  w.Meta(v.meta);
  w.Extra(v.extra);
  return w.Done();
}
base::Status Decode(const json::Value& j, GetPromptResult* out) {
  Reader r(j, "get prompt result");
  r.Str("description", &out->description);
  r.List("messages", &out->messages);
  r.Obj("_meta", &out->meta);
  out->extra = r.Rest();
  return r.status();
}

json::Value Encode(const ListParams& v) {
  Writer w;
  w.Str("cursor", v.cursor);
  w.Meta(v.meta);
  return w.Done();
}
base::Status Decode(const json::Value& j, ListParams* out) {
  // A null value (a request sent without params) yields the defaults: no cursor and empty meta.
  if (j.IsNull()) return base::Ok();
  Reader r(j, "list params");
  r.Str("cursor", &out->cursor);
  r.Obj("_meta", &out->meta);
  return r.status();
}

json::Value Encode(const ListToolsResult& v) {
  Writer w;
  w.List("tools", v.tools, true);
  // An empty cursor marks the last page and is left out.
  w.Str("nextCursor", v.next_cursor);
  return w.Done();
}
base::Status Decode(const json::Value& j, ListToolsResult* out) {
  Reader r(j, "list tools result");
  r.List("tools", &out->tools);
  r.Str("nextCursor", &out->next_cursor);
  return r.status();
}
json::Value Encode(const ListResourcesResult& v) {
  Writer w;
  w.List("resources", v.resources, true);
  w.Str("nextCursor", v.next_cursor);
  return w.Done();
}
base::Status Decode(const json::Value& j, ListResourcesResult* out) {
  Reader r(j, "list resources result");
  r.List("resources", &out->resources);
  r.Str("nextCursor", &out->next_cursor);
  return r.status();
}
json::Value Encode(const ListResourceTemplatesResult& v) {
  Writer w;
  w.List("resourceTemplates", v.resource_templates, true);
  w.Str("nextCursor", v.next_cursor);
  return w.Done();
}
base::Status Decode(const json::Value& j, ListResourceTemplatesResult* out) {
  Reader r(j, "list resource templates result");
  r.List("resourceTemplates", &out->resource_templates);
  r.Str("nextCursor", &out->next_cursor);
  return r.status();
}
json::Value Encode(const ListPromptsResult& v) {
  Writer w;
  w.List("prompts", v.prompts, true);
  w.Str("nextCursor", v.next_cursor);
  return w.Done();
}
base::Status Decode(const json::Value& j, ListPromptsResult* out) {
  Reader r(j, "list prompts result");
  r.List("prompts", &out->prompts);
  r.Str("nextCursor", &out->next_cursor);
  return r.status();
}

namespace {
// The index of each name is the value of the matching LoggingLevel enumerator, which is what gives
// the levels their order.
constexpr std::string_view kLevelNames[] = {"debug", "info", "notice", "warning", "error", "critical", "alert",
                                            "emergency"};
}

// Indexes by the enumerator's underlying value, e.g. kNotice is 2 and maps to "notice".
std::string_view LoggingLevelName(LoggingLevel level) { return kLevelNames[static_cast<int>(level)]; }

std::optional<LoggingLevel> ParseLoggingLevel(std::string_view name) {
  // Goes over all 8 names with an exact, case-sensitive match, so "warn" or "Info" gives nullopt.
  for (int i = 0; i < 8; ++i) {
    if (kLevelNames[i] == name) return static_cast<LoggingLevel>(i);
  }
  return std::nullopt;
}

json::Value Encode(const LoggingMessageParams& v) {
  Writer w;
  // The level is always written by name, never as a number.
  w.AlwaysStr("level", std::string(LoggingLevelName(v.level)));
  w.Str("logger", v.logger);
  // data is written even when null.
  w.Val("data", v.data);
  return w.Done();
}
base::Status Decode(const json::Value& j, LoggingMessageParams* out) {
  Reader r(j, "logging message");
  std::string level;
  r.Str("level", &level, true);
  // The type error from the Reader is returned before parsing, and logger and data are then not
  // read.
  if (auto st = r.status(); !st) return st;
  auto parsed = ParseLoggingLevel(level);
  // Produces, for example, "logging message: level: unknown level warn".
  if (!parsed) return base::Errorf("logging message: level: unknown level {}", level);
  out->level = *parsed;
  r.Str("logger", &out->logger);
  r.Any("data", &out->data);
  return r.status();
}

}  // namespace orvik::mcp
