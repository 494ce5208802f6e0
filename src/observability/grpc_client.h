// A unary gRPC client over libcurl's HTTP/2, for the OTLP exporters: one
// request message out, one reply message (or a status) back.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/context.h"

namespace orvik::observability {

// gRPC status codes used by name here; the others are known by number.
enum GrpcCode : int {
  kGrpcOK = 0,
  kGrpcCanceled = 1,
  kGrpcUnknown = 2,
  kGrpcDeadlineExceeded = 4,
  kGrpcResourceExhausted = 8,
  kGrpcUnimplemented = 12,
  kGrpcInternal = 13,
  kGrpcUnavailable = 14,
};

// GrpcCodeName is a code's name as gRPC prints it ("Unavailable"); codes
// outside the protocol's sixteen read "Unknown".
const char* GrpcCodeName(int code);

struct GrpcResult {
  int code = kGrpcOK;
  std::string message;  // the status message when code is not OK
  std::string reply;    // the reply message's bytes when code is OK
};

// GrpcChannel calls methods of one server, one call at a time, each on a
// connection of its own. Without transport security it speaks cleartext
// HTTP/2 from the first byte (as gRPC does); with it, TLS checked against
// the system's roots, with HTTP/2 agreed in the handshake.
class GrpcChannel {
 public:
  // target is "host:port".
  GrpcChannel(std::string target, bool insecure);
  ~GrpcChannel();
  GrpcChannel(const GrpcChannel&) = delete;
  GrpcChannel& operator=(const GrpcChannel&) = delete;

  // Call sends request to method ("/package.Service/Method") and waits for
  // the reply until the context is done or its deadline (default_timeout
  // when it has none) passes.
  GrpcResult Call(const base::Context& ctx, std::string_view method, std::string_view request,
                  std::chrono::milliseconds default_timeout);

  // Close ends the channel; a later Call fails as unavailable.
  void Close();

 private:
  struct Handles;
  std::mutex mu_;
  std::string base_url_;
  std::unique_ptr<Handles> h_;
};

}  // namespace orvik::observability
