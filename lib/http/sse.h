// Server-sent events: an incremental parser and a reader over a body.
//
//   http::EventReader events(*resp->body);
//   while (true) {
//     auto ev = events.Next();          // Result<std::optional<Event>>
//     if (!ev) return ev.error();       // transport failure, or kErrEventTooLarge
//     if (!*ev) break;                  // the stream ended
//     if ((*ev)->event == "endpoint") use((*ev)->data);
//   }
//
// Lines end with "\n", "\r\n" or "\r"; "data" lines are joined with "\n";
// an event without data is not dispatched; comments (":...") are skipped;
// a leading byte-order mark is ignored; an unfinished event at the end of
// the stream is dropped. An event's type is "message" when the stream did
// not name one. One event (or one line) larger than the parser's limit
// fails with kErrEventTooLarge, so a hostile stream cannot exhaust memory.
//
// Thread safety: one parser or reader per stream, used by one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/http/client.h"

namespace orvik::http {

// kErrEventTooLarge ("sse: event too large").
extern const base::Error kErrEventTooLarge;

// Event is one dispatched server-sent event.
struct Event {
  std::string event = "message";
  std::string data;
  std::string id;                // the last event id seen on the stream
  std::optional<int64_t> retry;  // reconnection time in ms, when given
};

// EventParser turns a byte stream into events, incrementally.
class EventParser {
 public:
  explicit EventParser(size_t max_event_size = 16u << 20) : max_(max_event_size) {}

  // Feed parses more bytes and appends the events they complete.
  base::Status Feed(std::string_view bytes, std::vector<Event>* out);

  // last_event_id is the id of the stream so far (for reconnection).
  const std::string& last_event_id() const { return last_id_; }
  // reconnection_time is the last "retry" the stream gave, in ms, also one
  // sent in an event that carried no data.
  std::optional<int64_t> reconnection_time() const { return reconnection_time_; }

 private:
  void Line(std::string_view line, std::vector<Event>* out);

  size_t max_;
  std::string line_;
  bool skip_lf_ = false;  // the previous chunk ended with "\r"
  bool started_ = false;  // past a possible byte-order mark
  std::string data_;
  bool has_data_ = false;
  std::string type_;
  std::optional<int64_t> retry_;
  std::optional<int64_t> reconnection_time_;
  std::string last_id_;
};

// EventReader reads events from a response body.
class EventReader {
 public:
  explicit EventReader(Body& body, size_t max_event_size = 16u << 20) : body_(body), parser_(max_event_size) {}
  // Next returns the next event, nullopt at the end of the stream, or the
  // body's read error.
  base::Result<std::optional<Event>> Next();
  const std::string& last_event_id() const { return parser_.last_event_id(); }
  std::optional<int64_t> reconnection_time() const { return parser_.reconnection_time(); }

 private:
  Body& body_;
  EventParser parser_;
  std::vector<Event> ready_;
  size_t next_ = 0;
};

}  // namespace orvik::http
