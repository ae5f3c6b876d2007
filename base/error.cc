/*
 * Supplies the plain text error; every call allocates a new object, so errors with equal text
 * still compare unequal.
 */
#include "base/error.h"

namespace base {
namespace {

class TextError final : public ErrorObject {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const TextError>(std::move(text)));
}

}  // namespace base
