// The `dashboard` command end to end: a real store file, a real port.
#include "src/modes/cli/commands/dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <future>
#include <mutex>

#include "src/testing/temp_dir.h"

namespace orvik::cli::commands {
namespace {

// Collects text written from the serving thread and the test thread under one mutex. Get returns a
// copy taken under the same lock.
struct Output {
  std::mutex mu;
  std::string text;
  std::function<void(std::string_view)> Writer() {
    return [this](std::string_view t) {
      std::lock_guard<std::mutex> lock(mu);
      text.append(t);
    };
  }
  std::string Get() {
    std::lock_guard<std::mutex> lock(mu);
    return text;
  }
};

TEST(DashboardCommand, ServesUntilInterruptedAndSaysGoodbye) {
  testing_util::TempDir dir;
  Output out;
  // The queue listens on SIGUSR2 and the test stops the run with Deliver, so no real Ctrl+C is
  // involved.
  auto signals = SignalQueue::Notify({SIGUSR2});
  std::promise<int> port;
  // Port 0 lets the system pick a free port, which on_listen reports. The sub directory does not
  // exist beforehand, yet the run is expected to succeed.
  DashboardOptions opts{.address = "127.0.0.1:0", .storage = dir.Join("sub/orvik.db")};
  auto run = std::async(std::launch::async, [&] {
    return runDashboard(opts, out.Writer(), signals, [&](int p) { port.set_value(p); });
  });
  // Blocks until the server is bound, so the request below cannot race the listen.
  int p = port.get_future().get();
  httplib::Client c("127.0.0.1", p);
  auto res = c.Get("/api/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"apiBasePath\":\"/api\",\"authEnabled\":false,\"hubMode\":false}\n");
  signals->Deliver(SIGINT);
  EXPECT_EQ(run.get(), 0);
  std::string text = out.Get();
  EXPECT_THAT(text, ::testing::HasSubstr("Starting Orvik Dashboard...\n\n"));
  // The banner shows the configured address, port 0 included, not the port actually bound.
  EXPECT_THAT(text, ::testing::HasSubstr("  Dashboard: http://127.0.0.1:0\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  Storage:   " + dir.Join("sub/orvik.db") + "\n"));
  // Three newlines appear in a row: the hint's own, the blank line after it, and the blank line
  // printed on shutdown before "Shutting down...".
  EXPECT_THAT(text, ::testing::HasSubstr("Press Ctrl+C to stop\n\n\nShutting down...\nGoodbye!\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("unauthenticated")));
}

// An address naming another interface warns that the API is open to
// whoever reaches it; a listen failure shows the banner, then the error.
TEST(DashboardCommand, WarnsForNonLoopbackAndReportsListenFailure) {
  testing_util::TempDir dir;
  Output out;
  auto signals = SignalQueue::Notify({SIGUSR2});
  DashboardOptions opts{.address = "192.0.2.1:0", .storage = dir.Join("orvik.db")};
  // Binding fails, so the server's own error ends the run with code 1 after the banner and the
  // warning have been printed.
  EXPECT_EQ(runDashboard(opts, out.Writer(), signals), 1);
  std::string text = out.Get();
  EXPECT_THAT(text, ::testing::HasSubstr("  Dashboard: http://192.0.2.1:0\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("Warning: the dashboard API is unauthenticated: anyone who can reach "
                                         "192.0.2.1:0 can read the recorded traffic\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("Error: listen tcp 192.0.2.1:0: bind: "));
}

TEST(DashboardCommand, StorageThatCannotOpenFails) {
  testing_util::TempDir dir;
  Output out;
  // The database's directory would have to be made inside a plain file.
  FILE* f = std::fopen(dir.Join("plain").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // Opening the store fails before the banner, so the output begins with the error.
  DashboardOptions opts{.address = "127.0.0.1:0", .storage = dir.Join("plain/orvik.db")};
  EXPECT_EQ(runDashboard(opts, out.Writer(), SignalQueue::Notify({SIGUSR2})), 1);
  EXPECT_THAT(out.Get(), ::testing::StartsWith("Failed to open storage: "));
}

}  // namespace
}  // namespace orvik::cli::commands
