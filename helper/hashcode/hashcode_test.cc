#include "helper/hashcode/hashcode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

namespace hashcode {
namespace {

uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Appends four bytes to prefix so that the whole text has the given CRC-32. The CRC of a
// fixed-length text is affine in its bits, so the four bytes solve a 32x32 system over GF(2).
std::string WithCrc(const std::string& prefix, uint32_t target) {
  std::string base = prefix + std::string(4, '\0');
  uint32_t c = Crc(base);
  uint32_t cols[32];
  for (int i = 0; i < 32; i++) {
    std::string t = base;
    t[prefix.size() + static_cast<size_t>(i / 8)] = static_cast<char>(1 << (i % 8));
    cols[i] = Crc(t) ^ c;
  }
  // Gaussian elimination: rows are output bits; solve cols * x = target ^ c.
  uint64_t rows[32];  // low 32 bits: coefficients of x, bit 32: right-hand side
  uint32_t rhs = target ^ c;
  for (int r = 0; r < 32; r++) {
    uint64_t row = 0;
    for (int i = 0; i < 32; i++)
      if ((cols[i] >> r) & 1) row |= uint64_t{1} << i;
    if ((rhs >> r) & 1) row |= uint64_t{1} << 32;
    rows[r] = row;
  }
  int rank = 0;
  int pivotCol[32];
  for (int col = 0; col < 32 && rank < 32; col++) {
    int p = -1;
    for (int r = rank; r < 32; r++)
      if ((rows[r] >> col) & 1) { p = r; break; }
    if (p < 0) continue;
    std::swap(rows[p], rows[rank]);
    for (int r = 0; r < 32; r++)
      if (r != rank && ((rows[r] >> col) & 1)) rows[r] ^= rows[rank];
    pivotCol[rank++] = col;
  }
  uint32_t x = 0;
  for (int r = 0; r < rank; r++)
    if ((rows[r] >> 32) & 1) x |= uint32_t{1} << pivotCol[r];
  std::string out = prefix;
  for (int i = 0; i < 4; i++) out += static_cast<char>((x >> (8 * i)) & 0xff);
  return out;
}

TEST(HashcodeString, KnownTexts) {
  struct Case {
    std::string text;
    int want;
  };
  const Case kCases[] = {
      {"abc", 891568578},      // CRC fits in 31 bits: the code is the CRC
      {"a", 390611389},        // CRC 3904355907 reads as -390611389 and is negated
      {"a;", 1942707907},      // a set member of a text schema
      {"from:80;protocol:tcp;to:90;", 898931403},
      {"cidrs:(x;y;);from:80;protocol:tcp;to:90;", 890492736},
      {"", 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(String(c.text), c.want) << c.text;
}

TEST(HashcodeString, LowestSignedCrcGivesZero) {
  std::string text = WithCrc("set member ", 0x80000000u);
  ASSERT_EQ(Crc(text), 0x80000000u);
  EXPECT_EQ(String(text), 0);
  // Neighbours of the boundary follow the ordinary rule.
  std::string next = WithCrc("set member ", 0x80000001u);
  ASSERT_EQ(Crc(next), 0x80000001u);
  EXPECT_EQ(String(next), 2147483647);
}

TEST(HashcodeFromCrc32, SignRule) {
  EXPECT_EQ(FromCrc32(0), 0);
  EXPECT_EQ(FromCrc32(0x7fffffffu), 2147483647);
  EXPECT_EQ(FromCrc32(0xffffffffu), 1);
  EXPECT_EQ(FromCrc32(0x80000000u), 0);
  EXPECT_EQ(FromCrc32(3904355907u), 390611389);
}

TEST(HashcodeString, NeverNegative) {
  for (int i = 0; i < 2000; i++) EXPECT_GE(String("member-" + std::to_string(i)), 0);
}

}  // namespace
}  // namespace hashcode
