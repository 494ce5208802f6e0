// HTTPUploader: an Uploader that posts the files as one multipart form
// (one part named "file" per file, in order, each with its file name) with
// a bearer token, through lib/http. A small stand-in until the Hub client
// offers its own log upload.
#pragma once

#include <memory>
#include <string>

#include "lib/http/client.h"
#include "src/logshipper/shipper.h"

namespace orvik::logshipper {

// UploadStatusError is the payload of an answer with a status of 400 or
// more.
struct UploadStatusError {
  int status;
  std::string body;  // at most the first 512 bytes
};

struct HTTPUploaderConfig {
  std::string url;    // the whole upload URL
  std::string token;  // sent as "Authorization: Bearer <token>"
  std::string user_agent = "orvik-gateway/1.0";
  std::shared_ptr<http::Transport> transport;  // null: the process's default
};

// HTTPUploader honours the context's cancellation and deadline. Failures:
// "upload request failed: <transport error>", or, for a status of 400 or
// more, "log upload failed with status N: <body>" carrying an
// UploadStatusError.
class HTTPUploader : public Uploader {
 public:
  explicit HTTPUploader(HTTPUploaderConfig cfg);
  base::Status UploadLogs(const base::Context& ctx, const std::vector<UploadFile>& files) override;

 private:
  HTTPUploaderConfig cfg_;
  http::Client client_;
};

// MultipartBody writes the form: one "file" part per file. The boundary
// must not occur in any body (a random one practically never does).
std::string MultipartBody(const std::vector<UploadFile>& files, const std::string& boundary);

}  // namespace orvik::logshipper
