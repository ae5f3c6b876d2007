/*
 * Builds and checks the single line by which a plugin announces its address. ParseHandshakeLine
 * trims the line, splits it into four fields and checks them from left to right, so the first bad
 * field decides the error.
 */
#include "pluginhost/handshake.h"

#include <fmt/format.h>

#include <vector>

#include "base/strconv.h"

namespace pluginhost {

namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  // Both ends are inclusive, hence the + 1: for " ab " b is 1 and e is 2, giving two characters.
  return s.substr(b, e - b + 1);
}

// At most n parts; the last one keeps any further separators.
std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> parts;
  // With n = 4, "1|4|tcp|a|b" is cut three times and leaves "a|b" as the last part. An empty input
  // still gives one empty part.
  while (parts.size() + 1 < n) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    parts.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  parts.push_back(s);
  return parts;
}

}  // namespace

std::string HandshakeLine(unsigned protocol_version, std::string_view network,
                          std::string_view address) {
  return fmt::format("{}|{}|{}|{}\n", kCoreProtocolVersion, protocol_version, network, address);
}

base::Result<HandshakeInfo> ParseHandshakeLine(std::string_view line, unsigned protocol_version) {
  auto parts = SplitN(TrimSpace(line), '|', 4);
  // This must come before the parts are indexed. "1|4|tcp|" passes with an empty fourth part,
  // which the address check below rejects.
  if (parts.size() < 4) {
    return {{}, base::Errorf("Unrecognized remote plugin message: {}", line)};
  }
  auto [core, core_err] = base::ParseInt(parts[0], 10, 0);
  if (core_err) return {{}, base::Errorf("Error parsing core protocol version: {}", core_err)};
  if (core != kCoreProtocolVersion) {
    return {{},
            base::Errorf("Incompatible core API version with plugin. Plugin version: {}, "
                         "Core version: {}",
                         parts[0], kCoreProtocolVersion)};
  }
  auto [app, app_err] = base::ParseInt(parts[1], 10, 0);
  if (app_err) return {{}, base::Errorf("Error parsing protocol version: {}", app_err)};
  if (app != static_cast<int64_t>(protocol_version)) {
    return {{}, base::Errorf("Incompatible API version with plugin. Plugin version: {}, "
                             "Core version: {}",
                             parts[1], protocol_version)};
  }
  if (parts[2] != "tcp" && parts[2] != "unix") {
    return {{}, base::Errorf("Unknown address type: {}", parts[2])};
  }
  if (parts[3].empty()) return {{}, base::Error::New("Empty plugin address")};
  // The parts are views into the caller's line, so the result takes its own copies.
  return {{std::string(parts[2]), std::string(parts[3])}, {}};
}

}  // namespace pluginhost
