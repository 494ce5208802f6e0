// Test helpers for the self-updater: a signing key made per test, small
// release archives, and a release server on 127.0.0.1.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/crypto.h"

namespace orvik::update {

// SigningKey is an Ed25519 key made for one test; nothing outside the test
// ever trusts it.
class SigningKey {
 public:
  // Each instance generates a fresh Ed25519 key. The key-generation context is freed at once, and
  // key_ is owned and freed by the destructor.
  SigningKey() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key_);
    EVP_PKEY_CTX_free(kctx);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  std::string Public() const {
    // 32 bytes is the raw Ed25519 public key length.
    std::string out(32, '\0');
    size_t len = out.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
  }
  std::string Sign(const std::string& msg) const {
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so the digest argument is null and the whole message is
    // signed in one EVP_DigestSign call, producing 64 bytes.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// Output runs a command line and returns what it printed on stdout.
inline std::string Output(const std::string& command) {
  std::string out;
  // Returns an empty string if popen fails. The command's exit status is discarded, and only
  // stdout is read, until EOF.
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Entry {
  std::string name;
  std::string content;
  bool dir = false;
};

// TarGz builds a gzip-compressed tar archive in memory.
inline std::string TarGz(const std::vector<Entry>& entries) {
  // The archive is written into a fixed buffer sized at 1 MiB plus each entry's content and 1024
  // bytes of header slack. For example, two 10-byte files give 1048576 + 2068 bytes. used receives
  // the bytes actually written.
  size_t cap = 1 << 20;
  for (const auto& e : entries) cap += e.content.size() + 1024;
  std::vector<char> buf(cap);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.dir ? AE_IFDIR : AE_IFREG);
    // Every entry, file or directory, gets mode 0755.
    archive_entry_set_perm(ae, 0755);
    archive_entry_set_size(ae, e.dir ? 0 : static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, ae);
    if (!e.dir) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// FakeReleaseServer serves fixed files on 127.0.0.1 and counts requests.
class FakeReleaseServer {
 public:
  FakeReleaseServer() {
    // Redirects are checked before files, so a path holding both answers 302. Every request is
    // counted in hits_, including redirects and 404s.
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ++hits_[req.path];
      if (auto r = redirects_.find(req.path); r != redirects_.end()) {
        res.status = 302;
        res.set_header("Location", r->second);
        return;
      }
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // One request per connection.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // The constructor spins until the listener runs, so URL() can be used as soon as construction
    // returns.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~FakeReleaseServer() {
    srv_.stop();
    thread_.join();
  }
  // Plain http to loopback is the one non-https form allowedReleaseURL permits.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Put(const std::string& path, std::string content) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = std::move(content);
  }
  // Redirect answers path with a 302 to location.
  void Redirect(const std::string& path, std::string location) {
    std::lock_guard<std::mutex> lock(mu_);
    redirects_[path] = std::move(location);
  }
  void ClearRedirects() {
    std::lock_guard<std::mutex> lock(mu_);
    redirects_.clear();
  }
  void Remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    files_.erase(path);
  }
  // operator[] inserts a zero count for a path never requested.
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_[path];
  }
  // Release publishes a version: archive, checksum list and its signature.
  void Release(const SigningKey& key, const std::string& version, const std::string& archive,
               std::string extra_lines = "") {
    std::string name = "orvik_" + version + "_linux_amd64.tar.gz";
    // Each checksum line is "<sha256 hex>  <name>" with two spaces. extra_lines go before it, so
    // the signature over the exact list bytes covers them too.
    std::string list = extra_lines + base::SHA256Hex(archive) + "  " + name + "\n";
    Put("/v" + version + "/" + name, archive);
    Put("/v" + version + "/checksums.txt", list);
    Put("/v" + version + "/checksums.txt.sig", key.Sign(list));
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, int> hits_;
};

}  // namespace orvik::update
