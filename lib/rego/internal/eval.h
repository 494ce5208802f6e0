// Top-down evaluator over a compiled Program.
#pragma once

#include <memory>
#include <optional>

#include "lib/base/result.h"
#include "lib/rego/internal/program.h"
#include "lib/rego/rego.h"

namespace orvik::rego::internal {

base::Result<ResultSet> Evaluate(const Program& program, const EvalOptions& options);

// FnRef is a non-owning reference to a callable; continuations of the
// evaluator are passed this way so that no call allocates.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
  FnRef(F&& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        cb_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return cb_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*cb_)(void*, A...);
};

}  // namespace orvik::rego::internal
