/*
 * Checks the CBOR encoder and decoder against tables of hex bytes, covering refused input,
 * accepted limits, integer ranges and exact output. It also replaces the global new and delete, so
 * that PeakBytes can switch on a per-thread count, run a decode and report the most memory held at
 * once. The tables drive DecodeValue and EncodeValue, or a Decoder directly where a range or Skip
 * is under test. Each case carries a name or its hex, which the failure messages print.
 */
#include "rpc/cbor.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>

#include "rpc/codec.h"
#include "rpc/test_util.h"

// Every allocation of this test binary goes through here, so that a test can measure the
// bytes live on its thread while a decode runs. Sizes come from malloc_usable_size on both
// sides, so each delete takes back exactly what its new added.
namespace {
// Per thread, so that allocations made by other threads do not disturb a measurement. Outside
// PeakBytes the flag is false and the operators only forward to malloc and free.
thread_local bool t_counting = false;
thread_local size_t t_live = 0;
thread_local size_t t_peak = 0;

void* CountedAlloc(size_t n) {
  // operator new must return a distinct non-null pointer even for size 0, whereas malloc(0) may
  // return null, so one byte is requested.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  if (t_counting) {
    // Counts the usable size, which can exceed n, because that is the only figure CountedFree can
    // find out again from the pointer.
    t_live += malloc_usable_size(p);
    t_peak = std::max(t_peak, t_live);
  }
  return p;
}

void CountedFree(void* p) {
  if (!p) return;
  // A block allocated before counting began may be freed during it. Taking off at most t_live
  // stops the unsigned counter from wrapping to a huge number, which would then become the peak.
  if (t_counting) t_live -= std::min(t_live, malloc_usable_size(p));
  std::free(p);
}
}  // namespace

// All the forms below must be replaced together: memory from malloc has to go back to free,
// whichever form of delete the compiler picks. The sized ones ignore their size argument.
void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace rpc {
namespace {

// The most bytes live at once on this thread while fn ran (counting from zero at its start).
size_t PeakBytes(const std::function<void()>& fn) {
  // Both counters restart on each call, so calls must not be nested: an inner one would wipe the
  // outer count and switch it off on return.
  t_live = 0;
  t_peak = 0;
  t_counting = true;
  fn();
  t_counting = false;
  return t_peak;
}

using core::List;
using core::Map;
using core::Value;
using testing::Hex;
using testing::Unhex;

std::string Nested(int levels, std::string_view inner) {
  std::string hex;
  // 0x81 is the head of an array with one item (4 << 5 | 1), so each level wraps the next: two
  // levels around 01 give 81 81 01, that is [[1]].
  for (int i = 0; i < levels; ++i) hex += "81";
  return Unhex(hex) + std::string(inner);
}

// Bytes that are not one acceptable value of any type, with a part of the error text.
struct BadCase {
  const char* name;
  std::string bytes;
  const char* want;
};

// Runs each input through DecodeValue and through Skip. Both must fail, but only the decode
// error's text is compared, as Skip need not word it the same way.
TEST(CborDecode, RefusesWhatCannotTravel) {
  const BadCase kCases[] = {
      {"empty input", "", "unexpected end"},
      {"truncated head", Unhex("19 01"), "unexpected end"},
      {"indefinite array", Unhex("9f 01 ff"), "indefinite"},
      {"indefinite map", Unhex("bf 61 61 01 ff"), "indefinite"},
      {"indefinite text", Unhex("7f 61 61 ff"), "indefinite"},
      {"lone break", Unhex("ff"), "indefinite"},
      {"reserved additional information", Unhex("1c"), "reserved"},
      {"tag", Unhex("c1 1a 00 00 00 01"), "tags"},
      {"tag inside a list", Unhex("82 01 c0 60"), "tags"},
      {"undefined", Unhex("f7"), "undefined"},
      {"simple value 16", Unhex("f0"), "simple value"},
      {"simple value in one byte", Unhex("f8 20"), "simple value"},
      {"byte string", Unhex("41 00"), "byte string"},
      {"unsigned beyond int64", Unhex("1b 80 00 00 00 00 00 00 00"), "out of range"},
      {"negative beyond int64", Unhex("3b 80 00 00 00 00 00 00 00"), "out of range"},
      {"integer map key", Unhex("a1 01 02"), "map key is not a text"},
      {"null map key", Unhex("a1 f6 02"), "map key is not a text"},
      {"array count beyond the bytes left", Unhex("9a 00 01 00 00 01"), "exceeds"},
      {"map count beyond the bytes left", Unhex("a3 61 61 01"), "exceeds"},
      {"text length beyond the bytes left", Unhex("7a ff ff ff ff 61"), "exceeds"},
      {"huge array count", Unhex("9b ff ff ff ff ff ff ff ff"), "exceeds"},
      {"trailing bytes", Unhex("01 02"), "trailing"},
      {"257 levels", Nested(257, Unhex("01")), "deeper than 256"},
      {"257 levels of maps", [] {
         // a1 61 6b opens a map of one pair with the key "k", whose value is the next map. The
         // 257th map is one more than kMaxDepth allows.
         std::string s;
         for (int i = 0; i < 257; ++i) s += Unhex("a1 61 6b");
         return s + Unhex("01");
       }(), "deeper than 256"},
  };
  for (const auto& c : kCases) {
    Value v;
    base::Error err = DecodeValue(c.bytes, v);
    ASSERT_TRUE(err) << c.name << ": decoded " << Hex(c.bytes);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.name << ": " << err.Text();
    // Skipping follows the same rules, so an unknown record key cannot smuggle them in.
    Decoder d(c.bytes);
    base::Error serr = d.Skip();
    // Skip stops after one item, so for 01 02 it succeeds with a byte left over. That is turned
    // into an error here, as DecodeValue does itself.
    if (!serr) serr = d.AtEnd() ? base::Error() : d.Errorf("trailing");
    EXPECT_TRUE(serr) << c.name << ": skipped";
  }
}

struct GoodCase {
  const char* name;
  std::string bytes;
  Value want;
};

// Holds the accepting side of the limits the previous test refuses. For example, 3b with 7f ff ..
// ff is -1 - INT64_MAX = INT64_MIN, the lowest integer that still fits.
TEST(CborDecode, ReadsEveryKindAndLimit) {
  const GoodCase kCases[] = {
      {"int64 max", Unhex("1b 7f ff ff ff ff ff ff ff"), Value(INT64_MAX)},
      {"int64 min", Unhex("3b 7f ff ff ff ff ff ff ff"), Value(INT64_MIN)},
      {"minus one", Unhex("20"), Value(-1)},
      {"non-shortest head", Unhex("18 05"), Value(5)},
      {"half float", Unhex("f9 3c 00"), Value(1.0)},
      {"half float subnormal", Unhex("f9 00 01"), Value(std::ldexp(1.0, -24))},
      {"negative half float", Unhex("f9 c0 00"), Value(-2.0)},
      {"single float", Unhex("fa 3f c0 00 00"), Value(1.5)},
      {"double float", Unhex("fb 3f f0 00 00 00 00 00 00"), Value(1.0)},
      {"booleans and null", Unhex("83 f4 f5 f6"), Value(List{false, true, Value()})},
      {"text bytes as they are", Unhex("62 ff 00"), Value(std::string("\xff\0", 2))},
      {"map in any key order", Unhex("a2 61 62 01 61 61 02"), Value(Map{{"a", 2}, {"b", 1}})},
      {"256 levels", Nested(255, Unhex("80")), [] {
         // Built from the inside out: an empty list wrapped 255 times makes 256 levels, matching
         // 255 bytes of 81 followed by 80.
         Value v = Value(List{});
         for (int i = 0; i < 255; ++i) v = Value(List{v});
         return v;
       }()},
  };
  for (const auto& c : kCases) {
    Value v;
    base::Error err = DecodeValue(c.bytes, v);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(v, c.want) << c.name;
  }
}

TEST(CborDecode, DeclaredCountsDoNotMultiplyMemoryWithDepth) {
  // Nested arrays each declaring a million items, then a million bytes: every count is
  // within the bytes left, so only storage reserved by the declared count would make this
  // costly. The first item is already a fault (a lone break), so all the decode holds is what
  // it reserved; that is measured, not assumed. Reserving by the declared count would take a
  // million items' room at every level.
  constexpr size_t kItems = 1 << 20;
  // 9a 00 10 00 00 declares 0x100000 = 1048576 items, exactly kItems. The innermost array has just
  // that many bytes after it and each outer one has more, so every count passes the check against
  // the bytes left.
  auto nested = [&](int levels) {
    std::string bytes;
    for (int i = 0; i < levels; ++i) bytes += Unhex("9a 00 10 00 00");
    bytes.append(kItems, '\xff');
    return bytes;
  };
  const std::string values = nested(kMaxDepth);
  // The typed case below nests two vectors, so its input has two array levels as well.
  const std::string two_levels = nested(2);
  // Room for kMaxReserve items at each level, twice over, and a little more.
  const size_t value_bound = 2 * kMaxDepth * kMaxReserve * sizeof(Value) + (1 << 20);
  // The two levels store different things, vectors outside and integers inside, so the sizes of
  // both are added up.
  const size_t vector_bound =
      2 * kMaxReserve * (sizeof(std::vector<int64_t>) + sizeof(int64_t)) + (1 << 20);
  struct Case {
    const char* name;
    std::function<base::Error()> decode;
    size_t bound;
  };
  const Case kCases[] = {
      {"values",
       [&] {
         Value v;
         return DecodeValue(values, v);
       },
       value_bound},
      {"a typed list of values",
       [&] {
         std::vector<core::Value> typed;
         // The decoder only views these strings, so they are named locals that outlive the
         // lambdas; a temporary would not compile, because that constructor is deleted.
         Decoder d(values);
         return Codec<decltype(typed)>::Decode(d, typed);
       },
       value_bound},
      {"typed nested lists",
       [&] {
         std::vector<std::vector<int64_t>> typed;
         Decoder d(two_levels);
         return Codec<decltype(typed)>::Decode(d, typed);
       },
       vector_bound},
  };
  for (const Case& c : kCases) {
    base::Error err;
    size_t peak = PeakBytes([&] { err = c.decode(); });
    // The break byte comes after all the array heads, so this error proves that every level was
    // entered. A refusal at an earlier head would make the memory figure meaningless.
    EXPECT_NE(err.Text().find("indefinite"), std::string::npos) << c.name << ": " << err.Text();
    EXPECT_LE(peak, c.bound) << c.name;
    // Without this, a count that never ran would report 0 and pass the upper bound unnoticed.
    EXPECT_GT(peak, 0u) << c.name << ": nothing was counted";
  }
}

// Kept apart from the table of equal values because NaN is not equal to itself as a double. 7c 00
// has exponent 31 and mantissa 0, which is infinity; 7e 00 has the same exponent with a nonzero
// mantissa.
TEST(CborDecode, HalfFloatInfinityAndNaN) {
  Value inf, nan;
  ASSERT_FALSE(DecodeValue(Unhex("f9 7c 00"), inf));
  ASSERT_FALSE(DecodeValue(Unhex("f9 7e 00"), nan));
  ASSERT_TRUE(inf.IsFloat() && nan.IsFloat());
  EXPECT_TRUE(std::isinf(inf.AsFloat()));
  EXPECT_TRUE(std::isnan(nan.AsFloat()));
}

// Tries each bound and its neighbour: 3a 7f ff ff ff is -1 - 2147483647 = INT32_MIN and passes,
// while 3a 80 00 00 00 is one lower and fails. The last signed row reads -1 against a minimum of
// 0.
TEST(CborDecode, FixedWidthIntegersRefuseValuesOutOfRange) {
  struct Case {
    const char* hex;
    int64_t min, max;
    bool ok;
  };
  const Case kCases[] = {
      {"1a 7f ff ff ff", INT32_MIN, INT32_MAX, true},
      {"1a 80 00 00 00", INT32_MIN, INT32_MAX, false},
      {"3a 7f ff ff ff", INT32_MIN, INT32_MAX, true},
      {"3a 80 00 00 00", INT32_MIN, INT32_MAX, false},
      {"20", 0, 10, false},
  };
  for (const auto& c : kCases) {
    const std::string bytes = Unhex(c.hex);
    Decoder d(bytes);
    int64_t v = 0;
    // An error converts to true, so negating it gives whether the read succeeded.
    EXPECT_EQ(!d.ReadInt(v, c.min, c.max), c.ok) << c.hex;
  }
  struct UCase {
    const char* hex;
    uint64_t max;
    bool ok;
  };
  // For the unsigned reader, 18 ff is 255 and fits a limit of 255, while 19 01 00 is 256 and does
  // not. 20 is -1 and is refused even with the widest limit.
  const UCase kUnsigned[] = {
      {"1a ff ff ff ff", UINT32_MAX, true},
      {"1b 00 00 00 01 00 00 00 00", UINT32_MAX, false},
      {"18 ff", 255, true},
      {"19 01 00", 255, false},
      {"20", UINT64_MAX, false},
      {"1b ff ff ff ff ff ff ff ff", UINT64_MAX, true},
  };
  for (const auto& c : kUnsigned) {
    const std::string bytes = Unhex(c.hex);
    Decoder d(bytes);
    uint64_t v = 0;
    EXPECT_EQ(!d.ReadUint(v, c.max), c.ok) << c.hex;
  }
}

// Compares exact bytes, since a round trip alone would also accept a longer head. The map row
// shows the key order: "B" (42), "a" (61), "aa", "b" (62), then the key starting with c3, with a
// prefix before the longer key.
TEST(CborEncode, ShortestHeadsSortedKeysAndWideFloats) {
  struct Case {
    const char* name;
    Value value;
    const char* hex;
  };
  const Case kCases[] = {
      {"small", Value(23), "17"},
      {"one byte", Value(24), "1818"},
      {"two bytes", Value(256), "190100"},
      {"four bytes", Value(int64_t{65536}), "1a00010000"},
      {"eight bytes", Value(int64_t{1} << 32), "1b0000000100000000"},
      {"minus one", Value(-1), "20"},
      {"int64 min", Value(INT64_MIN), "3b7fffffffffffffff"},
      {"float is always 64-bit", Value(1.0), "fb3ff0000000000000"},
      {"zero float stays a float", Value(0.0), "fb0000000000000000"},
      {"text", Value("a"), "6161"},
      {"null", Value(), "f6"},
      {"keys in byte order", Value(Map{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"aa", 5}}),
       "a56142036161026261610561620162c3a904"},
      {"list with null", Value(List{Value(), true}), "82f6f5"},
  };
  for (const auto& c : kCases) {
    auto [bytes, err] = EncodeValue(c.value);
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(Hex(bytes), c.hex) << c.name;
    Value back;
    // Decoding the same bytes again shows that both directions agree, including that 0.0 comes
    // back as a float.
    ASSERT_FALSE(DecodeValue(bytes, back)) << c.name;
    EXPECT_EQ(back, c.value) << c.name;
  }
}

// The least an Object subclass needs to be put into a Value. It has no state, so Clone can simply
// make a new one.
class Opaque : public core::Object {
 public:
  bool Equals(const core::Object&) const override { return false; }
  std::string GoString() const override { return "opaque"; }
  std::shared_ptr<core::Object> Clone() const override { return std::make_shared<Opaque>(); }
};

// The object is the second item of a list, so the failure comes after the list head and the 1 have
// been written. EncodeValue must still return the error from that depth.
TEST(CborEncode, ObjectsFailInsteadOfTravellingAsSomethingElse) {
  auto [bytes, err] = EncodeValue(Value(List{1, Value(std::make_shared<Opaque>())}));
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("object"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace rpc
