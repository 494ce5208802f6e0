/*
 * Runs a model's update loop on the calling thread. Run enters raw mode and installs the signal
 * pipe, then repeatedly drains State's queue into Update, starts the returned commands on worker
 * threads, and draws View once per drained batch. Between rounds it polls the wake pipe, the
 * signal pipe and the input fd. Workers and Send return messages through Post, which queues under
 * mu and writes a byte to the wake pipe. A quit, a failure or a stop signal ends the loop; the
 * terminal is restored before the workers are cancelled and joined.
 */
#include "lib/tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/tui/internal/frame.h"
#include "lib/tui/internal/signals.h"
#include "lib/tui/terminal.h"

namespace orvik::tui {

namespace {

// How long a lone ESC waits for the rest of a sequence before it counts as
// the escape key.
constexpr int kEscTimeoutMs = 50;

// CommandFailedMsg carries an exception out of a command's thread.
struct CommandFailedMsg {
  std::string what;
};

base::Error Errno(std::string_view what) { return base::Errorf("{}: {}", what, std::strerror(errno)); }

}  // namespace

struct Program::State {
  std::unique_ptr<Model> model;
  ProgramOptions options;
  bool ran = false;

  std::mutex mu;
  std::deque<Msg> queue;       // guarded by mu
  // Cleared only by StopWorkers. After that, Post and Spawn ignore new work, so results from late
  // workers are dropped.
  bool accepting = true;       // guarded by mu
  struct Worker {
    std::jthread thread;
    // Set by the thread as its last step, which lets Spawn prune finished workers without waiting
    // on live ones.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;  // guarded by mu

  // Self-pipe ends, both nonblocking. Any byte written makes Run's poll return, and Run then reads
  // all bytes out.
  int wake_read = -1;
  int wake_write = -1;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  ~State() {
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }

  void Wake() {
    if (wake_write < 0) return;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write, &b, 1);  // a full pipe already wakes the loop
  }

  void Post(Msg msg) {
    {
      std::lock_guard lock(mu);
      if (!accepting) return;
      queue.push_back(std::move(msg));
    }
    Wake();
  }

  void Spawn(std::function<void(const base::Context&)> fn) {
    std::lock_guard lock(mu);
    if (!accepting) return;
    // Pruning on each spawn keeps the list from growing with finished threads.
    std::erase_if(workers, [](Worker& w) { return w.done->load(); });  // a finished jthread joins at once
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Each worker gets a copy of the cancellable ctx set up by Run, which StopWorkers cancels.
    base::Context c = ctx;
    workers.push_back(Worker{std::jthread([this, fn = std::move(fn), c, done] {
                               // An exception from a command is posted as CommandFailedMsg, and
                               // Run turns that into its failure.
                               try {
                                 fn(c);
                               } catch (const std::exception& e) {
                                 Post(CommandFailedMsg{e.what()});
                               } catch (...) {
                                 Post(CommandFailedMsg{"unknown exception"});
                               }
                               done->store(true);
                             }),
                             done});
  }

  // RunFunc runs a kFunc command here and posts its message.
  void RunFunc(const Cmd& cmd, const base::Context& c) {
    Msg m = cmd(c);
    if (!m.empty()) Post(std::move(m));
  }

  // Dispatch starts cmd; it returns true when cmd asks to quit now.
  bool Dispatch(const Cmd& cmd) {
    switch (cmd.kind()) {
      case Cmd::Kind::kNone:
        return false;
      case Cmd::Kind::kQuit:
        return true;
      case Cmd::Kind::kFunc:
        Spawn([this, cmd](const base::Context& c) { RunFunc(cmd, c); });
        return false;
      case Cmd::Kind::kBatch: {
        bool quit = false;
        // Dispatch runs before the ||, so every child starts even after one asks to quit. For
        // example, Batch({a, Quit()}) spawns a and then returns true.
        for (const Cmd& child : cmd.children()) quit = Dispatch(child) || quit;
        return quit;
      }
      case Cmd::Kind::kSequence:
        // The whole sequence runs on one worker. kFunc children run inline, so each message is
        // posted before the next child starts. A nested batch or sequence is dispatched and runs
        // alongside the rest. A quit is posted as QuitMsg, because this thread cannot end the loop
        // directly.
        Spawn([this, cmd](const base::Context& c) {
          for (const Cmd& child : cmd.children()) {
            // Checked before each child, so cancellation stops the sequence between steps.
            if (c.Done()) return;
            switch (child.kind()) {
              case Cmd::Kind::kQuit:
                Post(QuitMsg{});
                return;
              case Cmd::Kind::kFunc:
                RunFunc(child, c);
                break;
              default:
                if (Dispatch(child)) {
                  Post(QuitMsg{});
                  return;
                }
                break;
            }
          }
        });
        return false;
    }
    return false;
  }

  // Stops accepting work and drops queued messages under the lock. The context is then cancelled
  // and the threads joined outside the lock; a worker blocked in Post needs mu to finish, so
  // joining while holding mu would never return.
  void StopWorkers() {
    std::vector<Worker> stopping;
    {
      std::lock_guard lock(mu);
      accepting = false;
      queue.clear();
      stopping = std::move(workers);
      workers.clear();
    }
    // cancel is empty until Run sets it, as when a Program is destroyed without running.
    if (cancel) cancel();
    stopping.clear();  // joins every thread; they post nothing any more
  }
};

namespace {

// Output writes frames, keeping a broken pipe from killing the process:
// SIGPIPE is blocked on this thread while writing, and one it raised is
// taken back.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  base::Status Write(std::string_view bytes) {
    if (bytes.empty()) return base::Ok();
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // With SIGPIPE blocked, writing to a closed reader fails with EPIPE instead of ending the
    // process.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    base::Status st = base::Ok();
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Output that is full waits up to 100 ms for room and then retries.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (n < 0 && errno == EPIPE) {
        timespec zero{};
        // A blocked SIGPIPE stays pending. Taking it back with a zero timeout keeps it from being
        // delivered when the old mask returns.
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      st = Errno("writing output");
      break;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return st;
  }

 private:
  int fd_;
};

}  // namespace

Program::Program(std::unique_ptr<Model> model, ProgramOptions options) : s_(std::make_unique<State>()) {
  s_->model = std::move(model);
  s_->options = std::move(options);
  int fds[2];
  // If pipe creation fails, both ends stay -1, and Run reports the error rather than the
  // constructor.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    s_->wake_read = fds[0];
    s_->wake_write = fds[1];
  }
}

// Cancels and joins any workers, so none outlives State.
Program::~Program() { s_->StopWorkers(); }

void Program::Send(Msg msg) { s_->Post(std::move(msg)); }

void Program::Quit() { s_->Post(QuitMsg{}); }

base::Result<std::unique_ptr<Model>> Program::Run() {
  State& s = *s_;
  const ProgramOptions& opt = s.options;
  // Run can be called only once; ran is set before the other checks, so even a failed attempt
  // counts.
  if (s.ran) return base::New("program already ran");
  s.ran = true;
  if (!s.model) return base::New("program has no model");
  if (s.wake_read < 0) return base::New("could not create the program's wake-up pipe");

  std::optional<RawMode> raw;
  // Raw mode is used only for a terminal; other input is read as it comes.
  if (opt.input_fd >= 0 && IsTerminal(opt.input_fd)) {
    auto r = RawMode::Enter(opt.input_fd);
    if (!r) return r.error();
    raw.emplace(std::move(*r));
  }
  std::unique_ptr<internal::SignalPipe> signals;
  if (opt.handle_signals) {
    auto sp = internal::SignalPipe::Install({SIGWINCH, SIGINT, SIGTERM, SIGHUP});
    if (!sp) return sp.error();
    signals = std::move(*sp);
  }
  {
    // Commands get a child of opt.context, so StopWorkers can cancel them without cancelling the
    // caller's context.
    auto [c, cancel] = base::WithCancel(opt.context);
    s.ctx = c;
    s.cancel = cancel;
  }
  // Wakes the poll when the caller's context ends, so the Done check below sees it.
  base::Registration on_done = opt.context.OnDone([&s] { s.Wake(); });

  // Tries the output's size first, then the input's. If neither is known, the size is 0 by 0 and
  // no WindowSizeMsg is queued at start.
  auto size_of = [&]() -> std::optional<TerminalSize> {
    if (auto sz = GetTerminalSize(opt.output_fd)) return sz;
    if (opt.input_fd >= 0) return GetTerminalSize(opt.input_fd);
    return std::nullopt;
  };
  TerminalSize size = size_of().value_or(TerminalSize{});

  Output out(opt.output_fd);
  internal::FrameWriter frames(opt.alt_screen);
  std::optional<base::Error> failure;
  // Only the first error is kept; later ones, such as from teardown, are dropped.
  auto fail = [&](base::Error e) {
    if (!failure) failure = std::move(e);
  };
  auto write = [&](std::string_view bytes) {
    if (failure) return;
    if (auto st = out.Write(bytes); !st) fail(st.error());
  };

  std::string setup;
  if (opt.alt_screen) setup += "\x1b[?1049h";
  if (opt.hide_cursor) setup += "\x1b[?25l";
  write(setup);

  bool quit = false;
  KeyDecoder decoder;
  bool input_open = opt.input_fd >= 0;
  try {
    quit = s.Dispatch(s.model->Init());
    if (size.width > 0) {
      std::lock_guard lock(s.mu);
      // push_front puts the size ahead of anything Init's commands have already posted, so Update
      // sees WindowSizeMsg first.
      s.queue.push_front(WindowSizeMsg{size.width, size.height});
    }
    while (!quit && !failure) {
      // Deliver what is queued, then draw once.
      std::deque<Msg> batch;
      {
        std::lock_guard lock(s.mu);
        // Takes the whole queue at once. Messages posted during these updates land in the
        // now-empty queue and wait for the next round.
        batch.swap(s.queue);
      }
      for (Msg& m : batch) {
        if (m.Is<QuitMsg>()) {
          quit = true;
          break;
        }
        if (const auto* f = m.As<CommandFailedMsg>()) {
          fail(base::Errorf("command failed: {}", f->what));
          break;
        }
        if (s.Dispatch(s.model->Update(m))) {
          quit = true;
          break;
        }
      }
      if (quit || failure) break;
      write(frames.Draw(s.model->View(), size));
      {
        std::lock_guard lock(s.mu);
        // If updates or workers posted more while drawing, the next round starts at once instead
        // of polling.
        if (!s.queue.empty()) continue;
      }
      if (opt.context.Done()) {
        fail(base::Wrap(*opt.context.Err(), "program was killed"));
        break;
      }

      pollfd fds[3];
      int nfds = 0;
      fds[nfds++] = {s.wake_read, POLLIN, 0};
      int sig_i = -1, in_i = -1;
      if (signals) {
        sig_i = nfds;
        fds[nfds++] = {signals->fd(), POLLIN, 0};
      }
      if (input_open) {
        in_i = nfds;
        fds[nfds++] = {opt.input_fd, POLLIN, 0};
      }
      // While the decoder holds bytes, poll waits at most kEscTimeoutMs. A timeout then flushes
      // them, so a lone ESC becomes esc after 50 ms.
      int timeout = decoder.pending() ? kEscTimeoutMs : -1;
      int ready = ::poll(fds, static_cast<nfds_t>(nfds), timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        fail(Errno("waiting for input"));
        break;
      }
      if (ready == 0) {
        for (KeyMsg& k : decoder.Flush()) s.Post(std::move(k));
        continue;
      }
      if (fds[0].revents & POLLIN) {
        char buf[64];
        // Empties the wake pipe. Its bytes carry no data; they only mean the queue should be
        // checked again.
        while (::read(s.wake_read, buf, sizeof buf) > 0) {
        }
      }
      if (sig_i >= 0 && (fds[sig_i].revents & POLLIN)) {
        for (int sig : signals->Drain()) {
          // If the new size cannot be read, the resize is ignored; otherwise the new size is
          // stored and posted.
          if (sig == SIGWINCH) {
            if (auto sz = size_of()) {
              size = *sz;
              frames.Invalidate();
              s.Post(WindowSizeMsg{size.width, size.height});
            }
          } else if (sig == SIGINT) {
            // Every drained signal is handled before the loop breaks, and fail keeps only the
            // first error.
            fail(kErrInterrupted);
          } else {
            fail(kErrProgramKilled);
          }
        }
        if (failure) break;
      }
      // POLLHUP and POLLERR also lead to a read, so end of input or a read error gets reported.
      if (in_i >= 0 && (fds[in_i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[4096];
        ssize_t n = ::read(opt.input_fd, buf, sizeof buf);
        if (n > 0) {
          for (KeyMsg& k : decoder.Feed(std::string_view(buf, static_cast<size_t>(n)))) s.Post(std::move(k));
        } else if (n == 0) {
          // Without more input no key can ever end the program.
          fail(base::Wrap(base::kErrEOF, "reading input"));
        } else if (errno != EINTR && errno != EAGAIN) {
          fail(Errno("reading input"));
        }
      }
    }
    // After a clean quit, the final View is drawn once more before teardown.
    if (quit && !failure) write(frames.Draw(s.model->View(), size));
  } catch (const std::exception& e) {
    fail(base::Errorf("program failed: {}", e.what()));
  }

  // Put the terminal back before waiting for commands, so a slow command
  // does not hold the screen.
  std::string teardown = frames.Finish();
  if (opt.hide_cursor) teardown += "\x1b[?25h";
  if (opt.alt_screen) teardown += "\x1b[?1049l";
  // Written directly rather than through write, so the screen is restored even after a failure.
  if (auto st = out.Write(teardown); !st) fail(st.error());
  if (raw) {
    if (auto st = raw->Restore(); !st) fail(st.error());
  }
  // Handlers are restored and the done callback removed before StopWorkers drops the queue and
  // joins the threads.
  signals.reset();
  on_done.Reset();
  s.StopWorkers();

  if (failure) return *failure;
  // On success the caller gets the model back with its final state.
  return std::move(s.model);
}

base::Result<std::unique_ptr<Model>> Run(std::unique_ptr<Model> model, ProgramOptions options) {
  Program p(std::move(model), std::move(options));
  return p.Run();
}

}  // namespace orvik::tui
