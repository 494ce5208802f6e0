/*
 * Serves canned npm registry, npm downloads and official server registry answers from a loopback
 * HTTP server, and Endpoints() points every endpoint at it. Each GET is recorded with its full
 * target and headers, then Route picks a reply from the tables the setters fill under mu_. An
 * optional delay holds the answer back. The destructor raises stopping_ and wakes delayed handlers
 * before stopping the server, so shutdown does not wait out long delays. Static helpers build the
 * JSON bodies that tests feed to the setters.
 */
#include "src/testing/fake_registry.h"

#include <httplib.h>

#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace orvik::testing_util {
FakeRegistry::FakeRegistry() : srv_(std::make_unique<httplib::Server>()) {
  // One request per connection: a pooled client connection must not hold
  // the server open at shutdown.
  srv_->set_keep_alive_max_count(1);
  srv_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      // The target keeps its query string, so RequestsTo and LastHeaders match prefixes against
      // it.
      requests_.push_back(req.target);
      std::map<std::string, std::string> h;
      // Header names are copied as received, without case folding.
      for (const auto& [k, v] : req.headers) h[k] = v;
      headers_.emplace_back(req.target, std::move(h));
    }
    Reply reply = Route(req.target);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu_);
      // The wait ends when the delay runs out or as soon as the destructor sets stopping_,
      // whichever comes first; the reply is sent either way.
      stop_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
  port_ = srv_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeRegistry::~FakeRegistry() {
  {
    std::lock_guard lock(mu_);
    // Setting stopping_ under mu_ means a waiter cannot miss it between checking the predicate and
    // starting to wait.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // The notify above has already woken any handlers still sleeping, so stop() and the join are not
  // held up by delays.
  srv_->stop();
  thread_.join();
}

registry::RegistryEndpoints FakeRegistry::Endpoints() const {
  registry::RegistryEndpoints e;
  e.NPMRegistry = Base();
  e.NPMDownloads = Base();
  e.OfficialAPI = Base() + "/v0";
  e.NPMWebsite = Base() + "/web";
  e.OfficialWebsite = Base() + "/official-web";
  e.NPMSearchPage = Base() + "/web/search?q=mcp-server";
  return e;
}

FakeRegistry::Reply FakeRegistry::Route(const std::string& target) {
  // The query string is cut off before routing, so configured replies apply whatever the query.
  std::string path = target.substr(0, target.find('?'));
  std::lock_guard lock(mu_);
  // Without SetNPMSearch, the search answers an empty list; the official listing below works the
  // same way without SetOfficial.
  if (path == "/-/v1/search") return npm_search_.value_or(Reply{200, R"({"objects":[],"total":0})"});
  if (path == "/v0/servers") return official_.value_or(Reply{200, R"({"servers":[],"metadata":{"count":0}})"});
  const std::string downloads = "/downloads/point/last-week/";
  if (path.rfind(downloads, 0) == 0) {
    // The name after the prefix is percent-decoded, so "/downloads/point/last-week/%40scope%2Fpkg"
    // finds the entry set for "@scope/pkg".
    auto it = downloads_.find(base::PercentDecode(path.substr(downloads.size())));
    return it != downloads_.end() ? it->second : Reply{404, R"({"error":"package not found"})"};
  }
  // Only a single path segment counts as a package name. An encoded slash keeps a scoped name in
  // one segment, and "/" alone is excluded.
  if (path.size() > 1 && path.find('/', 1) == std::string::npos) {
    auto it = packages_.find(base::PercentDecode(path.substr(1)));
    if (it != packages_.end()) return it->second;
  }
  return Reply{404, R"({"error":"Not found"})"};
}

void FakeRegistry::SetNPMSearch(Reply reply) {
  std::lock_guard lock(mu_);
  npm_search_ = std::move(reply);
}

void FakeRegistry::SetNPMPackage(const std::string& name, Reply reply) {
  std::lock_guard lock(mu_);
  packages_[name] = std::move(reply);
}

void FakeRegistry::SetDownloads(const std::string& name, int64_t count) {
  // The name is JSON-escaped: a count of 42 for pkg gives {"downloads":42,"package":"pkg"}.
  SetDownloadsReply(name, Reply{200, "{\"downloads\":" + std::to_string(count) + ",\"package\":" +
                                         json::Write(json::Value(name)) + "}"});
}

void FakeRegistry::SetDownloadsReply(const std::string& name, Reply reply) {
  std::lock_guard lock(mu_);
  downloads_[name] = std::move(reply);
}

void FakeRegistry::SetOfficial(Reply reply) {
  std::lock_guard lock(mu_);
  official_ = std::move(reply);
}

std::vector<std::string> FakeRegistry::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Matches the prefix against full targets, query included, and keeps arrival order.
std::vector<std::string> FakeRegistry::RequestsTo(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& r : Requests()) {
    if (r.rfind(prefix, 0) == 0) out.push_back(r);
  }
  return out;
}

std::map<std::string, std::string> FakeRegistry::LastHeaders(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  for (auto it = headers_.rbegin(); it != headers_.rend(); ++it) {
    // Scans from the newest entry, so the headers of the last matching request are returned; no
    // match gives an empty map.
    if (it->first.rfind(prefix, 0) == 0) return it->second;
  }
  return {};
}

std::string FakeRegistry::NPMObject(const std::string& name, const std::string& description, double popularity,
                                    const std::string& extra_package_members) {
  std::string pkg = "{\"name\":" + json::Write(json::Value(name)) +
                    ",\"version\":\"1.0.0\",\"description\":" + json::Write(json::Value(description));
  // extra_package_members is spliced in raw, so it must be valid JSON object members such as
  // "keywords":[].
  if (!extra_package_members.empty()) pkg += "," + extra_package_members;
  pkg += "}";
  return "{\"package\":" + pkg + ",\"score\":{\"final\":0.5,\"detail\":{\"quality\":0.5,\"popularity\":" +
         json::Write(json::Value(popularity)) + ",\"maintenance\":0.5}},\"searchScore\":1.5}";
}

std::string FakeRegistry::NPMSearchBody(const std::vector<std::string>& objects) {
  std::string out = "{\"objects\":[";
  // A comma goes before every object except the first, and total equals the number of objects.
  for (size_t i = 0; i < objects.size(); ++i) out += (i ? "," : "") + objects[i];
  return out + "],\"total\":" + std::to_string(objects.size()) + "}";
}

std::string FakeRegistry::OfficialServer(const std::string& server_members, bool official, bool is_latest) {
  std::string out = "{\"server\":{" + server_members + "}";
  if (official) {
    // The _meta block is added only for official servers, with is_latest setting isLatest;
    // server_members goes in raw inside "server".
    out += ",\"_meta\":{\"io.modelcontextprotocol.registry/official\":{\"status\":\"active\",\"isLatest\":" +
           std::string(is_latest ? "true" : "false") + ",\"publishedAt\":\"2025-09-01T00:00:00Z\"}}";
  }
  return out + "}";
}

std::string FakeRegistry::OfficialBody(const std::vector<std::string>& servers) {
  std::string out = "{\"servers\":[";
  for (size_t i = 0; i < servers.size(); ++i) out += (i ? "," : "") + servers[i];
  return out + "],\"metadata\":{\"count\":" + std::to_string(servers.size()) + "}}";
}

}  // namespace orvik::testing_util
