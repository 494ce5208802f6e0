// Endpoint: one JSON-RPC peer over a Connection, shared by client and server
// sessions.
//
// It reads messages on one thread at a time and answers the peer's
// requests on worker threads: every protocol request (ping, initialize,
// lists, ...) gets a worker at once, whatever else runs, so it never waits
// behind tool calls; calls (tools/call, resources/read, prompts/get) run up
// to max_running_calls at a time and the rest wait in a queue, in order,
// that costs only the message (a flood of pipelined calls does not become
// thousands of threads). Idle workers are reused and only a few are kept
// once a burst is over; when a worker is idle it takes over reading and the
// reading thread answers the request itself, which saves a thread
// hand-off. A call of ours reads the connection itself while it waits for
// its answer (one thread reads at a time), which saves another. It hands
// notifications to one notification thread in arrival order, matches
// answers to the calls waiting for them, tells the peer when a call of ours
// is given up (notifications/cancelled) and cancels a handler's context when
// the peer gives up one of its requests.
//
// Lifetime: the owner keeps the Endpoint in a shared_ptr and must not drop
// its last reference from inside one of the endpoint's callbacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/json/value.h"
#include "lib/log/log.h"
#include "lib/mcp/jsonrpc.h"
#include "lib/mcp/transport.h"

namespace orvik::mcp::internal {

struct EndpointOptions {
  // on_request answers a request of the peer on a worker thread. Its context
  // ends when the peer cancels the request or the endpoint ends; params is
  // null when the request had none. The handler owns params: a big request
  // is handed on, not copied.
  std::function<base::Result<json::Value>(const base::Context& ctx, const std::string& method, json::Value params)>
      on_request;
  // on_notification sees every notification except notifications/cancelled,
  // one at a time in arrival order. It may call the endpoint.
  std::function<void(const std::string& method, const json::Value& params)> on_notification;
  // on_end runs once, on whichever thread ends the endpoint, with the reason.
  std::function<void(const base::Error& reason)> on_end;
  // Handler contexts carry the values of this context and end with it.
  base::Context values = base::Context::Background();
  // fatal_decode_errors ends the endpoint on a message that does not decode
  // or is over the connection's size limit (a client talking to a child that
  // prints other text); otherwise the peer gets an error answer (-32700 for
  // text that is not JSON, -32600 for an invalid or oversized message, with
  // the request's id when it can be read) and reading goes on.
  bool fatal_decode_errors = false;
  // keepalive > 0 pings the peer at that interval; a ping that gets no
  // answer within the interval ends the endpoint.
  std::chrono::nanoseconds keepalive{0};
  // max_running_calls bounds the calls handled at once; is_call tells
  // calls from protocol requests (unset: tools/call, resources/read and
  // prompts/get are calls).
  size_t max_running_calls = 256;
  std::function<bool(const std::string& method)> is_call;
  // max_idle_workers is how many idle workers stay for the next burst; a
  // worker finishing a request when that many are idle already ends. With
  // eight, eight calls in flight (plus the reading turn) made the endpoint
  // start and end a hundred threads a second; an idle worker costs only
  // the stack it has touched.
  size_t max_idle_workers = 32;
  // loop_read_delay: after a call of ours has read the connection, the
  // reading loop takes the turn back only this long after, so calls that
  // follow each other closely do not make it give way and wake again at
  // every call; meanwhile what the peer sends unasked waits in the
  // connection. Zero: the loop reads again at once.
  std::chrono::milliseconds loop_read_delay{0};
  // logger takes the endpoint's own messages; unset, the default logger.
  std::optional<log::Logger> logger;
};

class Endpoint {
 public:
  Endpoint(std::unique_ptr<Connection> conn, EndpointOptions opts);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Start begins reading; call once, after the owner is ready for callbacks.
  void Start();

  // Call sends a request and waits for its answer. A WireError answer is an
  // error with that payload. When ctx ends first the peer is told and ctx's
  // error is returned; when the endpoint ends first the error wraps
  // kErrConnectionClosed and the reason.
  base::Result<json::Value> Call(const base::Context& ctx, const std::string& method,
                                 std::optional<json::Value> params);
  // CallWritten is Call with params that write_params appends to the
  // message as JSON text (it must write one valid JSON value): a big
  // argument already held as text goes out without a tree or a second copy.
  base::Result<json::Value> CallWritten(const base::Context& ctx, const std::string& method, size_t size_hint,
                                        const std::function<void(std::string& out)>& write_params);

  // Notify sends a notification.
  base::Status Notify(const base::Context& ctx, const std::string& method, std::optional<json::Value> params);

  // Close ends the endpoint (reason kErrConnectionClosed) and waits for its
  // threads, except the calling one when Close runs inside a callback.
  base::Status Close();

  // Wait blocks until the endpoint has ended and returns the reason.
  base::Error Wait();
  // WaitUntil blocks until the endpoint has ended (and returns the reason)
  // or ctx ends (nullopt).
  std::optional<base::Error> WaitUntil(const base::Context& ctx);
  bool Ended() const;
  // EndReason is the reason once ended.
  std::optional<base::Error> EndReason() const;

  Connection& connection() { return *conn_; }

  // StartKeepalive begins pinging (see EndpointOptions::keepalive).
  void StartKeepalive(std::chrono::nanoseconds interval);

 private:
  // Pending is a call of ours waiting for its answer; result is guarded by
  // mu_, and cv waits with mu_.
  struct Pending {
    std::condition_variable cv;
    std::optional<base::Result<json::Value>> result;
  };

  void ReadLoop();
  // ReadAnswer reads messages for a caller of Send until slot is answered or
  // ctx ends; the caller holds the read turn.
  void ReadAnswer(const base::Context& ctx, Pending& slot);
  // ReadFailed handles a Read error that is not ctx's: true when reading
  // may go on (an oversized message was answered), else the endpoint ended.
  bool ReadFailed(const base::Error& err);
  // Route decodes one message text and dispatches it; false when the
  // endpoint ended (a message that does not decode, with
  // fatal_decode_errors).
  bool Route(std::string text, bool reader, std::optional<Message>& answer_here);
  // Dispatch routes one message read from the peer. On the reading thread
  // (reader) a request may be answered by that thread while an idle worker
  // reads on: it is then moved to answer_here and the read turn is given up.
  void Dispatch(Message msg, bool reader, std::optional<Message>& answer_here);
  // PassReadLocked wakes whoever is next to read once the turn is free: the
  // first caller waiting for it, else the reading loop.
  void PassReadLocked();
  void HandleRequest(Message msg);
  void NotifyLoop();
  void WorkerLoop(uint64_t serial);
  void KeepaliveLoop(std::chrono::nanoseconds interval);
  void Submit(std::function<void()> task);
  void AnswerUndecodable(const base::Error& err);
  bool IsCall(const std::string& method) const;
  void RunCalls(Message first);
  void End(const base::Error& reason);
  void JoinThreads();
  bool OnOwnThread() const;
  void WriteMessage(const Message& msg);
  // Send registers a fresh id, writes encode(id) and waits for the answer.
  base::Result<json::Value> Send(const base::Context& ctx,
                                 const std::function<std::string(const json::Value& id)>& encode);
  log::Logger Log() const { return opts_.logger ? *opts_.logger : log::Default(); }

  std::unique_ptr<Connection> conn_;
  EndpointOptions opts_;

  base::Context life_ctx_ = base::Context::Background();
  base::CancelFunc life_cancel_;
  base::Context handler_base_ = base::Context::Background();
  base::CancelFunc handler_base_cancel_;

  mutable std::mutex mu_;
  std::condition_variable end_cv_;
  std::optional<base::Error> end_reason_;
  int64_t next_id_ = 1;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::map<std::string, base::CancelFunc> inflight_;     // peer requests being handled
  std::map<std::string, bool> cancelled_by_peer_;

  // The read turn: one thread at a time reads the connection. A caller
  // waiting for an answer reads for itself, so the answer wakes the thread
  // that needs it and is not passed on from a reading thread; the reading
  // loop reads while no caller does and gives way (yield_read_ ends its
  // read) when one asks.
  bool reading_ = false;
  std::deque<Pending*> read_queue_;  // callers waiting for the turn, in order
  std::condition_variable read_cv_;  // the reading loop waits for the turn
  base::CancelFunc yield_read_;      // set while the reading loop reads
  // The loop reads again loop_read_delay after the last call read.
  // loop_parked_: the loop waits for a caller to give the turn back (and
  // must be told).
  std::chrono::steady_clock::time_point resume_reading_{};
  bool loop_parked_ = false;

  // Worker pool. A worker that ends on its own moves its handle to
  // finished_, to be joined by the next Submit or at the end.
  std::condition_variable work_cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_workers_ = 0;
  uint64_t next_worker_ = 0;
  std::map<uint64_t, std::jthread> workers_;
  std::vector<std::jthread> finished_;
  bool stopping_ = false;
  size_t calls_running_ = 0;
  std::deque<Message> calls_waiting_;

  // Notification queue.
  std::condition_variable note_cv_;
  std::deque<std::pair<std::string, json::Value>> notes_;

  std::jthread reader_;
  std::jthread notifier_;
  std::jthread keepalive_;
  std::mutex join_mu_;
  bool joined_ = false;
};

// ClosedError is what waiting calls see when a connection ends for reason:
// "connection closed: <reason>", with both kErrConnectionClosed and reason
// in its chain (reason itself when it already is a closed error).
base::Error ClosedError(const base::Error& reason);

}  // namespace orvik::mcp::internal
