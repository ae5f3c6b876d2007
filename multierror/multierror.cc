/*
 * Builds lists of errors, renders them as text and wraps their elements. Both Append overloads end
 * in the one that takes a shared_ptr, where empty errors are dropped and nested lists are opened.
 * A list found inside a base::Error is copied before it changes, because other holders may share
 * it.
 */
#include "multierror/multierror.h"

#include <fmt/format.h>

#include "base/format.h"
#include "errwrap/errwrap.h"

namespace multierror {

std::string ListFormatFunc(const std::vector<base::Error>& errors) {
  std::string lines;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) lines.push_back('\n');
    lines.append("* ");
    lines.append(errors[i].Text());
  }
  return fmt::format("{} error(s) occurred:\n\n{}", errors.size(), lines);
}

std::string Error::Text() const { return ErrorFormat ? ErrorFormat(Errors) : ListFormatFunc(Errors); }

base::Error Error::ErrorOrNil() const {
  if (Errors.empty()) return base::Error();
  return base::Error(std::make_shared<const Error>(*this));
}

std::string Error::GoString() const {
  std::string items;
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) items.append(", ");
    items.append(Errors[i] ? base::Quote(Errors[i].Text()) : "nil");
  }
  return fmt::format("*multierror.Error{{Errors:[]error{{{}}}, ErrorFormat:{}}}", items,
                     ErrorFormat ? "(multierror.ErrorFormatFunc)(func)"
                                 : "(multierror.ErrorFormatFunc)(nil)");
}

std::shared_ptr<Error> Append(std::shared_ptr<Error> list, const std::vector<base::Error>& errs) {
  if (!list) list = std::make_shared<Error>();
  for (const base::Error& e : errs) {
    if (!e) continue;
    if (const Error* inner = e.As<Error>()) {
      // The inner elements go in as they are, with no second look: a list among them stays nested,
      // and the inner list's ErrorFormat is dropped.
      list->Errors.insert(list->Errors.end(), inner->Errors.begin(), inner->Errors.end());
    } else {
      list->Errors.push_back(e);
    }
  }
  return list;
}

std::shared_ptr<Error> Append(const base::Error& err, const std::vector<base::Error>& errs) {
  if (const Error* list = err.As<Error>()) return Append(std::make_shared<Error>(*list), errs);
  std::vector<base::Error> all;
  all.reserve(errs.size() + 1);
  if (err) all.push_back(err);
  all.insert(all.end(), errs.begin(), errs.end());
  // A present err comes first and is not a list here; lists among errs are still flattened by the
  // other overload.
  return Append(std::shared_ptr<Error>(), all);
}

base::Error Prefix(const base::Error& err, std::string_view prefix) {
  if (!err) return base::Error();
  // The fourfold braces leave a placeholder: prefix "x:" gives "x: {{err}}", which Wrapf fills
  // with the error's text.
  const std::string format = fmt::format("{} {{{{err}}}}", prefix);
  if (const Error* list = err.As<Error>()) {
    auto copy = std::make_shared<Error>(*list);
    for (base::Error& e : copy->Errors) e = errwrap::Wrapf(format, e);
    return base::Error(std::shared_ptr<const Error>(std::move(copy)));
  }
  return errwrap::Wrapf(format, err);
}

}  // namespace multierror
