#include "lib/mcp/jsonrpc.h"

#include "lib/json/json.h"

namespace orvik::mcp {

base::Error NewWireError(int64_t code, std::string message, std::optional<json::Value> data) {
  WireError w{code, message, std::move(data)};
  return base::WithPayload(std::move(w), std::move(message));
}

const WireError* AsWireError(const base::Error& err) { return base::As<WireError>(err); }

Message Message::Request(json::Value id, std::string method, std::optional<json::Value> params) {
  Message m;
  m.kind = Kind::kRequest;
  m.id = std::move(id);
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message Message::Notification(std::string method, std::optional<json::Value> params) {
  Message m;
  m.kind = Kind::kNotification;
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message Message::Result(json::Value id, json::Value result) {
  Message m;
  m.kind = Kind::kResponse;
  m.id = std::move(id);
  m.result = std::move(result);
  return m;
}

Message Message::Error(json::Value id, WireError error) {
  Message m;
  m.kind = Kind::kResponse;
  m.id = std::move(id);
  m.error = std::move(error);
  return m;
}

namespace {

base::Error Invalid(std::string_view what) { return base::Errorf("invalid JSON-RPC message: {}", what); }

bool ValidID(const json::Value& id) { return id.IsString() || id.IsNumber(); }

}  // namespace

base::Result<Message> DecodeMessage(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  json::Value& v = *parsed;
  if (v.IsArray()) return Invalid("batches are not supported");
  if (!v.IsObject()) return Invalid("not an object");
  json::Object& o = v.AsObject();
  const json::Value* version = o.Find("jsonrpc");
  if (!version || !version->IsString() || version->AsString() != "2.0") return Invalid("jsonrpc must be \"2.0\"");

  Message m;
  json::Value* id = o.Find("id");
  json::Value* method = o.Find("method");
  if (method) {
    if (!method->IsString()) return Invalid("method must be a string");
    m.method = std::move(method->AsString());
    if (json::Value* params = o.Find("params")) {
      if (!params->IsObject() && !params->IsArray()) return Invalid("params must be an object or array");
      m.params = std::move(*params);
    }
    if (id && !id->IsNull()) {
      if (!ValidID(*id)) return Invalid("id must be a string or number");
      m.kind = Message::Kind::kRequest;
      m.id = std::move(*id);
    } else if (id) {
      return Invalid("request id must not be null");
    } else {
      m.kind = Message::Kind::kNotification;
    }
    return m;
  }

  // A response.
  if (!id) return Invalid("missing method or id");
  if (!id->IsNull() && !ValidID(*id)) return Invalid("id must be a string or number");
  m.kind = Message::Kind::kResponse;
  m.id = std::move(*id);
  json::Value* result = o.Find("result");
  json::Value* error = o.Find("error");
  if ((result != nullptr) == (error != nullptr)) return Invalid("a response needs exactly one of result and error");
  if (result) {
    m.result = std::move(*result);
    return m;
  }
  if (!error->IsObject()) return Invalid("error must be an object");
  WireError w;
  const json::Value* code = error->Find("code");
  if (!code || !code->IsNumber() || !code->AsInt64()) return Invalid("error code must be an integer");
  w.code = *code->AsInt64();
  if (const json::Value* msg = error->Find("message"); msg && msg->IsString()) w.message = msg->AsString();
  if (json::Value* data = error->Find("data")) w.data = std::move(*data);
  m.error = std::move(w);
  return m;
}

std::string EncodeMessage(const Message& msg) {
  std::string out;
  out.reserve(128);
  out += R"({"jsonrpc":"2.0")";
  auto member = [&](std::string_view key, const json::Value& v) {
    out += ",\"";
    out += key;
    out += "\":";
    json::WriteTo(out, v);
  };
  switch (msg.kind) {
    case Message::Kind::kRequest:
      member("id", msg.id);
      [[fallthrough]];
    case Message::Kind::kNotification:
      out += R"(,"method":)";
      json::WriteString(out, msg.method);
      if (msg.params) member("params", *msg.params);
      break;
    case Message::Kind::kResponse:
      member("id", msg.id);
      if (msg.error) {
        out += R"(,"error":{"code":)";
        out += std::to_string(msg.error->code);
        out += R"(,"message":)";
        json::WriteString(out, msg.error->message);
        if (msg.error->data) member("data", *msg.error->data);
        out += '}';
      } else {
        member("result", msg.result ? *msg.result : json::Value(json::Object{}));
      }
      break;
  }
  out += '}';
  return out;
}

std::string IDKey(const json::Value& id) {
  if (id.IsString()) return "s:" + id.AsString();
  if (id.IsNumber()) return "n:" + id.NumberText();
  return "null";
}

}  // namespace orvik::mcp
