#pragma once
// Splitting of flat attribute keys and configuration paths into their "."-separated parts.
// Pure and thread-safe.

#include <string_view>
#include <vector>

namespace core {

// The parts of `key` between the dots, empty ones included ("a..b" has three parts, "" one).
// The views point into `key`.
std::vector<std::string_view> SplitKey(std::string_view key);

}  // namespace core
