// JSON-RPC 2.0 messages as MCP frames them.
//
//   auto msg = mcp::DecodeMessage(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
//   if (msg && msg->IsRequest()) reply(mcp::EncodeMessage(mcp::Message::Result(msg->id, json::Object{})));
//   base::Error e = mcp::NewWireError(mcp::kInvalidParams, "unknown tool \"x\"");
//   mcp::AsWireError(e)->code;   // -32602
//
// A request id is kept as the JSON value it arrived as: the number 7 stays
// the text "7", the string "7" stays a string, so answers echo ids exactly.
// Batches (JSON arrays) are not part of protocol version 2025-06-18 and are
// refused by DecodeMessage.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/json/value.h"

namespace orvik::mcp {

// Standard JSON-RPC and MCP error codes.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
inline constexpr int64_t kResourceNotFound = -32002;

// WireError is the error member of a JSON-RPC response. As an error payload
// (see NewWireError) it also tells a server which code to answer with, and
// tells a client what the peer answered.
struct WireError {
  int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;
};

// NewWireError makes an error whose text is message and whose payload is a
// WireError with that code, message and data.
base::Error NewWireError(int64_t code, std::string message, std::optional<json::Value> data = std::nullopt);

// AsWireError finds the first WireError in err's chain, or nullptr.
const WireError* AsWireError(const base::Error& err);

// Message is one JSON-RPC message: a request (id and method), a
// notification (method, no id) or a response (id and result or error).
struct Message {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kNotification;
  json::Value id;                   // request and response; null in a response to an unreadable request
  std::string method;               // request and notification
  std::optional<json::Value> params;
  std::optional<json::Value> result;
  std::optional<WireError> error;   // a response has exactly one of result and error

  bool IsRequest() const { return kind == Kind::kRequest; }
  bool IsNotification() const { return kind == Kind::kNotification; }
  bool IsResponse() const { return kind == Kind::kResponse; }

  static Message Request(json::Value id, std::string method, std::optional<json::Value> params);
  static Message Notification(std::string method, std::optional<json::Value> params);
  static Message Result(json::Value id, json::Value result);
  static Message Error(json::Value id, WireError error);
};

// DecodeFailure is the payload of every DecodeMessage error: how the peer is
// answered. code is kParseError for text that is not JSON and
// kInvalidRequest for JSON that is no valid message; id is the message's id
// when it is a string or number (so the sender can match the answer), else
// null; answer is false for what must not be answered (a broken response).
struct DecodeFailure {
  int64_t code = kParseError;
  json::Value id;
  bool answer = true;
};

// DecodeMessage reads one message. Errors: the JSON reader's own text for
// malformed JSON ("invalid character 'x' looking for beginning of value"),
// else "invalid JSON-RPC message: ..." with what is wrong; each carries a
// DecodeFailure.
base::Result<Message> DecodeMessage(std::string_view text);

// EncodeMessage writes compact JSON with "jsonrpc" first, then "id",
// "method", "params", "result" or "error" as the kind has them.
std::string EncodeMessage(const Message& msg);

// IDKey is a map key for an id that keeps strings and numbers apart
// ("s:7" and "n:7").
std::string IDKey(const json::Value& id);

}  // namespace orvik::mcp
