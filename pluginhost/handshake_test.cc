/*
 * Pins the exact text of the handshake line and runs the parser over a table of good and bad
 * lines, all read by a host that speaks application version 4.
 */
#include "pluginhost/handshake.h"

#include <gtest/gtest.h>

namespace pluginhost {
namespace {

TEST(HandshakeTest, LineFormat) {
  EXPECT_EQ(HandshakeLine(4, "tcp", "127.0.0.1:10000"), "1|4|tcp|127.0.0.1:10000\n");
}

TEST(HandshakeTest, HostChecksTheLine) {
  struct Case {
    const char* line;
    bool ok;
    const char* address;
  };
  // The bad lines fail, in order, on too few parts, core version, application version, a core
  // version that is no number, network, empty address and empty line.
  const Case kCases[] = {
      {"1|4|tcp|127.0.0.1:10000", true, "127.0.0.1:10000"},
      {"  1|4|tcp|127.0.0.1:10000 \r\n", true, "127.0.0.1:10000"},
      {"1|4|unix|/tmp/sock", true, "/tmp/sock"},
      {"1|4|tcp|a|b", true, "a|b"},  // at most four parts: the rest stays in the address
      {"1|4|tcp", false, ""},
      {"2|4|tcp|127.0.0.1:1", false, ""},
      {"1|5|tcp|127.0.0.1:1", false, ""},
      {"x|4|tcp|127.0.0.1:1", false, ""},
      {"1|4|udp|127.0.0.1:1", false, ""},
      {"1|4|tcp|", false, ""},
      {"", false, ""},
  };
  for (const auto& c : kCases) {
    auto [info, err] = ParseHandshakeLine(c.line, 4);
    EXPECT_EQ(!err, c.ok) << "line " << c.line << ": " << err.Text();
    // A failed parse returns no useful address.
    if (c.ok) {
      EXPECT_EQ(info.address, c.address) << c.line;
    }
  }
}

}  // namespace
}  // namespace pluginhost
