// Delivery of export files over HTTP: a whole result, a posted selection of
// ids, or a keyset-paged stream that holds at most four pages in memory (the
// one being written, and up to three read meanwhile).
//
// All three set the download headers (`SetHeaders`) and leave the request
// values "export_format" (string) and "export_row_count" (int64_t) behind;
// a stream's count and "export_incomplete" are known only once the body is
// sent, after the route's middleware has returned: a stream leaves a
// `StreamProgress` under kStreamProgressKey that its body keeps current.
//
// A stream that fails after its 200 went out is aborted: the connection
// ends without the final chunk, so a client never takes a cut-off file for
// a complete one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/http/server.h"
#include "lib/json/value.h"
#include "lib/log/log.h"
#include "src/export/export.h"

namespace orvik::exporthttp {

// Cursor is the keyset position of the last row written; the zero cursor
// (zero time, empty id) is the start.
struct Cursor {
  base::Time Timestamp = base::kZeroTime;
  std::string ID;
};

// StreamProgress is a streamed body's row count so far and whether it
// stopped before its end; the stream updates it as it writes.
struct StreamProgress {
  std::atomic<int64_t> rows{0};
  std::atomic<bool> incomplete{false};
};
inline constexpr const char* kStreamProgressKey = "export_stream_progress";

inline constexpr size_t kMaxSelectionIDs = 5000;
inline constexpr int64_t kPageSize = 1000;

// Format is a format word and its content type.
struct Format {
  std::string word;
  std::string content_type;
};
// ParseFormat maps "" and "csv" to CSV, "json" to JSON (exact words); any
// other text is nullopt.
std::optional<Format> ParseFormat(std::string_view word);
inline constexpr const char* kInvalidFormatMessage = "invalid 'format': must be csv or json";

// WriteErrorObject answers {"error": message} with status.
void WriteErrorObject(http::ResponseWriter& w, int status, const std::string& message);

// SetHeaders sets Content-Type, the attachment file name (prefix, format
// word, the current UTC time) and X-Content-Type-Options.
void SetHeaders(http::ResponseWriter& w, const std::string& prefix, const std::string& format,
                const std::string& content_type);

// DedupeIDs trims Unicode white space from each id, drops empty ones and
// later repeats, keeping first-seen order.
std::vector<std::string> DedupeIDs(const std::vector<std::string>& ids);

// SelectionBody is a posted selection.
struct SelectionBody {
  std::vector<std::string> ids;
  std::string format;
};
// ParseJSONBody reads a posted JSON object. Only JSON is taken: a body
// sent with another content type (a cross-site form post) is refused like
// a malformed one. An empty body is an empty object.
base::Result<json::Value> ParseJSONBody(const http::ServerRequest& req);

// ParseSelectionBody reads a JSON selection body. Only JSON is taken: a
// body sent with another content type (a cross-site form post) is refused
// like a malformed one. An empty body is an empty selection.
base::Result<SelectionBody> ParseSelectionBody(const http::ServerRequest& req);

// Write sends a whole result.
template <class Row>
base::Status Write(http::ServerRequest& req, http::ResponseWriter& w, const export_::Schema<Row>& schema,
                   const std::vector<Row>& rows, const std::string& prefix, const std::string& format,
                   const std::string& content_type, const std::string& log_prefix) {
  std::string body;
  if (format == "json") {
    auto j = export_::ToJSON(schema, rows);
    if (!j) {
      log::Error(log_prefix + " export: json encode failed", {{"error", j.error()}});
      WriteErrorObject(w, 500, "failed to encode export");
      return base::Ok();
    }
    body = std::move(*j);
  } else {
    body = export_::ToCSV(schema, rows);
  }
  SetHeaders(w, prefix, format, content_type);
  req.values["export_row_count"] = static_cast<int64_t>(rows.size());
  req.values["export_format"] = format;
  w.WriteHeader(200);
  w.Write(body);
  return base::Ok();
}

// Selection answers a POST of {"ids": [...], "format": "..."} with the rows
// that fetch finds for the ids.
template <class Row>
base::Status Selection(
    http::ServerRequest& req, http::ResponseWriter& w, const export_::Schema<Row>& schema, const std::string& prefix,
    const std::function<base::Result<std::vector<Row>>(const base::Context&, const std::vector<std::string>&)>& fetch,
    const std::string& log_prefix, const std::string& failure_message) {
  auto body = ParseSelectionBody(req);
  if (!body) {
    WriteErrorObject(w, 400, "invalid request body");
    return base::Ok();
  }
  auto format = ParseFormat(body->format);
  if (!format) {
    WriteErrorObject(w, 400, kInvalidFormatMessage);
    return base::Ok();
  }
  auto ids = DedupeIDs(body->ids);
  if (ids.empty()) {
    WriteErrorObject(w, 400, "no ids provided");
    return base::Ok();
  }
  if (ids.size() > kMaxSelectionIDs) {
    WriteErrorObject(w, 400, "too many ids: max " + std::to_string(kMaxSelectionIDs));
    return base::Ok();
  }
  auto rows = fetch(req.ctx, ids);
  if (!rows) {
    log::Error(log_prefix + " export: selection query failed", {{"error", rows.error()}});
    WriteErrorObject(w, 500, failure_message);
    return base::Ok();
  }
  return Write(req, w, schema, *rows, prefix, format->word, format->content_type, log_prefix);
}

namespace internal {
// SinkDestination buffers rendered rows and hands them to the stream in
// large writes; Flush sends what is buffered.
class SinkDestination final : public export_::Destination {
 public:
  explicit SinkDestination(http::StreamSink& sink) : sink_(sink) {}
  base::Status Write(std::string_view bytes) override;
  base::Status Flush();

 private:
  http::StreamSink& sink_;
  std::string buf_;
};

// ReadAhead reads a stream's pages on a thread of its own, ahead of the
// writer: up to kDepth read pages wait while the writer writes another.
// Each page is read into a page the writer has finished with, so rows'
// memory is used again, by the thread that made it. An exception of fetch
// is thrown again by Next.
template <class Row, class C>
class ReadAhead {
 public:
  using Fetch = std::function<base::Status(const base::Context&, const C&, int64_t, std::vector<Row>&)>;
  using CursorOf = std::function<C(const Row&)>;
  static constexpr size_t kDepth = 2;

  // Reading starts at once, after the cursor `after`.
  ReadAhead(const Fetch& fetch, const CursorOf& cursor_of, base::Context ctx, C after, int64_t page_size)
      : fetch_(fetch), cursor_of_(cursor_of), ctx_(std::move(ctx)), page_size_(page_size) {
    thread_ = std::thread([this, after = std::move(after)]() mutable { Loop(std::move(after)); });
  }
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Next hands page back and puts the next page in it; an empty page is
  // the end. A failed read is returned once the pages before it are taken.
  base::Status Next(std::vector<Row>& page) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty() || done_; });
    spare_.push_back(std::move(page));
    page.clear();
    if (ready_.empty()) {
      if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
      return status_;
    }
    page = std::move(ready_.front());
    ready_.erase(ready_.begin());
    cv_.notify_all();
    return base::Ok();
  }

 private:
  void Loop(C cursor) {
    while (true) {
      std::vector<Row> page;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || ready_.size() < kDepth; });
        if (stop_) return;
        if (!spare_.empty()) {
          page = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      base::Status st = base::Ok();
      std::exception_ptr failure;
      try {
        st = fetch_(ctx_, cursor, page_size_, page);
      } catch (...) {
        failure = std::current_exception();
      }
      const bool last = failure || !st || static_cast<int64_t>(page.size()) < page_size_;
      if (!last) cursor = cursor_of_(page.back());
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (failure) {
          failure_ = failure;
        } else if (!st) {
          status_ = st;
        } else if (!page.empty()) {
          ready_.push_back(std::move(page));
        }
        done_ = last;
      }
      cv_.notify_all();
      if (last) return;
    }
  }

  Fetch fetch_;
  CursorOf cursor_of_;
  base::Context ctx_;
  int64_t page_size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<Row>> ready_;  // read, oldest first
  std::vector<std::vector<Row>> spare_;  // written, for reuse
  bool done_ = false;                    // the last page was read (or failed)
  bool stop_ = false;
  base::Status status_ = base::Ok();
  std::exception_ptr failure_;
  std::thread thread_;
};
}  // namespace internal

// StreamKeysetFunc streams every row fetch yields, page by page. fetch gets
// the cursor of the previous page's last row (the zero cursor first) and
// leaves at most limit rows after it in page. page comes holding a page
// already written, whose rows fetch may overwrite to reuse their memory.
template <class Row, class C>
base::Status StreamKeysetFunc(
    http::ServerRequest& req, http::ResponseWriter& w, const export_::Schema<Row>& schema, int64_t page_size,
    const std::string& prefix, const std::string& format, const std::string& content_type,
    const std::string& log_prefix, const std::string& failure_message,
    std::function<base::Status(const base::Context&, const C&, int64_t, std::vector<Row>&)> fetch,
    std::function<C(const Row&)> cursor_of) {
  std::vector<Row> first;
  if (auto st = fetch(req.ctx, C{}, page_size, first); !st) {
    log::Error(log_prefix + " export: initial query failed", {{"error", st.error()}});
    WriteErrorObject(w, 500, failure_message);
    return base::Ok();
  }
  SetHeaders(w, prefix, format, content_type);
  req.values["export_format"] = format;
  auto progress = std::make_shared<StreamProgress>();
  req.values[kStreamProgressKey] = progress;
  w.WriteHeader(200);
  // The stream runs after the handler returns: it owns everything it uses.
  auto page0 = std::make_shared<std::vector<Row>>(std::move(first));
  w.Stream([schema, page0, page_size, format, log_prefix, fetch = std::move(fetch), cursor_of = std::move(cursor_of),
            ctx = req.ctx, progress](http::StreamSink& sink) {
    // Every way out but the last line counts as stopping early.
    progress->incomplete = true;
    // The stream runs outside the route's recovery middleware; a failure
    // in it must still cut the download rather than end it cleanly.
    try {
      internal::SinkDestination dest(sink);
      auto fail = [&](const char* what, const base::Error& err) {
        log::Error(log_prefix + what, {{"error", err}});
        sink.Abort();
      };
      // Rows count once their bytes went out.
      int64_t written = 0;
      auto writer = export_::WriterFor(dest, schema, format);
      if (!writer) return fail(" export: writer init failed", writer.error());
      std::vector<Row> page = std::move(*page0);
      // Later pages are read while this one is rendered and sent: the
      // store and the socket then work side by side. A full page is the
      // only one that has a successor to read.
      std::optional<internal::ReadAhead<Row, C>> ahead;
      while (true) {
        const bool full = static_cast<int64_t>(page.size()) >= page_size;
        if (full && !ahead) ahead.emplace(fetch, cursor_of, ctx, cursor_of(page.back()), page_size);
        for (const auto& row : page) {
          if (auto st = (*writer)->Write(row); !st) return fail(" export: write failed", st.error());
        }
        if (auto st = dest.Flush(); !st) return fail(" export: write failed", st.error());
        written += static_cast<int64_t>(page.size());
        progress->rows = written;
        if (!full) break;
        if (ctx.Done() || !sink.WaitFor(std::chrono::nanoseconds(0))) {
          sink.Abort();  // the client went away
          return;
        }
        if (auto st = ahead->Next(page); !st) return fail(" export: page query failed", st.error());
        if (page.empty()) break;
      }
      if (auto st = (*writer)->Close(); !st) return fail(" export: close failed", st.error());
      if (auto st = dest.Flush(); !st) return fail(" export: close failed", st.error());
      progress->incomplete = false;
    } catch (const std::exception& e) {
      log::Error(log_prefix + " export: write failed", {{"error", std::string(e.what())}});
      sink.Abort();
    }
  });
  return base::Ok();
}

// StreamKeyset is StreamKeysetFunc with the cursor fixed to `Cursor`.
template <class Row>
base::Status StreamKeyset(
    http::ServerRequest& req, http::ResponseWriter& w, const export_::Schema<Row>& schema, int64_t page_size,
    const std::string& prefix, const std::string& format, const std::string& content_type,
    const std::string& log_prefix, const std::string& failure_message,
    std::function<base::Status(const base::Context&, const Cursor&, int64_t, std::vector<Row>&)> fetch,
    std::function<Cursor(const Row&)> cursor_of) {
  return StreamKeysetFunc<Row, Cursor>(req, w, schema, page_size, prefix, format, content_type, log_prefix,
                                       failure_message, std::move(fetch), std::move(cursor_of));
}

}  // namespace orvik::exporthttp
