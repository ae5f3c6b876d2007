#pragma once
// Error lists: several errors reported as one.
//
//   std::shared_ptr<multierror::Error> errs;
//   for (...) if (err) errs = multierror::Append(errs, {err});
//   return errs ? errs->ErrorOrNil() : base::Error();
//
// A list held through std::shared_ptr<Error> belongs to the code that builds it and is not
// thread-safe while it grows. Once a list is inside a base::Error it is shared and never
// changed: the functions taking a base::Error copy the list before changing it.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace multierror {

using ErrorFormatFunc = std::function<std::string(const std::vector<base::Error>&)>;

// "N error(s) occurred:\n\n* a\n* b": the count (also for one), an empty line, then one line
// per error with an asterisk and a blank before its text, and no line feed at the end.
std::string ListFormatFunc(const std::vector<base::Error>& errors);

class Error final : public base::ErrorObject {
 public:
  // ErrorFormat applied to Errors; ListFormatFunc when ErrorFormat is empty.
  std::string Text() const override;

  // This list as an error (a copy, so later appends do not change it), or no error when
  // the list is empty.
  base::Error ErrorOrNil() const;

  const std::vector<base::Error>& WrappedErrors() const { return Errors; }

  // A source-like rendering for diagnostics:
  // *multierror.Error{Errors:[]error{"a", "b"}, ErrorFormat:(multierror.ErrorFormatFunc)(nil)}
  std::string GoString() const;

  std::vector<base::Error> Errors;  // in the order they were added
  ErrorFormatFunc ErrorFormat;      // may be empty
};

// Adds errs to list, in place, and returns it (a new list when list is null). An element that
// is itself an error list contributes its elements instead (one level of flattening). Empty
// errors among errs are skipped.
std::shared_ptr<Error> Append(std::shared_ptr<Error> list, const std::vector<base::Error>& errs);

// A new list: when err is an error list, a copy of it (with its format) followed by errs;
// otherwise err (if present) followed by errs, flattened as above.
std::shared_ptr<Error> Append(const base::Error& err, const std::vector<base::Error>& errs);

// Puts prefix and a blank before the text of err. For an error list, each element is
// wrapped instead (in a copy of the list, which keeps its format, length and order).
// An empty err gives no error.
base::Error Prefix(const base::Error& err, std::string_view prefix);

}  // namespace multierror
