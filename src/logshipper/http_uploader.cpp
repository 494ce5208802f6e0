/*
 * Uploads log files to a configured URL as one multipart/form-data POST, with each file sent as a
 * part named "file" carrying its file name. A fresh random boundary is made for each request. A
 * status of 400 or above becomes an error carrying the status and the text returned by
 * ReadBody(512).
 */
#include "src/logshipper/http_uploader.h"

#include "lib/base/crypto.h"

namespace orvik::logshipper {

namespace {

// Quotes and backslashes in a file name would end the header parameter.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string MultipartBody(const std::vector<UploadFile>& files, const std::string& boundary) {
  // The reservation is only an estimate of part headers plus bodies, made to avoid repeated
  // growth; it need not be exact.
  size_t size = 64;
  for (const auto& f : files) size += f.Body.size() + f.Filename.size() + 160;
  std::string out;
  out.reserve(size);
  for (const auto& f : files) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"file\"; filename=\"" + EscapeQuotes(f.Filename) + "\"\r\n";
    out += "Content-Type: application/octet-stream\r\n\r\n";
    out += f.Body;
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

HTTPUploader::HTTPUploader(HTTPUploaderConfig cfg)
    : cfg_(std::move(cfg)), client_(cfg_.transport ? cfg_.transport : http::DefaultTransport()) {}

base::Status HTTPUploader::UploadLogs(const base::Context& ctx, const std::vector<UploadFile>& files) {
  // 30 random bytes become a 60-character hex boundary, new for every upload.
  const std::string boundary = base::HexEncode(base::RandomBytes(30));
  http::Request req{.method = "POST", .url = cfg_.url, .header = {}, .body = MultipartBody(files, boundary)};
  req.header.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.header.Set("Authorization", "Bearer " + cfg_.token);
  req.header.Set("User-Agent", cfg_.user_agent);
  auto resp = client_.Do(ctx, std::move(req));
  if (!resp) return base::Wrap(resp.error(), "upload request failed");
  int status = (*resp)->status;
  // Any status below 400 counts as success.
  if (status < 400) return base::Ok();
  auto body = (*resp)->ReadBody(512);
  // If the body cannot be read, the text is left empty and the error still carries the status.
  std::string text = body ? *body : std::string();
  return base::WithPayload(UploadStatusError{status, text}, fmt::format("log upload failed with status {}: {}", status, text));
}

}  // namespace orvik::logshipper
