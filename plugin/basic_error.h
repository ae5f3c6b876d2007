#pragma once
// BasicError: the one form in which an error crosses the plugin boundary. Only the text
// travels; error kinds, wrapped causes and error lists arrive on the other side as one text.
// A BasicError is itself an error object whose text is Message.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rpc/codec.h"

namespace plugin {

struct BasicError final : base::ErrorObject {
  std::string Message;

  BasicError() = default;
  explicit BasicError(std::string message) : Message(std::move(message)) {}
  std::string Text() const override { return Message; }
};
using BasicErrorPtr = std::shared_ptr<BasicError>;

// Absent for success, otherwise a BasicError carrying err's text.
BasicErrorPtr NewBasicError(const base::Error& err);

// The error a received BasicError stands for: success when absent.
base::Error FromBasicError(const BasicErrorPtr& e);

// One BasicError per error, in order (an empty list for none).
std::vector<BasicErrorPtr> NewBasicErrors(const std::vector<base::Error>& errs);
std::vector<base::Error> FromBasicErrors(const std::vector<BasicErrorPtr>& errs);

}  // namespace plugin

template <>
struct rpc::Codec<plugin::BasicError> : rpc::Record<plugin::BasicError> {
  static void Fields(rpc::Fields<plugin::BasicError>& f) {
    f("Message", &plugin::BasicError::Message);
  }
};
