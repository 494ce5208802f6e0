#include "src/logshipper/http_uploader.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>

namespace orvik::logshipper {

namespace {

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t len = size * n;
  if (body->size() < 512) body->append(data, std::min(len, 512 - body->size()));
  return len;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero answer aborts the transfer.
  return static_cast<const base::Context*>(user)->Done() ? 1 : 0;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

base::Status HTTPUploader::UploadLogs(const base::Context& ctx, const std::vector<UploadFile>& files) {
  static CurlGlobal global;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Wrap(base::New("cannot create a transfer"), "creating upload request");
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(curl.get()), curl_mime_free);
  if (!mime) return base::Wrap(base::New("cannot create a form"), "creating upload request");
  for (const auto& f : files) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (!part || curl_mime_name(part, "file") != CURLE_OK || curl_mime_filename(part, f.Filename.c_str()) != CURLE_OK ||
        curl_mime_type(part, "application/octet-stream") != CURLE_OK) {
      return base::Wrapf(base::New("cannot add form part"), "creating form file {}", f.Filename);
    }
    if (curl_mime_data(part, f.Body.data(), f.Body.size()) != CURLE_OK) {
      return base::Wrapf(base::New("cannot set form data"), "writing form file {}", f.Filename);
    }
  }
  std::string auth = "Authorization: Bearer " + cfg_.token;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, auth.c_str()),
                                                                       curl_slist_free_all);
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, cfg_.url.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, cfg_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now()).count();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (auto err = ctx.Err()) return base::Wrap(*err, "upload request failed");
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return base::Wrap(base::New(text), "upload request failed");
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    return base::WithPayload(UploadStatusError{static_cast<int>(status), body},
                             fmt::format("log upload failed with status {}: {}", status, body));
  }
  return base::Ok();
}

}  // namespace orvik::logshipper
