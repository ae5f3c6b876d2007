/*
 * Checks the header's byte layout against fixed hex strings, then the getters and the decimal text
 * against the values that went in. Needs no session or connection.
 */
#include "skein/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace skein {
namespace {

// Two lowercase digits per byte, high nibble first, so the result has 24 characters and 0xab reads
// "ab".
std::string Hex(const header& h) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < kHeaderSize; i++) {
    out += digits[h.data()[i] >> 4];
    out += digits[h.data()[i] & 15];
  }
  return out;
}

// One encode call and the bytes it must give; name only labels a failure.
struct FrameVector {
  const char* name;
  MsgType type;
  uint16_t flags;
  uint32_t id;
  uint32_t length;
  const char* hex;  // the header bytes
};

// Vectors made by an independent encoder.
const FrameVector kVectors[] = {
    {"open stream 1", MsgType::WindowUpdate, SYN, 1, 0, "000100010000000100000000"},
    {"accept stream 2", MsgType::WindowUpdate, ACK, 2, 0, "000100020000000200000000"},
    {"data on stream 1, 5 bytes", MsgType::Data, 0, 1, 5, "000000000000000100000005"},
    {"window update of 131072 on stream 3", MsgType::WindowUpdate, 0, 3, 131072,
     "000100000000000300020000"},
    {"close stream 1", MsgType::WindowUpdate, FIN, 1, 0, "000100040000000100000000"},
    {"reset stream 5", MsgType::WindowUpdate, RST, 5, 0, "000100080000000500000000"},
    {"ping request id 7", MsgType::Ping, SYN, 0, 7, "000200010000000000000007"},
    {"ping reply id 7", MsgType::Ping, ACK, 0, 7, "000200020000000000000007"},
    {"go away, protocol error", MsgType::GoAway, 0, 0,
     static_cast<uint32_t>(GoAwayCode::ProtocolError), "000300000000000000000001"},
};

TEST(Header, EncodesTheVectorsAndReadsThemBack) {
  for (const auto& v : kVectors) {
    header h;
    h.encode(v.type, v.flags, v.id, v.length);
    // Compared with outside bytes as well as read back: encode and the getters could share a wrong
    // byte order and still agree with each other.
    EXPECT_EQ(Hex(h), v.hex) << v.name;
    EXPECT_EQ(h.Version(), 0) << v.name;
    EXPECT_EQ(h.MsgType(), static_cast<uint8_t>(v.type)) << v.name;
    EXPECT_EQ(h.Flags(), v.flags) << v.name;
    EXPECT_EQ(h.StreamID(), v.id) << v.name;
    EXPECT_EQ(h.Length(), v.length) << v.name;
  }
}

TEST(Header, FieldsAreBigEndianOverTheirFullWidth) {
  header h;
  // Within a field no two bytes are equal and each has its top bit set, so a swapped, dropped or
  // sign-extended byte shows up.
  h.encode(MsgType::Data, 0xABCD, 0xFEDCBA98, 0x89ABCDEF);
  EXPECT_EQ(Hex(h), "0000abcdfedcba9889abcdef");
  EXPECT_EQ(h.Flags(), 0xABCD);
  EXPECT_EQ(h.StreamID(), 0xFEDCBA98u);
  EXPECT_EQ(h.Length(), 0x89ABCDEFu);
}

TEST(Header, StringShowsEveryFieldInDecimal) {
  header h;
  h.encode(MsgType::WindowUpdate, 0, 9, 0);
  EXPECT_EQ(h.String(), "Vsn:0 Type:1 Flags:0 StreamID:9 Length:0");
  // Reuses h, since encode overwrites all 12 bytes. SYN | FIN is 1 + 4 = 5, and the largest stream
  // id would print as -1 if taken as signed.
  h.encode(MsgType::Data, SYN | FIN, 4294967295u, 262144);
  EXPECT_EQ(h.String(), "Vsn:0 Type:0 Flags:5 StreamID:4294967295 Length:262144");
  // A received header is shown as it came, version and type included.
  h.data()[0] = 1;
  // 200 lies above kMaxMsgType, yet MsgType() returns the raw byte, so it prints unchanged.
  h.data()[1] = 200;
  EXPECT_EQ(h.String(), "Vsn:1 Type:200 Flags:5 StreamID:4294967295 Length:262144");
}

}  // namespace
}  // namespace skein
