// A stand-in for the user's browser in sign-in tests: it replaces the
// browser opener, follows the authorization URL to the fake authorization
// server and delivers its redirect to the loopback callback, or hits the
// callback with whatever the test wants.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "lib/http/url.h"
#include "src/auth/upstreamoauth/signin.h"

namespace orvik::upstreamoauth::oauthtest {

struct Page {
  int status = 0;
  std::string body;
};

// Get fetches an http URL on 127.0.0.1 without following redirects.
inline Page Get(const std::string& url, std::string* location = nullptr) {
  auto u = http::ParseURL(url);
  if (!u) return {};
  httplib::Client c(u->Hostname(), std::stoi(u->Port()));
  c.set_follow_location(false);
  auto res = c.Get(u->RequestURI().c_str());
  if (!res) return {};
  if (location) *location = res->get_header_value("Location");
  return {res->status, res->body};
}

class TestBrowser {
 public:
  // behave decides what happens to each opened URL; the default follows
  // the authorization and delivers the callback.
  std::function<void(TestBrowser&, const std::string& url)> behave = [](TestBrowser& b, const std::string& url) {
    b.Follow(url);
  };

  TestBrowser() {
    saved_ = openBrowser;
    openBrowser = [this](const std::string& url) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        opened_.push_back(url);
      }
      behave(*this, url);
      return base::Status(base::Ok());
    };
  }
  ~TestBrowser() { openBrowser = saved_; }

  // Follow asks the authorization server, then delivers its redirect.
  Page Follow(const std::string& url) {
    std::string location;
    Page p = Get(url, &location);
    if (p.status != 302) return p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      redirects_.push_back(location);
    }
    Page cb = Get(location);
    std::lock_guard<std::mutex> lock(mu_);
    callback_pages_.push_back(cb);
    return cb;
  }
  // Authorize asks the authorization server and returns the callback URL it
  // redirects to, without delivering it.
  std::string Authorize(const std::string& url) {
    std::string location;
    Get(url, &location);
    return location;
  }

  std::vector<std::string> opened() {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
  }
  std::vector<Page> callback_pages() {
    std::lock_guard<std::mutex> lock(mu_);
    return callback_pages_;
  }

 private:
  std::function<base::Status(const std::string&)> saved_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::string> redirects_;
  std::vector<Page> callback_pages_;
};

// QueryParam reads one parameter of a URL's query.
inline std::string QueryParam(const std::string& url, const std::string& key) {
  auto u = http::ParseURL(url);
  if (!u) return "";
  auto form = ParseForm(u->raw_query);
  if (!form) return "";
  auto it = form->find(key);
  return it == form->end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace orvik::upstreamoauth::oauthtest
