// Result<T>: a value or an Error, with the interface of std::expected.
//
//   base::Result<int> ParsePort(std::string_view s);
//   auto port = ParsePort(text);
//   if (!port) return base::Wrap(port.error(), "invalid address");
//   Use(*port);
//
// Result<void> (alias Status) is success or an Error. Success is spelled
// out: `return base::Ok();` — `return {};` does not compile.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

#include "lib/base/error.h"

namespace orvik::base {

// OkTag is the success value of Result<void>; see Ok().
struct OkTag {};
inline constexpr OkTag Ok() { return {}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result() = delete;
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(const Error& e) : v_(std::in_place_index<1>, e) {}
  Result(Error&& e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const { assert(!has_value()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = delete;
  Result(OkTag) {}
  Result(const Error& e) : err_(e) {}
  Result(Error&& e) : err_(std::move(e)) {}

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const { assert(!has_value()); return *err_; }

 private:
  std::optional<Error> err_;
};

// Status is the result of an operation that returns no value.
using Status = Result<void>;

// IgnoreError drops a failure on purpose; say why at the call site.
template <class T>
inline void IgnoreError(const Result<T>&) {}

}  // namespace orvik::base
