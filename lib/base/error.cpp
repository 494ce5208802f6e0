/*
 * Builds and searches the immutable nodes behind Error. New, Wrap, WrapWithText and Join each
 * allocate one fresh node and point it at its cause or at its joined members. Is compares node
 * pointers, so it matches by identity, first on the node itself, then down its cause, then through
 * each joined member.
 */
#include "lib/base/error.h"

namespace orvik::base {

Error Error::Make(std::string message, std::shared_ptr<const Error> cause,
                  std::vector<Error> joined, std::any payload) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = std::move(cause);
  node->joined = std::move(joined);
  node->payload = std::move(payload);
  return Error(std::move(node));
}

Error New(std::string message) { return Error::Make(std::move(message), nullptr, {}, {}); }

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text;
  // The 2 is the length of the ": " separator.
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  return Error::Make(std::move(text), std::make_shared<const Error>(cause), {}, {});
}

Error WrapWithText(const Error& cause, std::string text) {
  return Error::Make(std::move(text), std::make_shared<const Error>(cause), {}, {});
}

Error Join(std::vector<Error> errors) {
  // A single member comes back as is, so it keeps its own node and identity.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    // Members are separated by newlines, so joining "a" and "b: thing failed" gives "a\nb: thing
    // failed".
    if (i) text.push_back('\n');
    text.append(errors[i].message());
  }
  return Error::Make(std::move(text), nullptr, std::move(errors), {});
}

bool Is(const Error& err, const Error& target) {
  // Only a shared node matches: two errors with equal text but separate nodes do not.
  if (err.node_ == target.node_) return true;
  if (err.node_->cause && Is(*err.node_->cause, target)) return true;
  for (const Error& e : err.node_->joined) {
    if (Is(e, target)) return true;
  }
  return false;
}

const Error kErrCanceled = Sentinel("context canceled");
const Error kErrDeadlineExceeded = Sentinel("context deadline exceeded");
const Error kErrEOF = Sentinel("EOF");

}  // namespace orvik::base
