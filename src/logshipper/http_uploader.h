// HTTPUploader: an Uploader that posts the files as one multipart form
// (one part named "file" per file, in order) with a bearer token. A small
// libcurl helper until the Hub client offers its own log upload.
#pragma once

#include <string>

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
};

// HTTPUploader honours the context: cancellation or the deadline ends the
// request with "upload request failed: context canceled" (or "... deadline
// exceeded"), which wraps the context's error.
class HTTPUploader : public Uploader {
 public:
  explicit HTTPUploader(HTTPUploaderConfig cfg) : cfg_(std::move(cfg)) {}
  base::Status UploadLogs(const base::Context& ctx, const std::vector<UploadFile>& files) override;

 private:
  HTTPUploaderConfig cfg_;
};

}  // namespace orvik::logshipper
