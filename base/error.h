#pragma once
// Error values. An empty Error means success; a non-empty one holds an immutable error object
// with its text. Errors are cheap to copy (one shared pointer) and safe to share across
// threads. Equality is identity: sentinel errors are objects made once and compared with ==.
//
//   inline const base::Error kErrTimeout = base::Error::New("i/o deadline reached");
//   if (err == kErrTimeout) ...
//
// Components that need richer errors (error lists, wrapped errors) derive from ErrorObject
// and callers look inside with As<T>().

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string Text() const = 0;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorObject> object) : object_(std::move(object)) {}

  // A new error with a fixed text; each call makes a distinct error.
  static Error New(std::string text);

  // True when this is a failure.
  explicit operator bool() const { return object_ != nullptr; }
  bool ok() const { return object_ == nullptr; }

  // The error's text; empty for success.
  std::string Text() const { return object_ ? object_->Text() : std::string(); }

  // The error object when it is of type T, else null.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(object_.get());
  }
  const std::shared_ptr<const ErrorObject>& object() const { return object_; }

  friend bool operator==(const Error& a, const Error& b) { return a.object_ == b.object_; }

 private:
  std::shared_ptr<const ErrorObject> object_;
};

// An error whose text is formatted with fmt's "{}" syntax.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// A value and an error. Operations that may fail and yield a value return one of these, used
// with structured bindings: auto [state, err] = resource.Apply(...). Some operations return
// both a meaningful value and an error (a partial state), so both are always present.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace base

// Errors print as their text.
template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
