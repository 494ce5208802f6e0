/*
 * Tests the shipper end to end against a local HTTP server that plays the Hub. Uploads go through
 * the real sync client, and checkpoints live in an in-memory store with switchable failures. The
 * default logger is redirected into a sink so that warnings can be checked. Each test writes slot
 * files into a fresh temp directory and pins timeNow to 10:37:12, which makes 10:35 the current
 * slot. Most tests call ShipOnce directly; the Run tests build their own shipper with a watching
 * uploader or a short interval.
 */
#include "src/logshipper/shipper.h"

#include <httplib.h>
#include <unistd.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "lib/log/log.h"
#include "src/logging/slot.h"
#include "src/sync/client.h"

namespace orvik::logshipper {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

base::Context Bg() { return base::Context::Background(); }

base::Time At(std::string_view compact) { return *base::ParseCompactUTC(compact); }

// windowBits 15 + 32 lets zlib detect a gzip or zlib header itself. The loop inflates into 64 KiB
// pieces until inflate stops returning Z_OK, and anything other than Z_STREAM_END fails the test.
std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 32), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// FakeHub is a local HTTP server taking log uploads.
class FakeHub {
 public:
  struct Upload {
    std::vector<std::string> names;     // part file names, in order
    std::vector<std::string> contents;  // decompressed
    std::string authorization, user_agent;
  };

  FakeHub() {
    // Runs on the server thread, hence the lock. Each request is recorded before the reply, so
    // uploads the Hub rejects with status_ also show up in Uploads().
    srv_.Post("/api/v1/gateways/gw-1/logs", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      Upload u;
      // Every multipart part must be named "file"; part file names and unzipped bodies are kept in
      // request order.
      for (const auto& [name, part] : req.files) {
        EXPECT_EQ(name, "file");
        u.names.push_back(part.filename);
        u.contents.push_back(Gunzip(part.content));
      }
      u.authorization = req.get_header_value("Authorization");
      u.user_agent = req.get_header_value("User-Agent");
      uploads_.push_back(std::move(u));
      res.status = status_;
      res.set_content(status_ >= 400 ? "{\"error\":\"nope\"}" : "{}", "application/json");
    });
    // One request per connection: a pooled client connection would hold the
    // server's stop() for its keep-alive time.
    srv_.set_keep_alive_max_count(1);
    // Binds an ephemeral port on loopback so tests cannot clash over a fixed port.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost; wait for it.
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~FakeHub() { Stop(); }
  // Safe to call twice, which UnreachableHubIsRetryable relies on: the destructor calls Stop again
  // after the test has stopped the server, and join only runs while the thread is joinable.
  void Stop() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetStatus(int s) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = s;
  }
  // Returns a copy, so callers can inspect it while the server thread keeps appending.
  std::vector<Upload> Uploads() {
    std::lock_guard<std::mutex> lock(mu_);
    return uploads_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::vector<Upload> uploads_;
};

// fail_get and fail_set make the matching call fail without touching value. Every successful set
// is appended to history, so tests can see each checkpoint move in order.
class MemoryCheckpoints : public CheckpointStore {
 public:
  base::Result<std::string> GetLogShipCheckpoint(const base::Context&) override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail_get) return base::New("get log ship checkpoint: database is locked");
    return value;
  }
  base::Status SetLogShipCheckpoint(const base::Context&, const std::string& slot) override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail_set) return base::New("set log ship checkpoint: gateway_meta row not found");
    value = slot;
    history.push_back(slot);
    return base::Ok();
  }
  // Locked because RunShipsAtEachTick polls it while the worker thread writes history.
  size_t HistorySize() {
    std::lock_guard<std::mutex> lock(mu);
    return history.size();
  }
  std::mutex mu;
  std::string value;
  std::vector<std::string> history;
  bool fail_get = false, fail_set = false;
};

// Collects each line the JSON handler writes, so tests can match messages and fields.
class Warnings : public log::Sink {
 public:
  base::Status Write(std::string_view b) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(b);
    return base::Ok();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// HubUploader hands the shipper's files to the Hub client, as the gateway
// does (without the token refresh, which the start command adds).
class HubUploader : public Uploader {
 public:
  // Talks to gateway "gw-1" with token "tok-1", which FakeHub's path and the Bearer check in the
  // tests expect.
  explicit HubUploader(std::string base) : client_(std::move(base), "gw-1", "tok-1", base::Duration(0), nullptr) {}
  base::Status UploadLogs(const base::Context& ctx, const std::vector<UploadFile>& files) override {
    std::vector<sync::LogFile> out;
    for (const auto& f : files) out.push_back({f.Filename, f.Body});
    return client_.UploadLogs(ctx, out);
  }

 private:
  sync::Client client_;
};

// The gateway's rule: a missing endpoint or a terminal sign-in failure.
bool IsTerminal(const base::Error& err) {
  // A 401 answer is not terminal here, while a 404 is, as TerminalFailureDisablesShipping shows.
  return sync::IsTerminalAuthError(err) || base::Is(err, sync::ErrEndpointNotFound);
}

class ShipperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvik-ship-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so tmpl's buffer becomes the new directory's path.
    dir_ = ::mkdtemp(tmpl.data());
    saved_logger_ = log::Default();
    warnings_ = std::make_shared<Warnings>();
    log::SetDefault(log::Logger(log::NewJSONHandler(warnings_)));
    now_ = At("20261214T103712Z");  // current slot 10:35
    // Captures this, so now_ can be moved later in a test, and the shipper's next pass sees the
    // new time.
    timeNow = [this] { return now_; };
    uploader_ = std::make_shared<HubUploader>(hub_.Base());
    // A one-hour interval, because these tests drive ShipOnce by hand and never wait for a tick.
    shipper_ = New(dir_, std::chrono::hours(1), uploader_, checkpoints_, IsTerminal);
  }
  void TearDown() override {
    timeNow = base::Now;
    log::SetDefault(saved_logger_);
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    return dir_ + "/" + name;
  }
  std::string Slot(const std::string& stream, const std::string& slot, const std::string& content = "") {
    std::string name = "orvik." + stream + "." + slot + ".log";
    // With no content given, a file holds one JSON line naming its stream and slot, so the
    // uploaded contents show which file arrived.
    Write(name, content.empty() ? "{\"msg\":\"" + stream + " " + slot + "\"}\n" : content);
    return name;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : warnings_->lines()) {
      size_t at = l.find("\"msg\":\"");
      if (at == std::string::npos) continue;
      // Skips the 7 characters of "msg":" and takes the text up to the next quote.
      out.push_back(l.substr(at + 7, l.find('"', at + 7) - at - 7));
    }
    return out;
  }

  FakeHub hub_;
  std::string dir_;
  base::Time now_;
  log::Logger saved_logger_ = log::Discard();
  std::shared_ptr<Warnings> warnings_;
  std::shared_ptr<MemoryCheckpoints> checkpoints_ = std::make_shared<MemoryCheckpoints>();
  std::shared_ptr<Uploader> uploader_;
  std::shared_ptr<Shipper> shipper_;
};

TEST_F(ShipperTest, NothingToShip) {
  struct Case {
    std::string label;
    std::function<void()> setup;
  };
  const std::vector<Case> cases = {
      {"empty directory", [] {}},
      {"missing directory", [this] { fs::remove_all(dir_); }},
      {"only the current slot", [this] { Slot("app", "20261214T103500Z"); }},
      {"only foreign names", [this] {
         // From top to bottom: a stream name the parser does not accept, a slot written as a date,
         // a wrong prefix, and a compressed file.
         Write("orvik.audit.20261214T100000Z.log", "x");
         Write("orvik.app.2026-12-14.log", "x");
         Write("other.app.20261214T100000Z.log", "x");
         Write("orvik.app.20261214T100000Z.log.gz", "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty directory and a 10:00 checkpoint, so it sees nothing left
    // over from the case before it.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    checkpoints_->value = "20261214T100000Z";
    c.setup();
    shipper_->ShipOnce(Bg());
    EXPECT_TRUE(hub_.Uploads().empty());
    EXPECT_EQ(checkpoints_->value, "20261214T100000Z");
    EXPECT_TRUE(warnings_->lines().empty());
  }
}

TEST_F(ShipperTest, FirstPassShipsOnlyTheNewestCompletedSlot) {
  for (const char* slot : {"20261214T102000Z", "20261214T102500Z", "20261214T103000Z"}) {
    Slot("service", slot);
    Slot("app", slot);
  }
  Slot("app", "20261214T103500Z");  // current: still being written
  shipper_->ShipOnce(Bg());
  auto uploads = hub_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // Within one slot, app comes before service because files are sorted by name.
  EXPECT_THAT(uploads[0].names, ElementsAre("orvik.app.20261214T103000Z.log.gz", "orvik.service.20261214T103000Z.log.gz"));
  EXPECT_THAT(uploads[0].contents, ElementsAre("{\"msg\":\"app 20261214T103000Z\"}\n",
                                               "{\"msg\":\"service 20261214T103000Z\"}\n"));
  EXPECT_EQ(uploads[0].authorization, "Bearer tok-1");
  EXPECT_EQ(uploads[0].user_agent, "orvik-gateway/1.0");
  EXPECT_EQ(checkpoints_->value, "20261214T103000Z");
  // The older slots stay behind for good.
  shipper_->ShipOnce(Bg());
  EXPECT_EQ(hub_.Uploads().size(), 1u);
}

TEST_F(ShipperTest, ShipsNewerSlotsInOrderAndMovesTheCheckpointAfterEach) {
  checkpoints_->value = "20261214T102000Z";
  // Files are written out of order on purpose; the sort must still put 10:25 (both streams) before
  // 10:30.
  Slot("app", "20261214T101500Z");  // older than the checkpoint
  Slot("app", "20261214T102000Z");  // equal to it: shipped before
  Slot("app", "20261214T103000Z");
  Slot("app", "20261214T102500Z");
  Slot("service", "20261214T102500Z");
  shipper_->ShipOnce(Bg());
  auto uploads = hub_.Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_THAT(uploads[0].names, ElementsAre("orvik.app.20261214T102500Z.log.gz", "orvik.service.20261214T102500Z.log.gz"));
  EXPECT_THAT(uploads[1].names, ElementsAre("orvik.app.20261214T103000Z.log.gz"));
  EXPECT_THAT(checkpoints_->history, ElementsAre("20261214T102500Z", "20261214T103000Z"));
}

TEST_F(ShipperTest, SlotsAfterTheCurrentOneAreNotFinished) {
  // Another process with a clock ahead wrote these; shipping them would
  // move the checkpoint past slots that still come.
  checkpoints_->value = "20261214T102500Z";
  Slot("app", "20261214T103000Z");
  Slot("app", "20261214T104000Z");
  Slot("service", "20261215T000000Z");
  shipper_->ShipOnce(Bg());
  auto uploads = hub_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0].names, ElementsAre("orvik.app.20261214T103000Z.log.gz"));
  EXPECT_EQ(checkpoints_->value, "20261214T103000Z");
  // Once the clock reaches them, they go in order.
  now_ = At("20261214T104512Z");
  shipper_->ShipOnce(Bg());
  EXPECT_EQ(hub_.Uploads().size(), 2u);
  EXPECT_EQ(checkpoints_->value, "20261214T104000Z");

  // And a first start never takes a future slot as "the newest".
  checkpoints_->value.clear();
  checkpoints_->history.clear();
  // With an empty checkpoint the newest eligible slot is 10:40, not the next-day slot, so the
  // checkpoint lands on 10:40 again.
  shipper_->ShipOnce(Bg());
  EXPECT_EQ(checkpoints_->value, "20261214T104000Z");
}

TEST_F(ShipperTest, RetryableFailureKeepsTheCheckpoint) {
  checkpoints_->value = "20261214T102000Z";
  Slot("app", "20261214T102500Z");
  Slot("app", "20261214T103000Z");
  hub_.SetStatus(500);
  shipper_->ShipOnce(Bg());
  EXPECT_EQ(hub_.Uploads().size(), 1u);  // the pass stops at the failed slot
  EXPECT_EQ(checkpoints_->value, "20261214T102000Z");
  EXPECT_THAT(Messages(), ElementsAre("log upload failed"));
  // The timestamp field names the slot that failed, which is where the pass stopped.
  EXPECT_THAT(warnings_->lines()[0], HasSubstr(R"("error":"uploading logs: hub error: nope","timestamp":"20261214T102500Z")"));
  EXPECT_FALSE(shipper_->disabled());
  hub_.SetStatus(200);
  shipper_->ShipOnce(Bg());
  auto uploads = hub_.Uploads();
  // The second pass sends 10:25 again, then 10:30, which makes three requests in all.
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[1].names, uploads[0].names);  // the same slot again, whole
  EXPECT_EQ(checkpoints_->value, "20261214T103000Z");
}

TEST_F(ShipperTest, UnreachableHubIsRetryable) {
  hub_.Stop();
  checkpoints_->value = "20261214T102000Z";
  Slot("app", "20261214T102500Z");
  shipper_->ShipOnce(Bg());
  EXPECT_EQ(checkpoints_->value, "20261214T102000Z");
  EXPECT_FALSE(shipper_->disabled());
  ASSERT_THAT(Messages(), ElementsAre("log upload failed"));
  // Only the prefix is checked, since the transport's own error text may vary.
  EXPECT_THAT(warnings_->lines()[0], HasSubstr(R"("error":"uploading logs: upload request failed: )"));
}

TEST_F(ShipperTest, TerminalFailureDisablesShipping) {
  checkpoints_->value = "20261214T102000Z";
  Slot("app", "20261214T102500Z");
  // A rejected token is retried: the start command's uploader refreshes it.
  hub_.SetStatus(401);
  shipper_->ShipOnce(Bg());
  EXPECT_FALSE(shipper_->disabled());
  EXPECT_EQ(Messages().back(), "log upload failed");
  // A Hub without the upload endpoint ends shipping for this process.
  hub_.SetStatus(404);
  shipper_->ShipOnce(Bg());
  EXPECT_TRUE(shipper_->disabled());
  EXPECT_EQ(Messages().back(), "log shipping disabled due to terminal upload error");
  hub_.SetStatus(200);
  shipper_->ShipOnce(Bg());
  // Run's final pass does nothing either.
  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  shipper_->Run(ctx);
  // The 401 and 404 attempts are the only requests; the pass after disabling and Run's final pass
  // send none.
  EXPECT_EQ(hub_.Uploads().size(), 2u);
  EXPECT_EQ(checkpoints_->value, "20261214T102000Z");
}

TEST_F(ShipperTest, CheckpointFailures) {
  Slot("app", "20261214T102500Z");
  Slot("app", "20261214T103000Z");
  checkpoints_->fail_get = true;
  shipper_->ShipOnce(Bg());
  EXPECT_TRUE(hub_.Uploads().empty());
  EXPECT_THAT(Messages(), ElementsAre("failed to read log ship checkpoint"));

  checkpoints_->fail_get = false;
  checkpoints_->fail_set = true;
  // With fail_set on, the upload succeeds but the initial checkpoint is never saved.
  shipper_->ShipOnce(Bg());  // empty checkpoint: the newest slot only
  EXPECT_EQ(hub_.Uploads().size(), 1u);
  EXPECT_EQ(Messages().back(), "failed to set initial log ship checkpoint");

  checkpoints_->fail_set = false;
  checkpoints_->value = "20261214T102000Z";
  checkpoints_->fail_set = true;
  // 10:25 is uploaded, its checkpoint write fails, and the pass stops before 10:30.
  shipper_->ShipOnce(Bg());  // stops after the first slot
  EXPECT_EQ(hub_.Uploads().size(), 2u);
  EXPECT_EQ(Messages().back(), "failed to update log ship checkpoint");
  checkpoints_->fail_set = false;
  shipper_->ShipOnce(Bg());  // that slot goes again
  auto uploads = hub_.Uploads();
  ASSERT_EQ(uploads.size(), 4u);
  // The retry repeats 10:25 because its checkpoint never moved, and then 10:30 follows.
  EXPECT_EQ(uploads[2].names, uploads[1].names);
  EXPECT_EQ(checkpoints_->value, "20261214T103000Z");
}

TEST_F(ShipperTest, UnreadableFileFailsItsSlot) {
  checkpoints_->value = "20261214T102000Z";
  Slot("app", "20261214T102500Z");
  std::string dangling = dir_ + "/orvik.service.20261214T102500Z.log";
  // readdir still lists the dangling link, but opening it fails, so the slot's other, readable
  // file is not sent either.
  fs::create_symlink(dir_ + "/gone", dangling);
  shipper_->ShipOnce(Bg());
  EXPECT_TRUE(hub_.Uploads().empty());
  ASSERT_THAT(Messages(), ElementsAre("log upload failed"));
  EXPECT_THAT(warnings_->lines()[0],
              HasSubstr(R"("error":"compressing orvik.service.20261214T102500Z.log: opening file: open )" + dangling +
                        ": no such file or directory\""));
}

// Incompressible content whose gzip form is exactly `target` bytes.
std::string ContentCompressingTo(const std::string& path, size_t target) {
  // Random bytes barely compress, so the gzip size follows the input size closely. The seed is
  // fixed, so the search is the same on every run.
  std::mt19937_64 rng(7);
  size_t size = target;
  for (int round = 0; round < 20; ++round) {
    std::string data(size, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary) << data;
    size_t got = GzipFile(path)->size();
    if (got == target) return data;
    // If the output came out d bytes over target, the next round's input is d bytes shorter, and d
    // bytes longer when it came out short. The generator keeps advancing, so each round writes new
    // bytes.
    size = size + target - got;
  }
  ADD_FAILURE() << "no content found that compresses to " << target;
  return "";
}

TEST_F(ShipperTest, OversizedFilesAreSkipped) {
  checkpoints_->value = "20261214T102000Z";
  std::string at_limit = ContentCompressingTo(dir_ + "/scratch", kMaxCompressedBytes);
  std::string over = ContentCompressingTo(dir_ + "/scratch", kMaxCompressedBytes + 1);
  fs::remove(dir_ + "/scratch");
  Slot("app", "20261214T102500Z", at_limit);
  Slot("service", "20261214T102500Z", over);
  // The only file of 10:30 is over the limit; the test checks that this empty slot still moves the
  // checkpoint.
  Slot("app", "20261214T103000Z", over);  // a slot with nothing small enough
  shipper_->ShipOnce(Bg());
  auto uploads = hub_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0].names, ElementsAre("orvik.app.20261214T102500Z.log.gz"));
  EXPECT_EQ(uploads[0].contents[0].size(), at_limit.size());
  EXPECT_EQ(checkpoints_->value, "20261214T103000Z");  // the empty slot counts as shipped
  auto lines = warnings_->lines();
  // Two warnings, one for each oversized file; there is no upload failure to log.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"skipping oversized log file","file":"orvik.service.20261214T102500Z.log","compressed_bytes":10485761,"max_bytes":10485760)"));
}

TEST_F(ShipperTest, RunMakesOneFinalPassOnAFreshBoundedContext) {
  struct Watching : Uploader {
    std::shared_ptr<Uploader> inner;
    int calls = 0;
    bool fresh = false, bounded = false;
    base::Status UploadLogs(const base::Context& ctx, const std::vector<UploadFile>& files) override {
      calls++;
      fresh = !ctx.Done();
      auto d = ctx.Deadline();
      // Checks that the final pass has a deadline no later than kFinalPassTimeout from the moment
      // of the call.
      bounded = d && *d <= base::Context::Clock::now() + kFinalPassTimeout;
      return inner->UploadLogs(ctx, files);
    }
  };
  auto watching = std::make_shared<Watching>();
  watching->inner = uploader_;
  auto shipper = New(dir_, std::chrono::hours(1), watching, checkpoints_, IsTerminal);
  checkpoints_->value = "20261214T102000Z";
  Slot("app", "20261214T102500Z");
  auto [ctx, cancel] = base::WithCancel(Bg());
  // Because ctx is cancelled before Run starts, the first wait ends at once, so the single upload
  // must come from the final pass.
  cancel();  // ends before the first tick: only the final pass runs
  shipper->Run(ctx);
  EXPECT_EQ(watching->calls, 1);
  EXPECT_TRUE(watching->fresh);
  EXPECT_TRUE(watching->bounded);
  EXPECT_EQ(checkpoints_->value, "20261214T102500Z");
}

TEST_F(ShipperTest, RunShipsAtEachTick) {
  // A 5 ms interval makes ticks come quickly. After the first one moves the checkpoint to 10:25,
  // later ticks find nothing, so exactly one upload is expected.
  auto shipper = New(dir_, std::chrono::milliseconds(5), uploader_, checkpoints_, IsTerminal);
  checkpoints_->value = "20261214T102000Z";
  Slot("app", "20261214T102500Z");
  auto [ctx, cancel] = base::WithCancel(Bg());
  std::thread worker([&, c = ctx] { shipper->Run(c); });
  // Wait for the first tick's upload, however long it takes.
  while (checkpoints_->HistorySize() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel();
  worker.join();
  EXPECT_EQ(hub_.Uploads().size(), 1u);
}

TEST(New, ReplacesANonPositiveInterval) {
  // Null dependencies are enough here: New only stores them, and nothing runs.
  auto s = New("/nonexistent", std::chrono::seconds(0), nullptr, nullptr, nullptr);
  EXPECT_EQ(s->interval(), kDefaultShipInterval);
  s = New("/nonexistent", std::chrono::seconds(-5), nullptr, nullptr, nullptr);
  EXPECT_EQ(s->interval(), kDefaultShipInterval);
}

}  // namespace
}  // namespace orvik::logshipper
