/*
 * Turns server-sent event bytes into Event values. Feed first holds back bytes that could be a
 * split byte-order mark, then cuts the input at CR, LF or CRLF. Each complete line goes to Line,
 * which gathers data, type, id and retry until a blank line dispatches an event. Unfinished lines
 * stay in line_ between calls, so chunks may split anywhere. EventReader::Next reads up to 16 KiB
 * at a time from the body into the parser and hands out the buffered events one by one.
 */
#include "lib/http/sse.h"

#include <charconv>

namespace orvik::http {

const base::Error kErrEventTooLarge = base::Sentinel("sse: event too large");

base::Status EventParser::Feed(std::string_view bytes, std::vector<Event>* out) {
  if (!started_ && !bytes.empty()) {
    // A byte-order mark may be split across chunks; keep bytes until we know.
    static constexpr std::string_view kBOM = "\xEF\xBB\xBF";
    line_.append(bytes);
    // While the bytes seen so far are still a proper prefix of the mark, nothing is parsed. Once
    // they differ or the whole mark is there, the saved bytes are fed again without it.
    if (line_.size() < kBOM.size() && kBOM.substr(0, line_.size()) == line_) return base::Ok();
    started_ = true;
    std::string pending = std::move(line_);
    line_.clear();
    std::string_view rest = pending;
    if (rest.substr(0, kBOM.size()) == kBOM) rest.remove_prefix(kBOM.size());
    return Feed(rest, out);
  }
  size_t i = 0;
  while (i < bytes.size()) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (bytes[i] == '\n') {
        ++i;
        continue;
      }
    }
    size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(i));
      if (line_.size() > max_) return kErrEventTooLarge;
      break;
    }
    line_.append(bytes.substr(i, end - i));
    // A chunk ending in "\r" leaves skip_lf_ set, so a "\n" at the start of the next chunk is
    // swallowed and a split "\r\n" counts as one line end.
    if (bytes[end] == '\r') skip_lf_ = true;
    i = end + 1;
    Line(line_, out);
    line_.clear();
    if (data_.size() > max_) return kErrEventTooLarge;
  }
  return base::Ok();
}

void EventParser::Line(std::string_view line, std::vector<Event>* out) {
  if (line.empty()) {
    if (has_data_) {
      Event ev;
      if (!type_.empty()) ev.event = type_;
      ev.data = std::move(data_);
      // Each data line appended a '\n', so only the last one is removed: "data: a" and "data: b"
      // give "a\nb".
      if (!ev.data.empty() && ev.data.back() == '\n') ev.data.pop_back();
      ev.id = last_id_;
      ev.retry = retry_;
      out->push_back(std::move(ev));
    }
    data_.clear();
    has_data_ = false;
    type_.clear();
    retry_.reset();
    return;
  }
  if (line[0] == ':') return;
  std::string_view field = line, value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    type_ = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "retry") {
    int64_t ms = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole value must parse as an integer; otherwise the field is ignored. reconnection_time_
    // keeps the value after the event is reset.
    if (ec == std::errc() && p == value.data() + value.size() && !value.empty()) retry_ = reconnection_time_ = ms;
  }
}

base::Result<std::optional<Event>> EventReader::Next() {
  for (;;) {
    if (next_ < ready_.size()) return std::optional<Event>(std::move(ready_[next_++]));
    ready_.clear();
    next_ = 0;
    char buf[16384];
    auto n = body_.Read(buf, sizeof buf);
    if (!n) return n.error();
    // End of body returns nullopt without flushing the parser, so lines still buffered are
    // dropped.
    if (*n == 0) return std::optional<Event>();
    if (auto st = parser_.Feed(std::string_view(buf, *n), &ready_); !st) return st.error();
  }
}

}  // namespace orvik::http
