// Helpers for tests that run the prompt driver as a child process: on
// pipes, on a pseudo-terminal, or inside a tmux session.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvik::tui::components::testing {

// Spawn runs argv with the given descriptors as its standard streams and
// extra environment entries ("NAME=value"); it returns the exit code, or
// -1 when the program could not start.
inline int Spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
                 const std::vector<std::string>& env_extra = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : env_extra) {
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  for (const std::string& x : env_extra) env.push_back(x);
  std::vector<char*> cargv, cenv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// ReadAll drains fd until end of input.
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Output runs argv and returns its standard output.
inline std::string Output(const std::vector<std::string>& argv, int* exit_code = nullptr) {
  int out[2];
  if (::pipe(out) != 0) return "";
  int null_fd = ::open("/dev/null", O_RDWR);
  int rc = Spawn(argv, null_fd, out[1], null_fd);
  ::close(out[1]);
  ::close(null_fd);
  std::string text = ReadAll(out[0]);
  ::close(out[0]);
  if (exit_code) *exit_code = rc;
  return text;
}

// Tmux is a private tmux server with one session of a fixed size.
class Tmux {
 public:
  Tmux() {
    char tmpl[] = "/tmp/orvik-tmux-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
    socket_ = dir_ + "/socket";
  }
  ~Tmux() {
    if (started_) Run({"kill-server"});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static bool Available() {
    int rc = 0;
    Output({"tmux", "-V"}, &rc);
    return rc == 0;
  }

  // Start runs script (a shell script) in a new detached session.
  bool Start(const std::string& script, int width = 80, int height = 24) {
    std::string path = dir_ + "/run.sh";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fputs(script.c_str(), f);
    std::fclose(f);
    int rc = Run({"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y", std::to_string(height),
                  "sh " + path});
    started_ = rc == 0;
    return started_;
  }

  // SendKeys sends tmux key names ("Down", "Enter", "C-c") or literal text.
  void SendKeys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), keys.begin(), keys.end());
    Run(args);
  }

  // Capture returns the visible screen, one line per row.
  std::string Capture() { return Output(Command({"capture-pane", "-p", "-t", "t"})); }

  // WaitFor polls the screen until done holds or the timeout passes and
  // returns the last screen.
  std::string WaitFor(const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string screen = Capture();
    while (!done(screen) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      screen = Capture();
    }
    return screen;
  }
  std::string WaitForText(const std::string& text) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

 private:
  std::vector<std::string> Command(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  int Run(const std::vector<std::string>& args) {
    int null_fd = ::open("/dev/null", O_RDWR);
    int rc = Spawn(Command(args), null_fd, null_fd, null_fd, {"TERM=xterm-256color"});
    ::close(null_fd);
    return rc;
  }

  std::string dir_;
  std::string socket_;
  bool started_ = false;
};

}  // namespace orvik::tui::components::testing
