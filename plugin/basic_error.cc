#include "plugin/basic_error.h"

namespace plugin {

BasicErrorPtr NewBasicError(const base::Error& err) {
  if (!err) return nullptr;
  return std::make_shared<BasicError>(err.Text());
}

base::Error FromBasicError(const BasicErrorPtr& e) {
  if (!e) return base::Error();
  return base::Error(e);
}

std::vector<BasicErrorPtr> NewBasicErrors(const std::vector<base::Error>& errs) {
  std::vector<BasicErrorPtr> out;
  out.reserve(errs.size());
  // An empty error in a list is still one reported problem; it keeps its place as an empty
  // text rather than vanishing.
  for (const auto& e : errs) out.push_back(std::make_shared<BasicError>(e.Text()));
  return out;
}

std::vector<base::Error> FromBasicErrors(const std::vector<BasicErrorPtr>& errs) {
  std::vector<base::Error> out;
  out.reserve(errs.size());
  for (const auto& e : errs) out.push_back(e ? base::Error(e) : base::Error::New(""));
  return out;
}

}  // namespace plugin
