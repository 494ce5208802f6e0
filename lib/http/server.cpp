/*
 * Runs a Router behind cpp-httplib's parser and connection handling. Registration wraps each
 * route's handler in its group and route middleware once, and Router::Serve adds the Pre and Use
 * chains on the first request; Dispatch then ranks every route against the raw path and calls the
 * winner, or a 405/404 handler wrapped in the covering group's chain. Server::Impl registers a
 * single adapter at "/" and rewrites each parsed path to "/", so httplib always calls Handle,
 * which rebuilds a ServerRequest from the raw target. Each connection runs on a GrowingPool thread
 * through ConnStream. One eventfd, written by Shutdown and never read, wakes every read wait and
 * stream wait at once.
 */
#include "lib/http/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace orvik::http {

const base::Error kErrServerClosed = base::Sentinel("http: Server closed");

// The message is copied into text first because moving it into the payload leaves it empty.
base::Error NewHTTPError(int code, std::string message) {
  std::string text = message;
  return base::WithPayload(HTTPError{code, std::move(message)}, std::move(text));
}

// The reference to the static empty string stays valid after the call, so a missing name needs no
// allocation.
const std::string& ServerRequest::Param(std::string_view name) const {
  static const std::string kEmpty;
  auto it = params.find(std::string(name));
  return it == params.end() ? kEmpty : it->second;
}

Values ServerRequest::Query() const { return ParseQuery(raw_query); }

// A status of 0 means uncommitted, so once Write or Stream has defaulted it to 200, later calls
// are ignored.
void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  body_.append(bytes);
  bytes_ += static_cast<int64_t>(bytes.size());
}

void ResponseWriter::Stream(std::function<void(StreamSink&)> fn) {
  if (status_ == 0) status_ = 200;
  stream_ = std::move(fn);
}

// Router::Serve calls this only while the writer is uncommitted, so WriteHeader here always takes
// effect.
void DefaultErrorHandler(const base::Error& err, ServerRequest& req, ResponseWriter& w) {
  int code = 500;
  std::string message = "Internal Server Error";
  if (const HTTPError* he = base::As<HTTPError>(err)) {
    code = he->code;
    message = he->message;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  // For HEAD, the status and Content-Type are still set, but no body is written.
  if (req.method == "HEAD") return;
  json::Object o;
  o.Set("message", message);
  w.Write(json::Write(o) + "\n");
}

// ---- Router ----

namespace {

// Strips one leading "/" and keeps empty segments, e.g. "/a//b/" gives {"a","","b",""}, and "" or
// "/" gives {""}, so the result always has at least one segment.
std::vector<std::string> SplitPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> out;
  while (true) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Match ranks how a pattern fits the path, one rank per path segment
// (3 fixed, 2 parameter, 1 rest); empty when it does not fit.
std::vector<int> Match(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
                       std::map<std::string, std::string>* params, bool* wildcard) {
  // A "*" anywhere but last is compared as fixed text. A fit returns at least one rank, so an
  // empty vector can mean "no fit" unambiguously.
  std::vector<int> ranks;
  *wildcard = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const std::string& seg = pattern[i];
    // For pattern {"files","*"} and path {"files","a","b"}, the ranks are {3,1,1} and "*" is
    // "a/b". For path {"files"}, the loop adds nothing, so the ranks are {3} and "*" is "".
    if (seg == "*" && i + 1 == pattern.size()) {
      std::string rest;
      for (size_t j = i; j < path.size(); ++j) {
        if (j > i) rest += "/";
        rest += path[j];
        ranks.push_back(1);
      }
      if (params) (*params)["*"] = rest;
      *wildcard = true;
      return ranks.empty() ? std::vector<int>{0} : ranks;
    }
    // The path ran out before the pattern did, and the remaining pattern is not a final "*".
    if (i >= path.size()) return {};
    if (!seg.empty() && seg[0] == ':') {
      // An empty segment never fills a parameter, so "/items/" does not fit "/items/:id".
      if (path[i].empty()) return {};
      if (params) (*params)[seg.substr(1)] = path[i];
      ranks.push_back(2);
    } else {
      if (seg != path[i]) return {};
      ranks.push_back(3);
    }
  }
  // The path has segments left over after a pattern with no final "*".
  if (pattern.size() != path.size()) return {};
  return ranks;
}

// Matches whole segments only: "/api" covers "/api" and "/api/x" but not "/apix".
bool UnderPrefix(std::string_view path, std::string_view prefix) {
  if (prefix.empty() || prefix == "/") return true;
  if (!base::HasPrefix(path, prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Wraps in reverse so chain[0] ends up outermost and runs first; {A,B} gives A(B(h)).
Handler Wrap(Handler h, const std::vector<Middleware>& chain) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace

// The parent's chain comes first, so an outer group's middleware wraps an inner group's.
std::vector<Middleware> Group::Chain() const {
  std::vector<Middleware> out = parent_ ? parent_->Chain() : std::vector<Middleware>{};
  out.insert(out.end(), mw_.begin(), mw_.end());
  return out;
}

Group& Group::GET(const std::string& path, Handler h, std::vector<Middleware> mw) {
  return Add("GET", path, std::move(h), std::move(mw));
}

Group& Group::POST(const std::string& path, Handler h, std::vector<Middleware> mw) {
  return Add("POST", path, std::move(h), std::move(mw));
}

// The chain is fixed at registration: group middleware first, then route middleware, innermost.
// Prefixes join as plain text, e.g. "/api" + "/items".
Group& Group::Add(const std::string& method, const std::string& path, Handler h, std::vector<Middleware> mw) {
  std::vector<Middleware> chain = Chain();
  chain.insert(chain.end(), mw.begin(), mw.end());
  router_->AddRoute(method, prefix_ + path, std::move(h), std::move(chain));
  return *this;
}

Group& Group::AddGroup(const std::string& prefix, std::vector<Middleware> mw) {
  // Groups are owned by the router through unique_ptr, so returned references stay valid as
  // groups_ grows.
  router_->groups_.push_back(std::unique_ptr<Group>(new Group(router_, this, prefix_ + prefix, std::move(mw))));
  return *router_->groups_.back();
}

Router::Router() : on_error_(DefaultErrorHandler) {}

Router& Router::GET(const std::string& path, Handler h, std::vector<Middleware> mw) {
  return Add("GET", path, std::move(h), std::move(mw));
}

Router& Router::Add(const std::string& method, const std::string& path, Handler h, std::vector<Middleware> mw) {
  AddRoute(method, path, std::move(h), std::move(mw));
  return *this;
}

Group& Router::AddGroup(const std::string& prefix, std::vector<Middleware> mw) {
  groups_.push_back(std::unique_ptr<Group>(new Group(this, nullptr, prefix, std::move(mw))));
  return *groups_.back();
}

void Router::AddRoute(const std::string& method, const std::string& pattern, Handler h,
                      std::vector<Middleware> chain) {
  // Segments are split and the handler is wrapped once here, not per request.
  routes_.push_back(Route{method, pattern, SplitPath(pattern), Wrap(std::move(h), chain)});
}

Handler Router::Dispatch() const {
  return [this](ServerRequest& req, ResponseWriter& w) -> base::Status {
    const std::vector<std::string> path = SplitPath(req.path);
    // HEAD requests are matched against GET routes.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    const Route* best = nullptr;
    std::vector<int> best_rank;
    bool best_wild = true;
    std::vector<std::string> allowed;
    for (const Route& r : routes_) {
      bool wild = false;
      std::vector<int> rank = Match(r.segments, path, nullptr, &wild);
      if (rank.empty()) continue;
      // A route that fits only under another method feeds the Allow header, which is used only if
      // no route fits this method.
      if (r.method != method) {
        allowed.push_back(r.method);
        continue;
      }
      // Higher ranks win at the first differing segment; on a tie a route
      // without a rest wildcard wins, then the one registered first.
      if (!best || rank > best_rank || (rank == best_rank && best_wild && !wild)) {
        best = &r;
        best_rank = std::move(rank);
        best_wild = wild;
      }
    }
    if (best) {
      bool wild = false;
      // Match runs again, with params, only for the winner, so losing candidates leave nothing in
      // req.params.
      Match(best->segments, path, &req.params, &wild);
      req.pattern = best->pattern;
      return best->handler(req, w);
    }
    Handler fail;
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& m : allowed) {
        // Methods are deduplicated and kept in registration order, e.g. "GET, POST".
        if (!base::Contains(allow, m)) allow += (allow.empty() ? "" : ", ") + m;
      }
      fail = [allow](ServerRequest&, ResponseWriter& w) -> base::Status {
        w.Header().Set("Allow", allow);
        return NewHTTPError(405, "Method Not Allowed");
      };
    } else {
      fail = [](ServerRequest&, ResponseWriter&) -> base::Status { return NewHTTPError(404, "Not Found"); };
    }
    // An unrouted path still passes the middleware of the group it lies in.
    for (const auto& g : groups_) {
      // Only the first group, in creation order, whose prefix covers the path is used. The fail
      // handler is wrapped in that group's chain, which includes its ancestors' middleware, anew
      // for each such request.
      if (UnderPrefix(req.path, g->Prefix())) return Wrap(fail, g->Chain())(req, w);
    }
    return fail(req, w);
  };
}

void Router::Serve(ServerRequest& req, ResponseWriter& w) const {
  // Built once, on the first request: Pre is outermost, then Use, then Dispatch. Pre and Use
  // therefore both run before routing reads req.path.
  std::call_once(built_, [this] {
    Handler h = Wrap(Dispatch(), use_);
    built_chain_ = Wrap(std::move(h), pre_);
  });
  base::Status st = built_chain_(req, w);
  // An error returned after the handler committed a status is dropped, so a partly written
  // response is never overwritten.
  if (!st && !w.Committed()) on_error_(st.error(), req, w);
}

// ---- Server ----

namespace {

// The connection a server thread is serving, for streams that must notice
// a departed client or a stopping server while they wait.
struct ConnState {
  int fd = -1;
  int wake_fd = -1;
};
// Set for the connection's lifetime by process_and_close_socket. Handle reads it on the same
// thread to learn the socket for streams.
thread_local ConnState tls_conn;

// Clamps to poll's int range: a past deadline gives 0 (return at once), and the upper limit is
// 2^30 ms.
int PollTimeout(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) ms = 0;
  if (ms > 1 << 30) ms = 1 << 30;
  return static_cast<int>(ms);
}

// WaitReadable waits until fd has data (true) or the timeout passes or the
// wake descriptor fires (false).
bool WaitReadable(int fd, int wake_fd, std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // After EINTR, the remaining time is recomputed from the fixed deadline, so retries do not
    // extend the wait.
    int n = ::poll(p, 2, PollTimeout(deadline - std::chrono::steady_clock::now()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The wake descriptor is checked first, so after Shutdown a wait fails even if request bytes
    // are ready.
    if (p[1].revents) return false;
    return p[0].revents != 0;
  }
}

// For any other address family, buf stays empty and *port is left unchanged.
std::string AddrText(const sockaddr_storage& ss, int* port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    *port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    *port = ntohs(a->sin6_port);
  }
  return buf;
}

// ConnStream is httplib's view of one accepted socket: reads are buffered
// (the request parser reads byte by byte) and bounded by the read timeout.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, int wake_fd, std::chrono::seconds rt, std::chrono::seconds wt)
      : fd_(fd), wake_fd_(wake_fd), read_timeout_(rt), write_timeout_(wt) {}

  bool HasBuffered() const { return pos_ < buf_.size(); }

  // Bytes already in buf_ count as readable, so the parser does not poll for data that has already
  // been received.
  bool is_readable() const override { return HasBuffered() || WaitReadable(fd_, wake_fd_, read_timeout_); }

  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, PollTimeout(write_timeout_));
    while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & POLLOUT);
  }

  // Refills only when buf_ is drained, with up to 4096 bytes per recv. It returns 0 at end of
  // stream, and -1 on a timeout, a wake or a receive error; on failure buf_ is cleared so
  // HasBuffered is false.
  ssize_t read(char* ptr, size_t size) override {
    if (!HasBuffered()) {
      if (!WaitReadable(fd_, wake_fd_, read_timeout_)) return -1;
      buf_.resize(4096);
      ssize_t n;
      do n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) {
        buf_.clear();
        pos_ = 0;
        return n;
      }
      buf_.resize(static_cast<size_t>(n));
      pos_ = 0;
    }
    size_t k = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. MSG_DONTWAIT means a full socket
      // buffer waits in is_writable, bounded by write_timeout, rather than inside send.
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && is_writable()) continue;
      return -1;
    }
    return static_cast<ssize_t>(done);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    port = 0;
    ip.clear();
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ip = AddrText(ss, &port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    port = 0;
    ip.clear();
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) ip = AddrText(ss, &port);
  }

  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  int wake_fd_;
  std::chrono::seconds read_timeout_, write_timeout_;
  std::string buf_;
  size_t pos_ = 0;
};

// GrowingPool runs each connection on a thread of its own, starting
// threads as connections arrive (up to a bound) and keeping them for later
// connections; beyond the bound connections wait their turn.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max) : max_(max) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    // A thread is started only when queued jobs outnumber idle threads and max_ has not been
    // reached. For example, with 2 idle threads and 3 queued jobs, one thread starts.
    if (idle_ < jobs_.size() && threads_.size() < max_) threads_.emplace_back([this] { Work(); });
    cv_.notify_one();
  }

  // The flag makes repeated calls, including the one from the destructor, return early. Jobs still
  // queued run before the workers exit.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work() {
    // Writes to a departed client must fail with EPIPE, not end the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      ++idle_;
      // idle_ counts only threads blocked here, which is what enqueue uses to decide whether to
      // start a thread.
      cv_.wait(lock, [&] { return !jobs_.empty() || stopped_; });
      --idle_;
      // A worker exits only when stopped_ is set and the queue is empty.
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopped_ = false;
};

class Sink final : public StreamSink {
 public:
  Sink(httplib::DataSink& s, ConnState c, ResponseWriter* w) : s_(s), c_(c), w_(w) {}
  bool Write(std::string_view bytes) override {
    if (!s_.write(bytes.data(), bytes.size())) return false;
    w_->AddStreamBytes(static_cast<int64_t>(bytes.size()));
    return true;
  }
  // POLLRDHUP reports that the client closed its side; ordinary incoming data is not requested, so
  // it does not end the wait. A timeout (n == 0) is the only true result.
  bool WaitFor(std::chrono::nanoseconds d) override {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (true) {
      pollfd p[2] = {{c_.fd, POLLRDHUP, 0}, {c_.wake_fd, POLLIN, 0}};
      int n = ::poll(p, 2, PollTimeout(deadline - std::chrono::steady_clock::now()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      return false;  // the client hung up or the server is stopping
    }
  }
  void Abort() override { aborted_ = true; }
  bool aborted() const { return aborted_; }

 private:
  httplib::DataSink& s_;
  ConnState c_;
  ResponseWriter* w_;
  bool aborted_ = false;
};

}  // namespace

class Server::Impl final : public httplib::Server {
 public:
  Impl(const Router& router, http::Server::Options opts) : router_(router), opts_(opts) {
    // One non-blocking eventfd is shared by all connections, so a single write in Shutdown wakes
    // every waiter.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // httplib asks this factory for its task queue, so connections run on GrowingPool threads.
    new_task_queue = [this] { return new GrowingPool(opts_.max_connections); };
    auto adapter = [this](const httplib::Request& hreq, httplib::Response& hres) { Handle(hreq, hres); };
    // httplib's own matcher sees "/" only (see Setup): routing is ours.
    Get("/", adapter);
    Post("/", adapter);
    Put("/", adapter);
    Patch("/", adapter);
    Delete("/", adapter);
    Options("/", adapter);
  }

  ~Impl() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  base::Result<int> Bind(const std::string& host, int port) {
    // IPv6 hosts are bracketed for messages only: "::1" and port 8080 give "[::1]:8080".
    std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // An empty host binds IPv4 only.
    std::string node = host.empty() ? "0.0.0.0" : host;
    int rc = ::getaddrinfo(node.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) return base::Errorf("listen tcp {}: lookup {}: {}", shown, host, gai_strerror(rc));
    int err = 0;
    int fd = -1;
    // The first address that both binds and listens wins. err keeps the last errno for the error
    // message.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // V6ONLY keeps an IPv6 socket from also claiming the IPv4 port.
      if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) break;
      err = errno;
      ::close(fd);
      fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) return base::Errorf("listen tcp {}: bind: {}", shown, base::ErrnoText(err));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int bound = 0;
    // getsockname reports the port the kernel chose when port 0 was requested.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddrText(ss, &bound);
    // The socket goes to httplib's own field, which listen_after_bind accepts on.
    svr_sock_ = fd;
    return bound;
  }

  base::Status Serve() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_ || svr_sock_ == INVALID_SOCKET) return kErrServerClosed;
    }
    bool ok = listen_after_bind();
    // Any return after Shutdown, including one caused by closing the socket, counts as a normal
    // close.
    if (stopping_) return kErrServerClosed;
    if (!ok) return base::New("accept tcp: failed");
    return kErrServerClosed;
  }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    uint64_t one = 1;
    // The eventfd is never read, so it stays signalled and every later wait on it returns at once.
    if (::write(wake_fd_, &one, sizeof one) < 0) {
      // The descriptor is non-blocking and written once; nothing to do.
    }
    // exchange lets only one caller close the listening socket.
    socket_t fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

 private:
  // Runs once per accepted connection on a pool thread. It serves keep-alive requests until the
  // count runs out, the client is idle past keep_alive_timeout, or the server stops.
  bool process_and_close_socket(socket_t sock) override {
    // Headers and body go out in separate writes; without this the second
    // waits for the client's delayed acknowledgement (about 40 ms).
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ConnStream strm(sock, wake_fd_, opts_.read_timeout, opts_.write_timeout);
    tls_conn = ConnState{sock, wake_fd_};
    size_t count = opts_.keep_alive_max_requests;
    bool ret = false;
    while (!stopping_ && count > 0) {
      // Pipelined bytes already buffered skip the idle wait.
      if (!strm.HasBuffered() && !WaitReadable(sock, wake_fd_, opts_.keep_alive_timeout)) break;
      // The last allowed request, or any request during a stop, is answered with the connection
      // marked for closing. With a limit of 3, the third request is marked.
      bool close_connection = count == 1 || stopping_;
      bool connection_closed = false;
      ret = process_request(strm, close_connection, connection_closed, [](httplib::Request& r) {
        // Ranges and compression would change the bytes handlers write.
        r.ranges.clear();
        r.headers.erase("Accept-Encoding");
        // Every request hits the adapter registered at "/"; Handle routes on hreq.target, which is
        // left untouched.
        r.path = "/";
      });
      if (!ret || connection_closed) break;
      --count;
    }
    tls_conn = ConnState{};
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  void Handle(const httplib::Request& hreq, httplib::Response& hres) {
    ServerRequest req;
    req.method = hreq.method;
    req.target = hreq.target;
    // The path is split at the first "?" and keeps its escapes, so "%2F" stays inside a segment.
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    for (const auto& [k, v] : hreq.headers) req.header.Add(k, v);
    req.host = req.header.Get("Host");
    req.body = hreq.body;
    if (hreq.has_header("Content-Length")) {
      try {
        // If the header does not parse as a number, stoll throws and the value is -1, the same as
        // when the header is absent.
        req.content_length = std::stoll(hreq.get_header_value("Content-Length"));
      } catch (...) {
        req.content_length = -1;
      }
    }
    req.remote_addr = hreq.remote_addr;
    req.remote_port = hreq.remote_port;

    // Shared because the stream provider outlives Handle and still adds byte counts to this
    // writer.
    auto w = std::make_shared<ResponseWriter>();
    router_.Serve(req, *w);

    hres.status = w->Status();
    std::string content_type;
    for (const auto& [k, v] : w->Header().fields()) {
      if (base::EqualFold(k, "Content-Type")) content_type = v;
      hres.headers.emplace(k, v);
    }
    if (w->Streaming()) {
      auto fn = std::make_shared<std::function<void(StreamSink&)>>(w->TakeStream());
      // Content-Type is passed to set_chunked_content_provider instead, so it is taken out of the
      // copied headers.
      hres.headers.erase("Content-Type");
      // Copied now so the provider keeps this socket and wake descriptor.
      ConnState conn = tls_conn;
      // The offset is ignored: fn runs once to completion, and then the stream is ended with done.
      hres.set_chunked_content_provider(content_type, [fn, conn, w](size_t, httplib::DataSink& ds) {
        Sink sink(ds, conn, w.get());
        (*fn)(sink);
        // Returning false makes httplib drop the connection without the
        // terminating chunk.
        if (sink.aborted()) return false;
        ds.done();
        return true;
      });
    } else {
      hres.body = w->TakeBody();
    }
  }

  const Router& router_;
  http::Server::Options opts_;
  int wake_fd_ = -1;
  std::mutex mu_;
  std::atomic<bool> stopping_{false};
};

Server::Server(const Router& router) : Server(router, Options{}) {}
Server::Server(const Router& router, Options opts) : impl_(std::make_unique<Impl>(router, opts)) {}
// Shuts down before impl_ is destroyed, so the listening socket is closed and all waits are woken
// first.
Server::~Server() {
  impl_->Shutdown();
}

base::Status Server::Listen(const std::string& host, int port) {
  auto p = impl_->Bind(host, port);
  if (!p) return p.error();
  // Set only after a successful bind, which makes port 0 resolve to the real port.
  port_ = *p;
  return base::Ok();
}

base::Status Server::Serve() { return impl_->Serve(); }

void Server::Shutdown() { impl_->Shutdown(); }

}  // namespace orvik::http
