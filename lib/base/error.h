// Errors as values.
//
// An `Error` is a failure: an immutable message plus the chain of causes it
// wraps. Success is never an `Error`; functions that can fail return
// `Result<T>` (result.h), whose success and failure cannot be confused.
//
//   const base::Error kErrNotFound = base::Sentinel("not found");
//
//   base::Result<Config> Load(const std::string& path) {
//     auto text = ReadFile(path);
//     if (!text) return base::Wrap(text.error(), "failed to read config file");
//     ...
//   }
//   // Load(...).error().message() == "failed to read config file: open x: ..."
//   // base::Is(err, kErrNotFound) walks the whole chain and every joined cause.
//
// Thread safety: an Error is immutable and cheap to copy; copies may be used
// from any thread.
#pragma once

#include <any>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace orvik::base {

class Error {
 public:
  // Error is not default-constructible: an Error always describes a failure.
  Error() = delete;

  // message is the full text, causes included ("prefix: cause").
  const std::string& message() const { return node_->message; }
  // what is a synonym of message, for code used to exceptions.
  const char* what() const { return node_->message.c_str(); }

  // cause is the wrapped error, or nullptr for a leaf or a join.
  const Error* cause() const { return node_->cause.get(); }
  // joined lists the members of a Join; empty otherwise.
  const std::vector<Error>& joined() const { return node_->joined; }

  // SameAs reports identity (not equality of text): a copy of a sentinel is
  // the same as the sentinel.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::vector<Error> joined;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  friend Error New(std::string message);
  friend Error Wrap(const Error& cause, std::string_view prefix);
  friend Error WrapWithText(const Error& cause, std::string text);
  friend Error Join(std::vector<Error> errors);
  template <class T>
  friend Error WithPayload(T payload, std::string message);
  template <class T>
  friend Error WrapPayload(const Error& cause, T payload, std::string text);
  template <class T>
  friend const T* As(const Error& err);
  friend bool Is(const Error& err, const Error& target);

  static Error Make(std::string message, std::shared_ptr<const Error> cause,
                    std::vector<Error> joined, std::any payload);

  std::shared_ptr<const Node> node_;
};

// New returns a leaf error with the given message.
Error New(std::string message);

// Errorf formats a leaf error with fmt syntax: Errorf("bad value {}", v).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

// Sentinel makes a named error whose identity callers compare with Is.
// Define it once, as a namespace-scope constant.
inline Error Sentinel(std::string message) { return New(std::move(message)); }

// Wrap returns "prefix: cause" with cause in its chain.
Error Wrap(const Error& cause, std::string_view prefix);

// Wrapf formats the prefix: Wrapf(err, "upstream {}", Quote(name)).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// WrapWithText keeps cause in the chain but shows `text` as the whole
// message; for messages where the cause does not come last.
Error WrapWithText(const Error& cause, std::string text);

// Join combines independent failures; its message is the members' messages,
// one per line. Join of a single error returns that error unchanged.
// Precondition: errors is not empty.
Error Join(std::vector<Error> errors);

// WithPayload makes a leaf error that carries a typed value, found with As.
template <class T>
Error WithPayload(T payload, std::string message) {
  return Error::Make(std::move(message), nullptr, {}, std::any(std::move(payload)));
}

// WrapPayload wraps cause and attaches a typed value; `text` is the whole
// message.
template <class T>
Error WrapPayload(const Error& cause, T payload, std::string text) {
  return Error::Make(std::move(text), std::make_shared<const Error>(cause), {},
                     std::any(std::move(payload)));
}

// Is reports whether target (a sentinel) appears anywhere in err's chain,
// joins included.
bool Is(const Error& err, const Error& target);

// As returns the first payload of type T in err's chain (depth first, joins
// included), or nullptr.
template <class T>
const T* As(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.node_->payload)) return p;
  if (err.node_->cause) {
    if (const T* p = As<T>(*err.node_->cause)) return p;
  }
  for (const Error& e : err.node_->joined) {
    if (const T* p = As<T>(e)) return p;
  }
  return nullptr;
}

// Common sentinels shared by several layers.
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"
extern const Error kErrEOF;               // "EOF"

}  // namespace orvik::base
