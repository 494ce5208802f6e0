/*
 * Runs one JSON-RPC peer over a Connection: a reading loop, or a waiting caller holding the read
 * turn, decodes messages and dispatches them. Answers fill the Pending slots of callers, peer
 * requests go to a worker pool (calls within a running limit), and notifications go to one
 * notifier thread in order. All shared state (pending_, inflight_, the read turn, the task and
 * note queues, stopping_) is guarded by mu_, with a condition variable for each kind of waiter.
 * Construct, then Start; End tears down once, and Close or the destructor then joins the threads.
 */
#include "lib/mcp/internal/endpoint.h"

#include <algorithm>
#include <cassert>

#include "lib/base/deferred.h"
#include "lib/json/json.h"

namespace orvik::mcp::internal {

// Returns reason unchanged when it already carries kErrConnectionClosed, so closing with
// kErrConnectionClosed and then failing a Send gives one plain closed error rather than
// "connection closed: connection closed".
base::Error ClosedError(const base::Error& reason) {
  if (base::Is(reason, kErrConnectionClosed)) return reason;
  return base::WrapWithText(base::Join({kErrConnectionClosed, reason}), "connection closed: " + reason.message());
}

Endpoint::Endpoint(std::unique_ptr<Connection> conn, EndpointOptions opts)
    : conn_(std::move(conn)), opts_(std::move(opts)) {
  // life_ctx_ hangs off Background, not opts_.values, so ending the values context cuts off
  // handlers but never the endpoint's own writes, reads and pings.
  std::tie(life_ctx_, life_cancel_) = base::WithCancel(base::Context::Background());
  std::tie(handler_base_, handler_base_cancel_) = base::WithCancel(opts_.values);
}

Endpoint::~Endpoint() {
  // End must come first: it sets stopping_, wakes every loop and closes the connection, without
  // which the joins below would block on threads still waiting or reading.
  End(kErrConnectionClosed);
  assert(!OnOwnThread() && "an Endpoint must not be destroyed from its own callbacks");
  JoinThreads();
  // Destroyed from one of its own callbacks after all (a broken contract):
  // that thread cannot join itself, and terminating the process would be
  // worse than letting it run out.
  auto me = std::this_thread::get_id();
  // Only a thread whose id matches the current one is detached; every other thread was joined by
  // JoinThreads above.
  for (std::jthread* t : {&reader_, &notifier_, &keepalive_}) {
    if (t->joinable() && t->get_id() == me) t->detach();
  }
  for (auto& [serial, w] : workers_) {
    if (w.joinable() && w.get_id() == me) w.detach();
  }
}

void Endpoint::Start() {
  // Assigning the thread handles under mu_ keeps OnOwnThread and JoinThreads from reading a handle
  // while it is being replaced.
  std::lock_guard<std::mutex> lock(mu_);
  reader_ = std::jthread([this] { ReadLoop(); });
  notifier_ = std::jthread([this] { NotifyLoop(); });
  if (opts_.keepalive.count() > 0) {
    auto interval = opts_.keepalive;
    keepalive_ = std::jthread([this, interval] { KeepaliveLoop(interval); });
  }
}

void Endpoint::StartKeepalive(std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  // A keepalive already started by Start or by an earlier StartKeepalive, or an ended endpoint,
  // makes this a no-op, so at most one ping thread runs.
  if (keepalive_.joinable() || end_reason_) return;
  keepalive_ = std::jthread([this, interval] { KeepaliveLoop(interval); });
}

bool Endpoint::OnOwnThread() const {
  auto me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mu_);
  // A default-constructed jthread has the non-thread id, which never equals a running thread's id,
  // so handles that were never started never match.
  if (reader_.get_id() == me || notifier_.get_id() == me || keepalive_.get_id() == me) return true;
  for (const auto& [serial, w] : workers_) {
    if (w.get_id() == me) return true;
  }
  return false;
}

// Only the first call does anything, under mu_, so the first reason wins and on_end runs once.
// Cancels, Close and on_end run after mu_ is released, because they may call back into the
// endpoint.
void Endpoint::End(const base::Error& reason) {
  std::map<std::string, std::shared_ptr<Pending>> pending;
  std::map<std::string, base::CancelFunc> inflight;
  base::Error closed = ClosedError(reason);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (end_reason_) return;
    end_reason_ = reason;
    stopping_ = true;
    pending.swap(pending_);
    inflight.swap(inflight_);
    for (auto& [key, p] : pending) {
      // A slot that was answered before the end keeps its answer, and its caller still gets it.
      if (!p->result) p->result.emplace(closed);
      p->cv.notify_all();
    }
  }
  // Every condition variable is woken so that each waiter, whether caller, reader, worker or
  // notifier, rechecks stopping_ or end_reason_.
  end_cv_.notify_all();
  work_cv_.notify_all();
  note_cv_.notify_all();
  read_cv_.notify_all();
  for (auto& [key, cancel] : inflight) cancel();
  handler_base_cancel_();
  life_cancel_();
  base::IgnoreError(conn_->Close());  // the end reason is what callers see
  if (opts_.on_end) opts_.on_end(reason);
}

void Endpoint::JoinThreads() {
  // join_mu_ keeps Close and the destructor from joining the same thread at once.
  std::lock_guard<std::mutex> join_lock(join_mu_);
  if (joined_) return;
  auto me = std::this_thread::get_id();
  std::vector<std::jthread*> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.push_back(&reader_);
    threads.push_back(&notifier_);
    threads.push_back(&keepalive_);
  }
  bool skipped = false;
  // Joins run without mu_, which the exiting threads need. The calling thread is skipped because
  // it cannot join itself.
  for (std::jthread* t : threads) {
    if (!t->joinable()) continue;
    if (t->get_id() == me) {
      skipped = true;
      continue;
    }
    t->join();
  }
  // Workers: none is added, and none moves to finished_, once stopping_ is
  // set, so the lists are stable.
  std::vector<std::jthread*> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [serial, w] : workers_) workers.push_back(&w);
    for (auto& w : finished_) workers.push_back(&w);
  }
  for (std::jthread* w : workers) {
    if (!w->joinable()) continue;
    if (w->get_id() == me) {
      skipped = true;
      continue;
    }
    w->join();
  }
  // When the calling thread was skipped, joined_ stays false, so a later call from another thread,
  // such as the destructor, joins the rest.
  joined_ = !skipped;
}

base::Status Endpoint::Close() {
  End(kErrConnectionClosed);
  JoinThreads();
  return base::Ok();
}

base::Error Endpoint::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  end_cv_.wait(lock, [&] { return end_reason_.has_value(); });
  return *end_reason_;
}

std::optional<base::Error> Endpoint::WaitUntil(const base::Context& ctx) {
  // Taking mu_ before notifying keeps the wake-up from falling between the predicate check and the
  // wait.
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    end_cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  end_cv_.wait(lock, [&] { return end_reason_.has_value() || ctx.Done(); });
  if (end_reason_) return *end_reason_;
  return std::nullopt;
}

bool Endpoint::Ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return end_reason_.has_value();
}

std::optional<base::Error> Endpoint::EndReason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return end_reason_;
}

void Endpoint::WriteMessage(const Message& msg) {
  if (Ended()) return;
  // Writes use life_ctx_, so End cuts them off. A failed write ends the whole endpoint, because
  // these answers belong to no caller that could retry.
  auto st = conn_->Write(life_ctx_, EncodeMessage(msg));
  if (!st) End(base::Wrap(st.error(), "writing message"));
}

base::Result<json::Value> Endpoint::Call(const base::Context& ctx, const std::string& method,
                                         std::optional<json::Value> params) {
  // The tree is freed once written: a big request is held once, as text.
  return Send(ctx, [&](const json::Value& id) {
    std::string text = EncodeMessage(Message::Request(id, method, std::move(params)));
    // Message::Request received params by move; reset drops what is left before the wait.
    params.reset();
    return text;
  });
}

base::Result<json::Value> Endpoint::CallWritten(const base::Context& ctx, const std::string& method,
                                                size_t size_hint,
                                                const std::function<void(std::string& out)>& write_params) {
  return Send(ctx, [&](const json::Value& id) {
    std::string text;
    // For example, a size_hint of 1000 with "tools/call" reserves 1000+10+256 = 1266 bytes, and
    // the 256 bytes cover the envelope and the id.
    text.reserve(size_hint + method.size() + 256);
    text += R"({"jsonrpc":"2.0","id":)";
    json::WriteTo(text, id);
    text += R"(,"method":)";
    json::WriteString(text, method);
    text += R"(,"params":)";
    // write_params appends between "params": and the closing brace, so anything but exactly one
    // JSON value yields a malformed request.
    write_params(text);
    text += '}';
    return text;
  });
}

base::Result<json::Value> Endpoint::Send(const base::Context& ctx,
                                         const std::function<std::string(const json::Value& id)>& encode) {
  // A context that has already ended fails before an id is taken.
  if (auto st = ctx.status(); !st) return st.error();
  auto slot = std::make_shared<Pending>();
  json::Value id;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (end_reason_) return NotSent(ClosedError(*end_reason_));
    id = json::Value(next_id_++);
    key = IDKey(id);
    // The slot is registered before the write because the answer may be read by another thread
    // before Write returns.
    pending_[key] = slot;
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(key);
  };
  std::string text = encode(id);
  auto st = conn_->Write(ctx, text);
  text = std::string();
  if (!st) {
    forget();
    // Only closed or broken-pipe write errors are marked NotSent; other write errors are returned
    // unmarked.
    bool undelivered = base::Is(st.error(), kErrConnectionClosed) || base::Is(st.error(), kErrBrokenPipe);
    base::Error err = st.error();
    // When the endpoint ended meanwhile, the caller sees the closed error with the end reason
    // instead of the raw write error.
    if (auto reason = EndReason()) err = ClosedError(*reason);
    return undelivered ? NotSent(err) : err;
  }
  auto reg = ctx.OnDone([this, slot] {
    std::lock_guard<std::mutex> lock(mu_);
    slot->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  // Wait for the answer, reading for it whenever the read turn is ours.
  bool queued = false;
  while (!slot->result && !ctx.Done()) {
    // The turn is taken when nobody reads and either nobody queues or this slot is first. For
    // example, with A reading and B, C queued, A's PassReadLocked wakes only B.
    if (!reading_ && (read_queue_.empty() || read_queue_.front() == slot.get())) {
      if (queued) read_queue_.pop_front();
      queued = false;
      reading_ = true;
      lock.unlock();
      ReadAnswer(ctx, *slot);
      lock.lock();
      reading_ = false;
      if (opts_.loop_read_delay.count() > 0) {
        // This pushes back the reading loop's resume time, so a burst of calls keeps the turn
        // among callers.
        resume_reading_ = std::chrono::steady_clock::now() + opts_.loop_read_delay;
      }
      PassReadLocked();
      continue;
    }
    if (!queued) {
      read_queue_.push_back(slot.get());
      queued = true;
      // yield_read_ cancels the reading loop's read, and this happens only on first queuing, so
      // the loop gives up the turn promptly.
      if (yield_read_) yield_read_();  // the reading loop gives way
    }
    // The wait is woken by Dispatch filling the slot, by the ctx OnDone hook, by PassReadLocked
    // when this slot heads the queue, or by End.
    slot->cv.wait(lock);
  }
  // A caller that leaves while still queued, answered by another reader or because ctx ended,
  // removes itself and passes the turn on, so the next waiter is not stranded.
  if (queued) {
    read_queue_.erase(std::find(read_queue_.begin(), read_queue_.end(), slot.get()));
    PassReadLocked();
  }
  if (slot->result) return std::move(*slot->result);
  lock.unlock();
  // Erasing the key makes Dispatch drop a late answer.
  forget();
  base::Error err = *ctx.Err();
  // Tell the peer we no longer wait; the answer, if it comes, is dropped.
  json::Object cancel_params{{"requestId", id}, {"reason", err.message()}};
  // The cancel notice goes out on life_ctx_ because ctx has already ended.
  base::IgnoreError(Notify(life_ctx_, "notifications/cancelled", json::Value(std::move(cancel_params))));
  return err;
}

base::Status Endpoint::Notify(const base::Context& ctx, const std::string& method, std::optional<json::Value> params) {
  if (auto reason = EndReason()) return ClosedError(*reason);
  auto st = conn_->Write(ctx, EncodeMessage(Message::Notification(method, std::move(params))));
  if (!st) {
    // A write that fails because the endpoint ended meanwhile reports the closed error with its
    // reason.
    if (auto reason = EndReason()) return ClosedError(*reason);
    return st.error();
  }
  return base::Ok();
}

void Endpoint::PassReadLocked() {
  // The caller holds mu_. Only the first queued caller is woken, and the loop is woken only when
  // parked waiting for the turn, not while it sleeps until resume_reading_.
  if (reading_) return;
  if (!read_queue_.empty()) {
    read_queue_.front()->cv.notify_all();
  } else if (loop_parked_) {
    read_cv_.notify_all();
  }
}

bool Endpoint::ReadFailed(const base::Error& err) {
  // The connection skips the rest of an oversized message, so reading
  // can go on after answering it.
  if (base::Is(err, kErrMessageTooLarge) && !opts_.fatal_decode_errors) {
    Log().Warn("mcp: answering a message over the size limit", {{"error", err}});
    WriteMessage(Message::Error(nullptr, WireError{kInvalidRequest, err.message(), std::nullopt}));
    return true;
  }
  End(err);
  return false;
}

void Endpoint::ReadLoop() {
  for (;;) {
    base::Context read_ctx = life_ctx_;
    base::CancelFunc end_read;
    {
      // Calls that follow each other closely read for themselves: the
      // loop may take the turn back only once none has read for a while
      // (loop_read_delay).
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        // resume_reading_ starts at the clock's epoch, so the first read starts at once.
        if (stopping_) return;
        if (reading_ || !read_queue_.empty()) {
          loop_parked_ = true;
          read_cv_.wait(lock);
          loop_parked_ = false;
          continue;
        }
        if (std::chrono::steady_clock::now() >= resume_reading_) break;
        // wait_until also returns on read_cv_ notifications (End, PassReadLocked), and the loop
        // then rechecks everything.
        read_cv_.wait_until(lock, resume_reading_);
      }
      reading_ = true;
      // Each read gets its own child context, whose cancel is published as yield_read_ so that a
      // queued caller can cut the read short.
      std::tie(read_ctx, end_read) = base::WithCancel(life_ctx_);
      yield_read_ = end_read;
    }
    auto text = conn_->Read(read_ctx);
    std::optional<Message> answer_here;
    bool go_on = true;
    // A read ended by a caller asking for the turn is not an error.
    if (!text && !(read_ctx.Done() && !life_ctx_.Done())) go_on = ReadFailed(text.error());
    if (text) go_on = Route(std::move(*text), true, answer_here);
    {
      std::lock_guard<std::mutex> lock(mu_);
      yield_read_ = nullptr;
      reading_ = false;
      PassReadLocked();
    }
    end_read();
    // Dispatch set answer_here only after pushing a ReadLoop task to the front of tasks_ for an
    // idle worker. This thread therefore answers the request and leaves for good while that worker
    // reads on.
    if (answer_here) {
      // An idle worker reads on; this thread answers the request it read.
      if (IsCall(answer_here->method)) {
        // calls_running_ was already counted in Dispatch, and RunCalls releases it.
        RunCalls(std::move(*answer_here));
      } else {
        HandleRequest(std::move(*answer_here));
      }
      return;
    }
    if (!go_on) return;
  }
}

void Endpoint::ReadAnswer(const base::Context& ctx, Pending& slot) {
  for (;;) {
    auto text = conn_->Read(ctx);
    if (!text) {
      // An error with ctx done is the caller's timeout or cancel and stops silently. An answered
      // oversized message lets reading continue.
      if (ctx.Done() || !ReadFailed(text.error())) return;
      continue;
    }
    std::optional<Message> unused;
    // With reader false, requests read here are never answered on this thread, so the caller is
    // not held up by a handler.
    if (!Route(std::move(*text), false, unused)) return;
    std::lock_guard<std::mutex> lock(mu_);
    // Answers for other callers are filled into their slots and wake them. This thread stops once
    // its own slot is answered.
    if (slot.result || stopping_) return;
  }
}

bool Endpoint::Route(std::string text, bool reader, std::optional<Message>& answer_here) {
  auto decoded = DecodeMessage(text);
  // text is moved in, so clearing it frees the raw bytes while the decoded message lives.
  text = std::string();  // the decoded tree holds the message from here on
  if (decoded) {
    Dispatch(std::move(*decoded), reader, answer_here);
    return true;
  }
  if (opts_.fatal_decode_errors) {
    End(decoded.error());
    return false;
  }
  AnswerUndecodable(decoded.error());
  return true;
}

void Endpoint::Dispatch(Message msg, bool reader, std::optional<Message>& answer_here) {
  if (msg.IsResponse()) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(IDKey(msg.id));
    if (it == pending_.end()) {  // an answer to a call given up already
      Log().Debug("mcp: dropping an answer nobody waits for", {{"id", msg.id}});
      return;
    }
    std::shared_ptr<Pending> slot = std::move(it->second);
    // The slot is erased before it is filled, so a second answer with the same id is dropped as
    // unawaited.
    pending_.erase(it);
    if (msg.error) {
      WireError w = *msg.error;
      std::string text_msg = w.message;
      slot->result.emplace(base::WithPayload(std::move(w), std::move(text_msg)));
    } else {
      slot->result.emplace(std::move(*msg.result));
    }
    slot->cv.notify_all();
    return;
  }
  if (msg.IsRequest()) {
    // Calls beyond the running limit wait in a queue of their own; the
    // worker of a call that ends takes the next one. Protocol requests
    // never queue.
    bool call = IsCall(msg.method);
    bool handed_over = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (call) {
        // For example, with max_running_calls 2 and two calls running, a third waits in
        // calls_waiting_ until a finishing RunCalls picks it up.
        if (calls_running_ >= opts_.max_running_calls) {
          calls_waiting_.push_back(std::move(msg));
          return;
        }
        ++calls_running_;
      }
      // Handing over needs more idle workers than queued tasks so the new ReadLoop task starts at
      // once; push_front puts it ahead of queued work.
      if (reader && idle_workers_ > tasks_.size() && !stopping_) {
        tasks_.push_front([this] { ReadLoop(); });
        handed_over = true;
      }
    }
    if (handed_over) {
      work_cv_.notify_one();
      answer_here = std::move(msg);
      return;
    }
    // The shared_ptr keeps the task copyable, as std::function requires, without copying the
    // message.
    auto shared = std::make_shared<Message>(std::move(msg));
    if (call) {
      Submit([this, shared] { RunCalls(std::move(*shared)); });
    } else {
      Submit([this, shared] { HandleRequest(std::move(*shared)); });
    }
    return;
  }
  if (msg.method == "notifications/cancelled") {
    const json::Value* rid = msg.params ? msg.params->Find("requestId") : nullptr;
    if (!rid) return;
    base::CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::string key = IDKey(*rid);
      auto it = inflight_.find(key);
      if (it != inflight_.end()) {
        cancel = it->second;
        // Marking the request makes HandleRequest drop the answer after the handler returns.
        cancelled_by_peer_[it->first] = true;
      } else {
        // A call still waiting for its turn is dropped unanswered.
        auto w = std::find_if(calls_waiting_.begin(), calls_waiting_.end(),
                              [&](const Message& m) { return IDKey(m.id) == key; });
        // A waiting call was never counted in calls_running_, so removing it needs no adjustment.
        if (w != calls_waiting_.end()) calls_waiting_.erase(w);
      }
    }
    if (cancel) cancel();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A notification without params is queued with a null json::Value.
    notes_.emplace_back(std::move(msg.method), msg.params ? std::move(*msg.params) : json::Value());
  }
  note_cv_.notify_one();
}

bool Endpoint::IsCall(const std::string& method) const {
  if (opts_.is_call) return opts_.is_call(method);
  return method == "tools/call" || method == "resources/read" || method == "prompts/get";
}

// The running slot passes from each finished call to the next waiting one, so calls_running_ drops
// only when the queue is empty or the endpoint stops. Calls still waiting at stop get no answer.
void Endpoint::RunCalls(Message msg) {
  for (;;) {
    HandleRequest(std::move(msg));
    std::lock_guard<std::mutex> lock(mu_);
    if (calls_waiting_.empty() || stopping_) {
      --calls_running_;
      return;
    }
    msg = std::move(calls_waiting_.front());
    calls_waiting_.pop_front();
  }
}

void Endpoint::AnswerUndecodable(const base::Error& err) {
  const DecodeFailure* f = base::As<DecodeFailure>(err);
  // A DecodeFailure whose answer flag is clear is dropped unanswered. Without a DecodeFailure, the
  // peer gets kParseError with a null id.
  if (f && !f->answer) {
    Log().Warn("mcp: dropping a response that does not decode", {{"error", err}});
    return;
  }
  Log().Warn("mcp: answering a message that does not decode", {{"error", err}});
  int64_t code = f ? f->code : kParseError;
  json::Value id = f ? f->id : json::Value();
  WriteMessage(Message::Error(std::move(id), WireError{code, err.message(), std::nullopt}));
}

void Endpoint::HandleRequest(Message msg) {
  // What the handler puts off (waking a writer thread, say) runs once the
  // answer is out, as this scope ends.
  base::DeferredWork deferred;
  std::string key = IDKey(msg.id);
  auto [ctx, cancel] = base::WithCancel(handler_base_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A request that starts after the end gets neither a handler run nor an answer.
    if (end_reason_) return;
    // Registering cancel lets a notifications/cancelled or End cancel the handler's context.
    inflight_[key] = cancel;
  }
  // Without on_request every request gets a method-not-found error.
  base::Result<json::Value> result = NewWireError(kMethodNotFound, "method not found");
  if (opts_.on_request) {
    json::Value params;
    if (msg.params) params = std::move(*msg.params);
    msg.params.reset();
    result = opts_.on_request(ctx, msg.method, std::move(params));
  }
  bool peer_cancelled = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    inflight_.erase(key);
    auto it = cancelled_by_peer_.find(key);
    if (it != cancelled_by_peer_.end()) {
      peer_cancelled = true;
      cancelled_by_peer_.erase(it);
    }
  }
  // cancel releases the handler context once the handler has returned.
  cancel();
  if (peer_cancelled) return;  // the peer no longer waits for an answer
  if (result) {
    WriteMessage(Message::Result(msg.id, std::move(*result)));
    return;
  }
  const base::Error& err = result.error();
  WireError w;
  w.message = err.message();
  // For errors that are not WireErrors, code and data keep WireError's defaults and only the
  // message goes out.
  if (const WireError* found = AsWireError(err)) {
    w.code = found->code;
    w.data = found->data;
  }
  WriteMessage(Message::Error(msg.id, std::move(w)));
}

void Endpoint::Submit(std::function<void()> task) {
  std::vector<std::jthread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    // Every queued task needs an idle worker of its own: a request never
    // waits for another one to finish.
    if (idle_workers_ < tasks_.size()) {
      uint64_t serial = next_worker_++;
      workers_.emplace(serial, std::jthread([this, serial] { WorkerLoop(serial); }));
    } else {
      work_cv_.notify_one();
    }
    done.swap(finished_);
  }
  // Workers in finished_ have already left WorkerLoop, so joining them outside mu_ does not block
  // long.
  for (auto& t : done) t.join();  // each has left WorkerLoop already
}

void Endpoint::WorkerLoop(uint64_t serial) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_workers_;
    // idle_workers_ counts exactly the workers blocked in this wait, which Submit and Dispatch
    // rely on.
    work_cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    --idle_workers_;
    if (stopping_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task held before waiting again
    lock.lock();
    if (stopping_) return;
    // With max_idle_workers 32, a worker finishing while 32 others are idle and nothing is queued
    // retires. It moves its own handle to finished_ because a thread cannot join itself.
    if (idle_workers_ >= opts_.max_idle_workers && tasks_.empty()) {
      auto it = workers_.find(serial);
      finished_.push_back(std::move(it->second));
      workers_.erase(it);
      return;
    }
  }
}

void Endpoint::NotifyLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    note_cv_.wait(lock, [&] { return stopping_ || !notes_.empty(); });
    // When stopping with notes still queued, one more note is delivered before the stopping_ check
    // below exits.
    if (notes_.empty()) return;  // stopping
    auto [method, params] = std::move(notes_.front());
    notes_.pop_front();
    lock.unlock();
    if (opts_.on_notification) opts_.on_notification(method, params);
    lock.lock();
    if (stopping_) return;
  }
}

void Endpoint::KeepaliveLoop(std::chrono::nanoseconds interval) {
  for (;;) {
    // WaitFor returning true means life_ctx_ has ended, which stops the pings.
    if (life_ctx_.WaitFor(interval)) return;
    // Each ping may take at most one interval before it counts as failed.
    auto [ctx, cancel] = base::WithTimeout(life_ctx_, interval);
    auto r = Call(ctx, "ping", json::Value(json::Object{}));
    cancel();
    // A failure caused by the endpoint ending is not logged and does not call End again.
    if (!r && !life_ctx_.Done()) {
      Log().Warn("mcp: keep-alive ping failed; closing the session", {{"error", r.error()}});
      End(base::Wrap(r.error(), "ping failed"));
      return;
    }
  }
}

}  // namespace orvik::mcp::internal
