// A dashboard server on a real SQLite file and a real loopback port.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/crypto.h"
#include "lib/json/json.h"
#include "src/dashboard/dashboard.h"
#include "src/storage/sqlite/store.h"
#include "src/testing/temp_dir.h"

namespace orvik::dashboard::testing {

class Running {
 public:
  explicit Running(Config cfg = {}, bool with_store = true) {
    if (with_store) {
      auto s = storage::sqlite::New({.Path = dir_.Join("orvik.db")});
      EXPECT_TRUE(s) << s.error().message();
      store_ = std::move(*s);
      EXPECT_TRUE(store_->Migrate(base::Context::Background()));
    }
    if (cfg.Address.empty()) cfg.Address = "127.0.0.1:0";
    if (cfg.APIBasePath.empty()) cfg.APIBasePath = "/api";
    if (with_store && !cfg.GuardrailConfigStore) cfg.GuardrailConfigStore = store_.get();
    auto srv = Server::New(store_.get(), cfg);
    EXPECT_TRUE(srv) << srv.error().message();
    srv_ = std::move(*srv);
    // The access log callback can run on the server's threads while a test reads Lines(), so both
    // sides take mu_.
    srv_->SetAccessLog([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
    // The constructor blocks on this future until the listen callback reports the bound port, so
    // port_ is real before any Client() call.
    std::promise<int> port;
    auto port_f = port.get_future();
    srv_->SetOnListen([&port](int p) { port.set_value(p); });
    // Start runs on its own thread until Stop. Its final Status stays in done_, and tests can
    // inspect it through done().
    done_ = std::async(std::launch::async, [this] { return srv_->Start(); });
    port_ = port_f.get();
  }
  // The order matters: stop the server, wait for Start to return, then close the store, so no
  // request still in flight touches a closed store.
  ~Running() {
    (void)srv_->Stop(base::Context::Background());
    if (done_.valid()) done_.wait();
    if (store_) (void)store_->Close();
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    return c;
  }
  // Get fetches path and parses the JSON body (null when it is not JSON).
  json::Value GetJSON(const std::string& path, int* status = nullptr) {
    auto c = Client();
    auto res = c.Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return json::Value();
    if (status) *status = res->status;
    auto v = json::Parse(res->body);
    return v ? *v : json::Value();
  }
  // Returns a copy taken under the lock, so callers never see the vector while it grows.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  storage::sqlite::Store* store() { return store_.get(); }
  Server& server() { return *srv_; }
  int port() const { return port_; }
  std::future<base::Status>& done() { return done_; }

 private:
  testing_util::TempDir dir_;
  std::unique_ptr<storage::sqlite::Store> store_;
  std::unique_ptr<Server> srv_;
  std::future<base::Status> done_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace orvik::dashboard::testing
