/*
 * Defines the connection error sentinels shared by all transports, plus an in-memory Connection
 * pair for tests. NewInMemoryTransports makes two one-way Pipes and hands them to its two
 * transports crossed, so what one side writes the other reads. Each Pipe's mutex guards its queue,
 * the writer's closed flag and the reading connection's closed_ flag. Its condition variable wakes
 * a reader on a new message, a closed writer, a local Close or the reader's context ending.
 */
#include "lib/mcp/transport.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace orvik::mcp {

const base::Error kErrConnectionClosed = base::Sentinel("connection closed");
const base::Error kErrBrokenPipe = base::Sentinel("broken pipe");
const base::Error kErrMessageTooLarge = base::Sentinel("message too large");
const base::Error kErrNotSent = base::Sentinel("request not sent");

base::Error NotSent(const base::Error& err) {
  // An error already carrying kErrNotSent is returned as is, so marking twice does not nest.
  // Otherwise kErrNotSent joins the chain while the text stays err's own.
  if (base::Is(err, kErrNotSent)) return err;
  return base::WrapWithText(base::Join({err, kErrNotSent}), err.message());
}

namespace {

// A one-way queue of messages; closed by either end.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> q;
  bool writer_closed = false;
};

class MemoryConnection : public Connection {
 public:
  MemoryConnection(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~MemoryConnection() override { base::IgnoreError(Close()); }

  base::Result<std::string> Read(const base::Context& ctx) override {
    // The condition variable only wakes on pipe changes, so this registration wakes it when ctx
    // ends. Taking mu before notifying keeps the wake from falling between the predicate check and
    // the wait.
    auto reg = ctx.OnDone([in = in_] {
      std::lock_guard<std::mutex> lock(in->mu);
      in->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(in_->mu);
    in_->cv.wait(lock, [&] { return closed_ || !in_->q.empty() || in_->writer_closed || ctx.Done(); });
    // A local Close wins even over queued messages. Otherwise every queued message is drained
    // before EOF: a peer that writes two messages and closes yields both, then kErrEOF.
    if (closed_) return kErrConnectionClosed;
    if (!in_->q.empty()) {
      std::string m = std::move(in_->q.front());
      in_->q.pop_front();
      return m;
    }
    if (in_->writer_closed) return base::kErrEOF;
    return *ctx.Err();
  }

  base::Status Write(const base::Context&, std::string_view message) override {
    std::lock_guard<std::mutex> lock(out_->mu);
    // out_->writer_closed is set only by this side's Close, so a Write after Close fails.
    if (out_->writer_closed) return kErrConnectionClosed;
    out_->q.emplace_back(message);
    out_->cv.notify_all();
    return base::Ok();
  }

  base::Status Close() override {
    {
      std::lock_guard<std::mutex> lock(out_->mu);
      // The peer's Read returns kErrEOF once it has drained what was written. Marking closed_ on
      // in_ then makes a Read blocked here return kErrConnectionClosed, and calling Close again
      // repeats the same harmless steps.
      out_->writer_closed = true;
      out_->cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(in_->mu);
    closed_ = true;
    in_->cv.notify_all();
    return base::Ok();
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
  bool closed_ = false;  // guarded by in_->mu
};

class MemoryTransport : public Transport {
 public:
  MemoryTransport(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  base::Result<std::unique_ptr<Connection>> Connect(const base::Context&) override {
    // Connect moves both pipes out, so each transport yields exactly one connection and a second
    // Connect fails.
    if (!in_) return base::New("in-memory transport already connected");
    auto c = std::make_unique<MemoryConnection>(std::move(in_), std::move(out_));
    return std::unique_ptr<Connection>(std::move(c));
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

}  // namespace

std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> NewInMemoryTransports() {
  auto a_to_b = std::make_shared<Pipe>();
  auto b_to_a = std::make_shared<Pipe>();
  // The first transport reads b_to_a and writes a_to_b, and the second does the reverse.
  return {std::make_unique<MemoryTransport>(b_to_a, a_to_b), std::make_unique<MemoryTransport>(a_to_b, b_to_a)};
}

}  // namespace orvik::mcp
