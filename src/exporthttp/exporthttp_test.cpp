// Export delivery over a real loopback server; downloads by curl and
// httplib.
#include "src/exporthttp/exporthttp.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "src/testing/temp_dir.h"

namespace orvik::exporthttp {
namespace {

// Only the id is rendered or matched by Page; ts goes into the cursor built from a page's last
// row.
struct Row {
  std::string id;
  base::Time ts;
};

// A single column "ID" keyed "id", so a CSV holds one value per line and each JSON object one "id"
// member, which the tests count.
export_::Schema<Row> RowSchema() {
  return {{"ID", "id", [](const Row& r) { return export_::Value(r.id); }}};
}

// Table serves /stream over `rows` (newest first by position) and /select.
struct Table {
  std::vector<Row> rows;
  // Atomic because Page runs on the server's threads while the test reads the count after the
  // download.
  std::atomic<int> fetches{0};
  int fail_fetch = 0;  // the fetch number that fails, 0 for none; negative: it throws
  std::atomic<bool> done{false};
  std::vector<std::string> asked;  // ids the last selection fetched
  // on_fetch and on_render, when set, see each fetch (its number) and each
  // row rendered by the stream.
  std::function<void(int)> on_fetch;
  std::function<void(const Row&)> on_render;

  // The call is counted before anything else, so a failing or throwing fetch still counts, and
  // with fail_fetch 0 neither check matches since the count is at least 1. The page starts just
  // after the row whose id the cursor carries. For example, with 2500 rows, limit 1000 and cursor
  // r999, it returns r1000 to r1999. An id not in rows leaves start past the end and gives an
  // empty page.
  base::Result<std::vector<Row>> Page(const Cursor& c, int64_t limit) {
    ++fetches;
    if (on_fetch) on_fetch(fetches);
    if (fetches == fail_fetch) return base::New("database is locked");
    if (fetches == -fail_fetch) throw std::runtime_error("bad row");
    size_t start = 0;
    if (!c.ID.empty()) {
      while (start < rows.size() && rows[start].id != c.ID) ++start;
      ++start;
    }
    std::vector<Row> out;
    for (size_t i = start; i < rows.size() && static_cast<int64_t>(out.size()) < limit; ++i) out.push_back(rows[i]);
    return out;
  }
};

class Served {
 public:
  // Both routes are registered before the server is built. The server listens on port 0 so the
  // system picks a free port, which Port() later reports, and serves on an async thread.
  explicit Served(Table& t) : t_(t) {
    // An unknown format is answered here with a 400 before any fetch, and Ok is returned because
    // the response is already written. The tests expect "CSV" to fail and a missing format to give
    // CSV.
    r_.GET("/stream", [this](http::ServerRequest& req, http::ResponseWriter& w) -> base::Status {
      auto f = ParseFormat(req.Query().Get("format"));
      if (!f) {
        WriteErrorObject(w, 400, kInvalidFormatMessage);
        return base::Ok();
      }
      // Built per request so that rendering each row calls on_render on the writing thread; the
      // tests block there to hold a page in rendering.
      export_::Schema<Row> schema = {{"ID", "id", [this](const Row& r) {
                                        if (t_.on_render) t_.on_render(r);
                                        return export_::Value(r.id);
                                      }}};
      // The file name of the download starts with "traffic-" and a first-page failure answers with
      // "failed to query traces". The expected counts below imply pages of 1000 rows.
      return StreamKeyset<Row>(
          req, w, schema, kPageSize, "traffic", f->word, f->content_type, "traces", "failed to query traces",
          [this](const base::Context&, const Cursor& c, int64_t limit, std::vector<Row>& page) -> base::Status {
            // Both an error and a throw from Page end the stream; a throw leaves this callback as
            // an exception.
            auto rows = t_.Page(c, limit);
            if (!rows) return rows.error();
            page = std::move(*rows);
            return base::Ok();
          },
          [](const Row& r) { return Cursor{r.ts, r.id}; });
    });
    // The fetch records the ids it was asked for and fails on any non-zero fail_fetch, unlike
    // Page's numbered failure.
    r_.Add("POST", "/select", [this](http::ServerRequest& req, http::ResponseWriter& w) -> base::Status {
      return Selection<Row>(
          req, w, RowSchema(), "traffic",
          [this](const base::Context&, const std::vector<std::string>& ids) -> base::Result<std::vector<Row>> {
            t_.asked = ids;
            if (t_.fail_fetch) return base::New("database is locked");
            std::vector<Row> out;
            for (const auto& id : ids) out.push_back({id, base::Now()});
            return out;
          },
          "traces", "failed to query traces");
    });
    srv_ = std::make_unique<http::Server>(r_);
    EXPECT_TRUE(srv_->Listen("127.0.0.1", 0));
    done_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
  }
  // Serve runs until the server stops, so Shutdown has to come before waiting on its future or the
  // wait would not return.
  ~Served() {
    srv_->Shutdown();
    done_.wait();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(srv_->Port()) + path; }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", srv_->Port()); }

 private:
  Table& t_;
  http::Router r_;
  std::unique_ptr<http::Server> srv_;
  std::future<base::Status> done_;
};

// Curl downloads url into a file and returns curl's exit code and the body.
std::pair<int, std::string> Curl(const std::string& url) {
  testing_util::TempDir dir;
  std::string out = dir.Join("body");
  std::string cmd = "curl -s -o '" + out + "' '" + url + "'";
  // Exit code 18, expected below, is curl's report of a transfer that ended before the whole body
  // arrived.
  int st = std::system(cmd.c_str());
  // The file is read even when curl failed, so a truncated download still yields what arrived; the
  // exit code is -1 when curl did not exit normally.
  std::ifstream in(out, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ss.str()};
}

std::vector<Row> MakeRows(int n) {
  std::vector<Row> rows;
  // Ids run r0, r1, ... and timestamps fall by one per row, so position 0 is the newest, matching
  // the order Page serves.
  for (int i = 0; i < n; ++i) rows.push_back({"r" + std::to_string(i), base::FromUnix(1000000 - i)});
  return rows;
}

TEST(StreamKeyset, PagesAndEndings) {
  // A full page is always followed by one more fetch and a short or empty page ends the stream:
  // 2500 rows read 1000, 1000, 500 in 3 fetches, 1000 rows need 2 and none need 1. A failure on
  // fetch k after the first truncates the body after k-1 pages and curl exits 18. A negative
  // fail_fetch throws on that fetch and ends the same way.
  struct Case {
    int rows;
    std::string format;
    int fail_fetch;
    int want_fetches;
    int want_curl;
    size_t want_rows;
  } cases[] = {
      {0, "csv", 0, 1, 0, 0},       {0, "json", 0, 1, 0, 0},      {1000, "csv", 0, 2, 0, 1000},
      {2500, "json", 0, 3, 0, 2500}, {2500, "json", 2, 2, 18, 1000}, {2500, "csv", 3, 3, 18, 2000},
      {2500, "csv", -2, 2, 18, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " " + c.format + " fail " + std::to_string(c.fail_fetch));
    Table t;
    t.rows = MakeRows(c.rows);
    t.fail_fetch = c.fail_fetch;
    Served s(t);
    auto [code, body] = Curl(s.URL("/stream?format=" + c.format));
    EXPECT_EQ(code, c.want_curl);
    EXPECT_EQ(t.fetches.load(), c.want_fetches);
    if (c.format == "csv") {
      // The body starts with a fixed byte prefix and the header. Rows are joined by CRLF with none
      // after the last, so the CRLF count equals the row count, 0 for an empty export.
      ASSERT_EQ(body.rfind("\xEF\xBB\xBFID", 0), 0u);
      size_t lines = 0;
      for (size_t p = body.find("\r\n"); p != std::string::npos; p = body.find("\r\n", p + 2)) ++lines;
      EXPECT_EQ(lines, c.want_rows);
    } else {
      size_t objs = 0;
      // A complete array ends with ']', a truncated one does not, and an empty export is exactly
      // "[]".
      for (size_t p = body.find("\"id\""); p != std::string::npos; p = body.find("\"id\"", p + 1)) ++objs;
      EXPECT_EQ(objs, c.want_rows);
      bool closed = !body.empty() && body.back() == ']';
      EXPECT_EQ(closed, c.want_curl == 0);
      if (c.rows == 0) {
        EXPECT_EQ(body, "[]");
      }
    }
  }
}

TEST(StreamKeyset, ReadsTheNextPageWhileWritingOne) {
  // The last row of the first page is rendered only once the second page
  // is being read; a stream that read pages strictly one after the other
  // would wait here until the timeout.
  Table t;
  t.rows = MakeRows(2500);
  std::promise<void> second_read;
  std::atomic<bool> overlapped{false};
  t.on_fetch = [&](int n) {
    // The promise is set only on fetch 2, as setting it twice would throw.
    if (n == 2) second_read.set_value();
  };
  auto waited = second_read.get_future().share();
  t.on_render = [&, waited](const Row& r) {
    // r999 is the last row of the first page. Rendering it waits up to ten seconds for fetch 2 to
    // begin and records whether it did.
    if (r.id == "r999") overlapped = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  Served s(t);
  auto [code, body] = Curl(s.URL("/stream"));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(t.fetches.load(), 3);
  // The page boundary joins r999 and r1000 with a single CRLF, and the body ends without one.
  EXPECT_NE(body.find("\r\nr999\r\nr1000\r\n"), std::string::npos);
  EXPECT_EQ(body.substr(body.size() - 7), "\r\nr2499");
}

TEST(StreamKeyset, ReadsUpToTwoPagesAheadOfTheWriter) {
  // While the first page is held in rendering, two more are read; a third
  // waits until the writer takes a page: a slow client holds a bounded
  // number of pages, however long the download.
  Table t;
  t.rows = MakeRows(6500);
  std::mutex mu;
  std::condition_variable cv;
  int pages_rendered = 0;  // pages whose first row was rendered
  int most_ahead = 0;      // the largest fetch number less that count, when fetched
  t.on_fetch = [&](int n) {
    std::lock_guard<std::mutex> lock(mu);
    most_ahead = std::max(most_ahead, n - pages_rendered);
    cv.notify_all();
  };
  bool two_ahead = false;
  t.on_render = [&](const Row& r) {
    // Only the first row of each 1000-row page passes, so pages_rendered counts pages the writer
    // has taken.
    if (std::stoi(r.id.substr(1)) % 1000 != 0) return;
    std::unique_lock<std::mutex> lock(mu);
    // r0 is held, with the lock released while waiting, until fetch 3 has run: the stream must
    // read two pages ahead while the first is still rendering.
    if (r.id == "r0") two_ahead = cv.wait_for(lock, std::chrono::seconds(10), [&] { return t.fetches >= 3; });
    ++pages_rendered;
  };
  Served s(t);
  auto [code, body] = Curl(s.URL("/stream"));
  EXPECT_EQ(code, 0);
  // 6500 rows make six full pages and one of 500, hence 7 fetches.
  EXPECT_EQ(t.fetches.load(), 7);
  std::lock_guard<std::mutex> lock(mu);  // the stream's threads wrote these
  EXPECT_TRUE(two_ahead);
  // Taking page k lets page k+2 be read (fetch k+3; the first page is fetch 1).
  EXPECT_LE(most_ahead, 3);
  EXPECT_EQ(body.substr(body.size() - 7), "\r\nr6499");
}

TEST(StreamKeyset, HeadersAndFirstPageFailure) {
  Table t;
  t.rows = MakeRows(3);
  Served s(t);
  auto cl = s.Client();
  auto res = cl.Get("/stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  std::string disp = res->get_header_value("Content-Disposition");
  EXPECT_EQ(disp.rfind("attachment; filename=\"traffic-", 0), 0u) << disp;
  EXPECT_EQ(disp.substr(disp.size() - 5), ".csv\"");
  // Three rows fit one page, so one fetch serves them and the body has no trailing CRLF.
  EXPECT_EQ(res->body, "\xEF\xBB\xBFID\r\nr0\r\nr1\r\nr2");

  // The upper-case format is refused before any fetch, so the count stays at 1.
  res = cl.Get("/stream?format=CSV");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);

  // Making the very next fetch fail hits the first page of the JSON request. That request gets a
  // plain 500 without Content-Disposition, so the download headers go out only after a first page
  // is read.
  t.fail_fetch = t.fetches + 1;
  res = cl.Get("/stream?format=json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"error\":\"failed to query traces\"}\n");
  EXPECT_FALSE(res->has_header("Content-Disposition"));
}

TEST(Selection, BodiesAndLimits) {
  Table t;
  Served s(t);
  auto cl = s.Client();
  // A JSON array of n strings cycling through distinct values; ids(3, 2) is ["0","1","0"].
  auto ids = [](int n, int distinct) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + std::to_string(i % distinct) + "\"";
    return out + "]";
  };
  // Ids are trimmed, empties dropped and duplicates merged before the 5000 cap, so 6000 ids with
  // 5000 distinct pass and 5001 distinct fail. Only a JSON content type, with or without a
  // charset, is accepted.
  struct Case {
    std::string body;
    std::string content_type;
    int want_status;
    std::string want_body;  // prefix
  } cases[] = {
      {R"({"ids":[" a ","a","","b"],"format":"json"})", "application/json", 200, "[\n  {\n    \"id\": \"a\""},
      {R"({"ids":["a"]})", "application/json; charset=utf-8", 200, "\xEF\xBB\xBFID\r\na"},
      {R"({"format":"xml"})", "application/json", 400, "{\"error\":\"invalid 'format': must be csv or json\"}"},
      {"", "", 400, "{\"error\":\"no ids provided\"}"},
      {"{nope", "application/json", 400, "{\"error\":\"invalid request body\"}"},
      {R"({"ids":[1]})", "application/json", 400, "{\"error\":\"invalid request body\"}"},
      // A cross-site page can post forms and plain text, never JSON.
      {"ids=a&format=csv", "application/x-www-form-urlencoded", 400, "{\"error\":\"invalid request body\"}"},
      {R"({"ids":["a"]})", "text/plain", 400, "{\"error\":\"invalid request body\"}"},
      {"{\"ids\":" + ids(6000, 5000) + "}", "application/json", 200, "\xEF\xBB\xBFID"},
      {"{\"ids\":" + ids(5001, 5001) + "}", "application/json", 400, "{\"error\":\"too many ids: max 5000\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60) + " / " + c.content_type);
    // An empty content_type posts no body at all, which is answered with "no ids provided".
    auto res = c.content_type.empty() ? cl.Post("/select") : cl.Post("/select", c.body, c.content_type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want_status);
    EXPECT_EQ(res->body.substr(0, c.want_body.size()), c.want_body);
  }
  // " a ", "a", "" and "b" reach the fetch as a then b, kept in order of first appearance.
  cl.Post("/select", R"({"ids":[" a ","a","","b"]})", "application/json");
  EXPECT_EQ(t.asked, (std::vector<std::string>{"a", "b"}));

  // Any non-zero fail_fetch fails the selection, and the 500 body is the fixed query error.
  t.fail_fetch = 1;
  auto res = cl.Post("/select", R"({"ids":["a"]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"error\":\"failed to query traces\"}\n");
}

}  // namespace
}  // namespace orvik::exporthttp
