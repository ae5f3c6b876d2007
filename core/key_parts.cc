/*
 * Cuts the key at each dot from left to right and adds the remainder last, so "a." ends with an
 * empty part.
 */
#include "core/key_parts.h"

namespace core {

std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace core
