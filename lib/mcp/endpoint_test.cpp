// One JSON-RPC peer against another over the in-memory transport: calls
// that wait for their answers read the connection themselves, so what they
// read for others (answers, the peer's requests and notifications) must
// reach its owner, in order, and a call that gives up must leave reading to
// whoever comes next.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/mcp/internal/endpoint.h"

namespace orvik::mcp::internal {
namespace {

using namespace std::chrono_literals;

base::Context Bg() { return base::Context::Background(); }

int64_t N(const json::Value& v, const char* key) {
  const json::Value* f = v.Find(key);
  return f ? f->AsInt64().value_or(-1) : -1;
}

// Gate holds handlers until opened.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void WaitForWaiters(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Peers is two endpoints talking to each other: `near` makes the calls
// under test, `far` answers them with handler.
struct Peers {
  std::shared_ptr<Endpoint> near, far;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> notes;  // "note" notifications seen by near, in order

  using Handler = std::function<base::Result<json::Value>(const base::Context&, const std::string&, json::Value)>;
  Peers(Handler far_handler, Handler near_handler, std::chrono::milliseconds loop_read_delay = {}) {
    auto [a, b] = NewInMemoryTransports();
    auto ca = a->Connect(Bg());
    auto cb = b->Connect(Bg());
    EXPECT_TRUE(ca && cb);
    EndpointOptions no;
    no.loop_read_delay = loop_read_delay;
    no.on_request = std::move(near_handler);
    no.on_notification = [this](const std::string& method, const json::Value& params) {
      if (method != "note") return;
      std::lock_guard lock(mu);
      notes.push_back(N(params, "n"));
      cv.notify_all();
    };
    near = std::make_shared<Endpoint>(std::move(*ca), std::move(no));
    EndpointOptions fo;
    fo.on_request = std::move(far_handler);
    far = std::make_shared<Endpoint>(std::move(*cb), std::move(fo));
    near->Start();
    far->Start();
  }
  ~Peers() {
    base::IgnoreError(near->Close());
    base::IgnoreError(far->Close());
  }
  void WaitForNotes(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return notes.size() >= n; });
  }
};

json::Value Num(int64_t n) { return json::Object{{"n", n}}; }

TEST(Endpoint, WaitingCallsReadForEachOtherAndForThePeersRequests) {
  // Each call of near makes far notify near, then ask near something and
  // wait for that answer before it answers the call: whichever call of
  // near reads the question must hand it to a worker, or both ends wait
  // for ever. The answers come back in any order.
  std::shared_ptr<Endpoint> far_ep;
  Peers p(
      [&](const base::Context& ctx, const std::string& method, json::Value params) -> base::Result<json::Value> {
        if (method != "work") return json::Value();
        const int64_t n = N(params, "n");
        if (auto st = far_ep->Notify(ctx, "note", Num(n)); !st) return st.error();
        auto asked = far_ep->Call(ctx, "ask", Num(n));
        if (!asked) return asked.error();
        return json::Object{{"n", n}, {"asked", N(*asked, "n")}};
      },
      [](const base::Context&, const std::string& method, json::Value params) -> base::Result<json::Value> {
        if (method != "ask") return json::Value();
        return Num(N(params, "n") * 2);
      },
      std::chrono::milliseconds(10));
  far_ep = p.far;
  constexpr int kCallers = 16, kCalls = 50;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int64_t n = t * 1000 + i;
        auto r = p.near->Call(Bg(), "work", Num(n));
        if (!r || N(*r, "n") != n || N(*r, "asked") != 2 * n) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  p.WaitForNotes(kCallers * kCalls);
}

TEST(Endpoint, NotificationsReadByAWaitingCallKeepTheirOrder) {
  std::shared_ptr<Endpoint> far_ep;
  Peers p(
      [&](const base::Context& ctx, const std::string&, json::Value) -> base::Result<json::Value> {
        for (int i = 0; i < 200; ++i) {
          if (auto st = far_ep->Notify(ctx, "note", Num(i)); !st) return st.error();
        }
        return json::Object{};
      },
      nullptr);
  far_ep = p.far;
  ASSERT_TRUE(p.near->Call(Bg(), "burst", json::Object{}));
  p.WaitForNotes(200);
  std::lock_guard lock(p.mu);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(p.notes[i], i);
}

class EndpointReadDelay : public ::testing::TestWithParam<int> {};

TEST_P(EndpointReadDelay, ACallThatGivesUpWhileReadingLeavesReadingToTheOthers) {
  // Two calls wait on far; the first (reading for both) gives up. The
  // second must read its answer, and near must go on reading what far
  // sends once no call waits (at once, or after the loop's delay).
  Gate gate;
  std::shared_ptr<Endpoint> far_ep;
  Peers p(
      [&](const base::Context&, const std::string& method, json::Value params) -> base::Result<json::Value> {
        if (method == "slow") gate.Wait();
        return params;
      },
      nullptr, std::chrono::milliseconds(GetParam()));
  far_ep = p.far;
  auto [short_ctx, cancel] = base::WithCancel(Bg());
  std::optional<base::Result<json::Value>> first, second;
  std::thread t1([&, c = short_ctx] { first = p.near->Call(c, "slow", Num(1)); });
  gate.WaitForWaiters(1);
  std::thread t2([&] { second = p.near->Call(Bg(), "slow", Num(2)); });
  gate.WaitForWaiters(2);
  cancel();
  t1.join();
  ASSERT_TRUE(first && !*first);
  EXPECT_TRUE(base::Is(first->error(), base::kErrCanceled)) << first->error().message();
  gate.Open();
  t2.join();
  ASSERT_TRUE(second && *second) << second->error().message();
  EXPECT_EQ(N(**second, "n"), 2);
  // Nobody calls now: the reading loop reads.
  ASSERT_TRUE(p.far->Notify(Bg(), "note", Num(7)));
  p.WaitForNotes(1);
  EXPECT_EQ(p.notes.back(), 7);
  auto again = p.near->Call(Bg(), "fast", Num(3));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(N(*again, "n"), 3);
}

INSTANTIATE_TEST_SUITE_P(LoopReadDelayMs, EndpointReadDelay, ::testing::Values(0, 10));

TEST(Endpoint, APeerThatGoesAwayFailsTheCallReadingForItself) {
  Gate started;
  started.Open();
  Peers p(
      [&](const base::Context& ctx, const std::string&, json::Value) -> base::Result<json::Value> {
        started.Wait();
        ctx.Wait();  // until far closes
        return json::Object{};
      },
      nullptr);
  std::optional<base::Result<json::Value>> r;
  std::thread caller([&] { r = p.near->Call(Bg(), "slow", json::Object{}); });
  started.WaitForWaiters(1);
  ASSERT_TRUE(p.far->Close());
  caller.join();
  ASSERT_TRUE(r && !*r);
  EXPECT_TRUE(base::Is(r->error(), kErrConnectionClosed)) << r->error().message();
  EXPECT_TRUE(p.near->Ended());
}

}  // namespace
}  // namespace orvik::mcp::internal
