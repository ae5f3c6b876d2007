#pragma once
// Wrapped errors: an error whose text was composed from another error, keeping that inner
// error reachable for callers that look inside (err.As<errwrap::wrappedError>()->Inner).
// Wrapped errors are immutable and may be shared across threads.

#include <string_view>
#include <vector>

#include "base/error.h"

namespace errwrap {

class wrappedError final : public base::ErrorObject {
 public:
  wrappedError(base::Error outer, base::Error inner)
      : Outer(std::move(outer)), Inner(std::move(inner)) {}

  // The text of Outer.
  std::string Text() const override { return Outer.Text(); }
  // Outer, then Inner.
  std::vector<base::Error> WrappedErrors() const { return {Outer, Inner}; }

  const base::Error Outer;  // carries the composed text
  const base::Error Inner;  // the wrapped error; may be empty
};

// An error whose text is format with every "{{err}}" replaced by the text of err ("<nil>"
// when err is empty), and whose inner error is err.
base::Error Wrapf(std::string_view format, const base::Error& err);

// An error with the text of outer that keeps inner reachable.
base::Error Wrap(const base::Error& outer, const base::Error& inner);

}  // namespace errwrap
