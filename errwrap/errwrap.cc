/*
 * Wrapf composes the text, then Wrap pairs it with the inner error in one shared object.
 */
#include "errwrap/errwrap.h"

#include <memory>
#include <string>

namespace errwrap {

base::Error Wrapf(std::string_view format, const base::Error& err) {
  static constexpr std::string_view kPlaceholder = "{{err}}";
  const std::string inner = err ? err.Text() : "<nil>";
  std::string text;
  for (;;) {
    size_t at = format.find(kPlaceholder);
    // At npos this appends the whole remaining tail.
    text.append(format.substr(0, at));
    if (at == std::string_view::npos) break;
    text.append(inner);
    // Inserted text is never rescanned, so an inner text holding the placeholder cannot loop.
    format.remove_prefix(at + kPlaceholder.size());
  }
  return Wrap(base::Error::New(std::move(text)), err);
}

base::Error Wrap(const base::Error& outer, const base::Error& inner) {
  return base::Error(std::make_shared<const wrappedError>(outer, inner));
}

}  // namespace errwrap
