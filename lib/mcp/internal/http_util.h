// Pieces shared by the HTTP client transports.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/http/client.h"
#include "lib/http/sse.h"

namespace orvik::mcp::internal {

// MessageQueue holds messages received on HTTP answers until Read takes
// them. Close makes Read fail with the reason once the queue is drained.
class MessageQueue {
 public:
  void Push(std::string message);
  void Close(const base::Error& reason);
  bool closed() const;
  base::Result<std::string> Pop(const base::Context& ctx);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  std::optional<base::Error> closed_;
};

// StatusError describes a refused HTTP answer: "server returned 401
// Unauthorized", followed by ": <message>" when the body is a JSON-RPC
// error.
base::Error StatusError(const http::Response& resp, std::string_view body);

// IsEventStream and IsJSON test the media type of an answer.
bool IsEventStream(const http::Response& resp);
bool IsJSON(const http::Response& resp);

// PushBatch queues one JSON message or each member of a JSON array.
base::Status PushBatch(MessageQueue& q, std::string_view body);

}  // namespace orvik::mcp::internal
