/*
 * Builds, decodes and encodes JSON-RPC messages. DecodeMessage parses the text, then checks
 * version, method, id, params and the response members to sort it into request, notification or
 * response; each failure carries a DecodeFailure saying which code to answer with, which id to
 * echo and whether to answer at all. EncodeMessage writes the JSON text directly instead of
 * building a json::Value, and IDKey turns ids into map keys.
 */
#include "lib/mcp/jsonrpc.h"

#include "lib/json/json.h"

namespace orvik::mcp {

base::Error NewWireError(int64_t code, std::string message, std::optional<json::Value> data) {
  // message is copied into the payload first and only then moved into the error text.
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

bool ValidID(const json::Value& id) { return id.IsString() || id.IsNumber(); }

}  // namespace

base::Result<Message> DecodeMessage(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) {
    std::string why = parsed.error().message();
    // Unparsable text has no id to echo, so the answer goes out with a null id.
    return base::WithPayload(DecodeFailure{kParseError, json::Value(), true}, std::move(why));
  }
  json::Value& v = *parsed;
  // invalid captures failure by reference, so the id and answer flag set below reach every later
  // error.
  DecodeFailure failure{kInvalidRequest, json::Value(), true};
  auto invalid = [&failure](std::string_view what) {
    return base::WithPayload(failure, "invalid JSON-RPC message: " + std::string(what));
  };
  if (v.IsArray()) return invalid("batches are not supported");
  if (!v.IsObject()) return invalid("not an object");
  json::Object& o = v.AsObject();
  json::Value* id = o.Find("id");
  json::Value* method = o.Find("method");
  // The id is taken before any further check, so even a message with a wrong jsonrpc field gets an
  // answer the sender can match.
  if (id && ValidID(*id)) failure.id = *id;
  // A broken answer to one of our calls is not answered: the peer does not
  // wait for anything, and two peers would otherwise trade errors forever.
  if (!method && (o.Find("result") || o.Find("error"))) failure.answer = false;
  const json::Value* version = o.Find("jsonrpc");
  if (!version || !version->IsString() || version->AsString() != "2.0") return invalid("jsonrpc must be \"2.0\"");

  Message m;
  if (method) {
    if (!method->IsString()) return invalid("method must be a string");
    if (json::Value* params = o.Find("params")) {
      if (!params->IsObject() && !params->IsArray()) return invalid("params must be an object or array");
    }
    // A request id must be a string or number; null is refused by the next check.
    if (id && !id->IsNull() && !ValidID(*id)) return invalid("id must be a string or number");
    if (id && id->IsNull()) return invalid("request id must not be null");
    m.method = std::move(method->AsString());
    if (json::Value* params = o.Find("params")) m.params = std::move(*params);
    if (id) {
      m.kind = Message::Kind::kRequest;
      m.id = std::move(*id);
    } else {
      m.kind = Message::Kind::kNotification;
    }
    return m;
  }

  // A response.
  if (!id) return invalid("missing method or id");
  // A null id is accepted in a response, as in an answer to a request that could not be read.
  if (!id->IsNull() && !ValidID(*id)) return invalid("id must be a string or number");
  m.kind = Message::Kind::kResponse;
  m.id = std::move(*id);
  json::Value* result = o.Find("result");
  json::Value* error = o.Find("error");
  // Both present, or both missing, is refused.
  if ((result != nullptr) == (error != nullptr)) return invalid("a response needs exactly one of result and error");
  if (result) {
    m.result = std::move(*result);
    return m;
  }
  if (!error->IsObject()) return invalid("error must be an object");
  WireError w;
  const json::Value* code = error->Find("code");
  // The code must be a number for which AsInt64 yields a value.
  if (!code || !code->IsNumber() || !code->AsInt64()) return invalid("error code must be an integer");
  w.code = *code->AsInt64();
  // A missing or non-string message leaves it empty instead of failing.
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
      // A request writes its id and then shares the method and params code with a notification.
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
        // A response with neither result nor error is written with an empty object as result, so
        // the output always has exactly one of them.
        member("result", msg.result ? *msg.result : json::Value(json::Object{}));
      }
      break;
  }
  out += '}';
  return out;
}

// A string id 7 gives "s:7" and a number 7 gives "n:7"; null and every other kind map to the same
// "null".
std::string IDKey(const json::Value& id) {
  if (id.IsString()) return "s:" + id.AsString();
  if (id.IsNumber()) return "n:" + id.NumberText();
  return "null";
}

}  // namespace orvik::mcp
