// A fake of the connector registries on 127.0.0.1 (a port the system
// picks): the npm search API, package documents and download counts, and
// the official MCP registry's server list, all on one server. Every answer
// can be replaced while it runs, including error statuses, slow answers and
// broken bodies; every request is recorded.
//
//   testing_util::FakeRegistry fake;
//   fake.SetNPMSearch({.body = FakeRegistry::NPMSearchBody({FakeRegistry::NPMObject("mcp-x", "X", 0.5)})});
//   fake.SetOfficial({.status = 503, .body = "maintenance"});
//   registry::ScopedEndpoints at(fake.Endpoints());
//   ... run the search ...
//   fake.Requests();   // "/-/v1/search?size=20&text=..." and so on, raw targets
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/registry/endpoints.h"

namespace httplib {
class Server;
}

namespace orvik::testing_util {

class FakeRegistry {
 public:
  // Reply is one answer. A delay holds the answer back (the fake's own
  // wait, cut short when the fake stops).
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  FakeRegistry();
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Endpoints points every registry and web address at this fake.
  registry::RegistryEndpoints Endpoints() const;

  // The npm search answer ("/-/v1/search"); unset answers an empty list.
  void SetNPMSearch(Reply reply);
  // A package document, by package name (requested escaped); unset: 404.
  void SetNPMPackage(const std::string& name, Reply reply);
  // The weekly download count of a package; unset: 404.
  void SetDownloads(const std::string& name, int64_t count);
  void SetDownloadsReply(const std::string& name, Reply reply);
  // The official registry's server list ("/v0/servers"); unset answers an
  // empty list.
  void SetOfficial(Reply reply);

  // Requests lists the raw request targets received, in order.
  std::vector<std::string> Requests() const;
  // Requests whose target begins with prefix.
  std::vector<std::string> RequestsTo(const std::string& prefix) const;
  // Headers of the last request whose target begins with prefix.
  std::map<std::string, std::string> LastHeaders(const std::string& prefix) const;

  // Document builders. NPMObject is one search object: a package with the
  // given name, description and popularity score, plus extra package
  // members as JSON text (for example R"("author":"Ann <a@x>")").
  static std::string NPMObject(const std::string& name, const std::string& description, double popularity,
                               const std::string& extra_package_members = "");
  static std::string NPMSearchBody(const std::vector<std::string>& objects);
  // OfficialServer is one server list item: the server object's members as
  // JSON text, with the official metadata when official (isLatest as given).
  static std::string OfficialServer(const std::string& server_members, bool official = true, bool is_latest = true);
  static std::string OfficialBody(const std::vector<std::string>& servers);

 private:
  Reply Route(const std::string& target);

  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::optional<Reply> npm_search_, official_;
  std::map<std::string, Reply> packages_, downloads_;
  std::vector<std::string> requests_;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> headers_;
};

}  // namespace orvik::testing_util
