// Protocol Buffers wire format: just enough to write the OTLP export
// requests and read their small replies, without a protobuf runtime.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::observability::protowire {

// Writer appends fields in the order they are written. Every call writes its
// field, zero values included: fields a message leaves out are simply not
// written by the caller.
class Writer {
 public:
  void Varint(int field, uint64_t v) {
    Tag(field, 0);
    Raw(v);
  }
  void Int64(int field, int64_t v) { Varint(field, static_cast<uint64_t>(v)); }
  void Bool(int field, bool v) { Varint(field, v ? 1 : 0); }
  void Fixed64(int field, uint64_t v) {
    Tag(field, 1);
    Little(v);
  }
  void Double(int field, double v) { Fixed64(field, Bits(v)); }
  void Bytes(int field, std::string_view v) {
    Tag(field, 2);
    Raw(v.size());
    buf_.append(v);
  }
  // Message writes a nested message built in another writer.
  void Message(int field, const Writer& m) { Bytes(field, m.buf_); }
  // Packed repeated fixed-width values, as proto3 writes repeated scalars.
  template <class Range>
  void PackedFixed64(int field, const Range& values) {
    Tag(field, 2);
    Raw(8 * std::size(values));
    for (uint64_t v : values) Little(v);
  }
  template <class Range>
  void PackedDouble(int field, const Range& values) {
    Tag(field, 2);
    Raw(8 * std::size(values));
    for (double v : values) Little(Bits(v));
  }

  const std::string& data() const { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  void Tag(int field, int wire_type) { Raw((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire_type)); }
  void Raw(uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    buf_.push_back(static_cast<char>(v));
  }
  void Little(uint64_t v) {
    for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  static uint64_t Bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
  }

  std::string buf_;
};

// Field is one field read by Reader: a varint or fixed value in `number`,
// or the bytes of a length-delimited one in `bytes`.
struct Field {
  int field = 0;
  int wire_type = 0;
  uint64_t number = 0;
  std::string_view bytes;
};

// Reader walks the fields of one message. Next returns nothing at the end;
// a malformed message sets failed() and ends the walk.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}

  std::optional<Field> Next() {
    if (rest_.empty() || failed_) return std::nullopt;
    Field f;
    uint64_t tag;
    if (!Raw(&tag) || tag >> 3 == 0 || tag >> 3 > 0x1fffffff) return Fail();
    f.field = static_cast<int>(tag >> 3);
    f.wire_type = static_cast<int>(tag & 7);
    switch (f.wire_type) {
      case 0:
        if (!Raw(&f.number)) return Fail();
        break;
      case 1:
      case 5: {
        size_t n = f.wire_type == 1 ? 8 : 4;
        if (rest_.size() < n) return Fail();
        for (size_t i = 0; i < n; ++i) f.number |= static_cast<uint64_t>(static_cast<unsigned char>(rest_[i])) << (8 * i);
        rest_.remove_prefix(n);
        break;
      }
      case 2: {
        uint64_t len;
        if (!Raw(&len) || len > rest_.size()) return Fail();
        f.bytes = rest_.substr(0, len);
        rest_.remove_prefix(len);
        break;
      }
      default:  // groups (3, 4) are not used by any message read here
        return Fail();
    }
    return f;
  }

  bool failed() const { return failed_; }

 private:
  std::nullopt_t Fail() {
    failed_ = true;
    return std::nullopt;
  }
  bool Raw(uint64_t* out) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return false;
      auto b = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) {
        *out = v;
        return true;
      }
    }
    return false;
  }

  std::string_view rest_;
  bool failed_ = false;
};

}  // namespace orvik::observability::protowire
