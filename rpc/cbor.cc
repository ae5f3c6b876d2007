/*
 * Turns core::Value trees and single items into CBOR bytes and back. Encoding appends a head and
 * then its payload to one string; a container is a count followed by its items, so nothing has to
 * be patched afterwards. Decoding moves pos_ forward through the input: ReadHead parses one head,
 * and the Read and Enter methods check its type and size before using the payload. Whoever enters
 * a container reads exactly the returned count of items (or pairs) and then calls Leave, which
 * keeps depth_ in step with the nesting. ReadValue and Skip do this recursively, and each passes
 * an error up at once.
 */
#include "rpc/cbor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace rpc {
namespace {

// These four are whole head bytes, while the kInfo constants below are just the low five bits of a
// head. For major type 7 the two are related by 0xe0 | info, so false is 0xe0 | 20 = 0xf4.
constexpr uint8_t kFalse = 0xf4;
constexpr uint8_t kTrue = 0xf5;
constexpr uint8_t kNull = 0xf6;
constexpr uint8_t kFloat64 = 0xfb;

constexpr uint8_t kInfoFalse = 20;
constexpr uint8_t kInfoTrue = 21;
constexpr uint8_t kInfoNull = 22;
constexpr uint8_t kInfoUndefined = 23;
constexpr uint8_t kInfoFloat16 = 25;
constexpr uint8_t kInfoFloat32 = 26;
constexpr uint8_t kInfoFloat64 = 27;
// Unlike the kInfo values above, this one is tested for every major type, in ReadHead.
constexpr uint8_t kInfoIndefinite = 31;

const char* MajorName(Major m) {
  switch (m) {
    case Major::kUint:
      return "unsigned integer";
    case Major::kNegInt:
      return "negative integer";
    case Major::kBytes:
      return "byte string";
    case Major::kText:
      return "text string";
    case Major::kArray:
      return "array";
    case Major::kMap:
      return "map";
    case Major::kTag:
      return "tag";
    case Major::kSimple:
      return "simple value or float";
  }
  // Reached only by a value outside the eight enumerators, which three bits of a head byte cannot
  // produce.
  return "?";
}

// Widens a 16-bit float with ldexp, which is exact here because a double holds every half value.
// The sign is applied last, so it also covers zero and infinity.
double HalfToDouble(uint16_t h) {
  int exp = (h >> 10) & 0x1f;
  int mant = h & 0x3ff;
  double v;
  if (exp == 0) {
    // Exponent 0 has no implied leading bit, so the value is mant * 2^-24: 0x0001 gives 2^-24 and
    // 0x0000 gives 0.
    v = std::ldexp(mant, -24);
  } else if (exp == 31) {
    v = mant == 0 ? std::numeric_limits<double>::infinity()
                  : std::numeric_limits<double>::quiet_NaN();
  } else {
    // Adding 1024 restores the implied leading bit, and 25 is the bias 15 plus the 10 mantissa
    // bits. For 0x3c00, exp is 15 and mant 0, giving 1024 * 2^-10 = 1.0.
    v = std::ldexp(mant + 1024, exp - 25);
  }
  return (h & 0x8000) ? -v : v;
}

}  // namespace

// ---- Encoder ----

void Encoder::Head(Major major, uint64_t n) {
  // The major type fills the top three bits, leaving the low five for the inline value or the
  // width code that is or-ed in below.
  const uint8_t m = static_cast<uint8_t>(static_cast<uint8_t>(major) << 5);
  char b[9];
  size_t len;
  // Each branch takes the narrowest form that holds n, so equal numbers always get equal bytes. 23
  // as an unsigned integer is the single byte 0x17; 24 no longer fits inline, because 24 to 27 are
  // width codes, and becomes 0x18 0x18.
  if (n < 24) {
    b[0] = static_cast<char>(m | n);
    len = 1;
  } else if (n <= 0xff) {
    b[0] = static_cast<char>(m | 24);
    b[1] = static_cast<char>(n);
    len = 2;
  } else if (n <= 0xffff) {
    b[0] = static_cast<char>(m | 25);
    b[1] = static_cast<char>(n >> 8);
    b[2] = static_cast<char>(n);
    len = 3;
  } else if (n <= 0xffffffff) {
    b[0] = static_cast<char>(m | 26);
    // Shifting from the top writes the most significant byte first whatever the host's byte order:
    // 65536 becomes 1a 00 01 00 00.
    for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<char>(n >> (24 - 8 * i));
    len = 5;
  } else {
    b[0] = static_cast<char>(m | 27);
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(n >> (56 - 8 * i));
    len = 9;
  }
  buf_.append(b, len);
}

void Encoder::Null() { buf_.push_back(static_cast<char>(kNull)); }

void Encoder::Bool(bool b) { buf_.push_back(static_cast<char>(b ? kTrue : kFalse)); }

void Encoder::Int(int64_t i) {
  if (i >= 0) {
    Head(Major::kUint, static_cast<uint64_t>(i));
  } else {
    // -1 - i without overflow: the bitwise complement.
    Head(Major::kNegInt, ~static_cast<uint64_t>(i));
  }
}

void Encoder::Uint(uint64_t u) { Head(Major::kUint, u); }

void Encoder::Float(double d) {
  uint64_t bits;
  // memcpy reads the bit pattern without breaking the aliasing rules; the shifts below then put it
  // in big-endian order.
  std::memcpy(&bits, &d, sizeof bits);
  char b[9];
  b[0] = static_cast<char>(kFloat64);
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  buf_.append(b, 9);
}

void Encoder::Text(std::string_view s) {
  // The length counts bytes, not characters, which is also how ReadTextView consumes it.
  Head(Major::kText, s.size());
  buf_.append(s.data(), s.size());
}

void Encoder::ArrayHeader(uint64_t n) { Head(Major::kArray, n); }

void Encoder::MapHeader(uint64_t n) { Head(Major::kMap, n); }

void Encoder::Value(const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::kNull:
      Null();
      return;
    case core::Value::Kind::kBool:
      Bool(v.AsBool());
      return;
    case core::Value::Kind::kInt:
      Int(v.AsInt());
      return;
    case core::Value::Kind::kFloat:
      Float(v.AsFloat());
      return;
    case core::Value::Kind::kString:
      Text(v.AsString());
      return;
    case core::Value::Kind::kList:
      ArrayHeader(v.AsList().size());
      // The header has already promised size() items, so each element must write exactly one. A
      // failing element writes none, and the recorded error is what tells the caller to drop the
      // buffer.
      for (const auto& x : v.AsList()) Value(x);
      return;
    case core::Value::Kind::kMap:
      MapHeader(v.AsMap().size());
      for (const auto& [k, x] : v.AsMap()) {
        Text(k);
        Value(x);
      }
      return;
    case core::Value::Kind::kObject:
      // Objects belong to higher layers and have no agreed form on the wire; sending
      // something else in their place would corrupt the value silently.
      Fail(base::Error::New("rpc: cbor: a value of kind object cannot be encoded"));
      return;
  }
}

void Encoder::Fail(base::Error err) {
  // Encoding goes on after a failure, so later errors may arrive here; keeping the first one
  // reports the original cause.
  if (!err_) err_ = std::move(err);
}

// ---- Decoder ----

base::Error Decoder::Errorf(std::string_view what) const {
  // The offset is wherever pos_ stands now. Readers that have already moved past a head set pos_
  // back to its start before calling this, so that the message points at the offending item.
  return base::Errorf("rpc: cbor: {} at byte {}", what, pos_);
}

base::Result<Major> Decoder::PeekMajor() const {
  // The kUint here is only a filler for the result; callers must look at the error before the
  // major type.
  if (AtEnd()) return {Major::kUint, Errorf("unexpected end of input")};
  return {static_cast<Major>(static_cast<uint8_t>(data_[pos_]) >> 5), base::Error()};
}

bool Decoder::TryNull() {
  // Compares the whole byte, and moves only on a match, so after false the same item can still be
  // read by another method. End of input is simply false, not an error.
  if (!AtEnd() && static_cast<uint8_t>(data_[pos_]) == kNull) {
    ++pos_;
    return true;
  }
  return false;
}

// Parses one head into major, info and arg. pos_ moves only on success, so after an error it still
// stands on the head byte.
base::Error Decoder::ReadHead(Head& h) {
  if (AtEnd()) return Errorf("unexpected end of input");
  const uint8_t b = static_cast<uint8_t>(data_[pos_]);
  h.major = static_cast<Major>(b >> 5);
  h.info = b & 0x1f;
  if (h.info < 24) {
    // Small values sit in the head itself, so arg and info are equal and nothing follows.
    h.arg = h.info;
    ++pos_;
    return base::Error();
  }
  // Must come before the next test, which would otherwise report 31 as reserved; what is left for
  // that test is 28 to 30.
  if (h.info == kInfoIndefinite) return Errorf("indefinite length or break not supported");
  if (h.info > 27) return Errorf("reserved additional information");
  // Codes 24, 25, 26 and 27 give 1, 2, 4 and 8 following bytes. remaining() still includes the
  // head byte, hence 1 + n below.
  const size_t n = size_t{1} << (h.info - 24);
  if (remaining() < 1 + n) return Errorf("unexpected end of input");
  uint64_t arg = 0;
  // Longer forms than needed are accepted: 18 05 yields 5, the same as 05.
  for (size_t i = 0; i < n; ++i) arg = arg << 8 | static_cast<uint8_t>(data_[pos_ + 1 + i]);
  h.arg = arg;
  pos_ += 1 + n;
  return base::Error();
}

base::Error Decoder::Expect(Major want, Head& h) {
  const size_t start = pos_;
  if (base::Error err = ReadHead(h)) return err;
  if (h.major != want) {
    // h stays filled in after a mismatch, so the message can name the type found, while the rewind
    // leaves the item unread.
    pos_ = start;
    return Errorf(fmt::format("expected {}, got {}", MajorName(want), MajorName(h.major)));
  }
  return base::Error();
}

base::Error Decoder::Enter() {
  // Counts before comparing, so the 256th open container passes and the 257th fails.
  if (++depth_ > kMaxDepth) return Errorf("nesting deeper than 256 levels");
  return base::Error();
}

base::Error Decoder::ReadBool(bool& out) {
  const size_t start = pos_;
  Head h;
  if (base::Error err = Expect(Major::kSimple, h)) return err;
  // Tests info and not arg, because a simple value in the two-byte form has info 24: f8 14 carries
  // arg 20 but is not false.
  if (h.info == kInfoFalse || h.info == kInfoTrue) {
    out = h.info == kInfoTrue;
    return base::Error();
  }
  pos_ = start;
  return Errorf("expected a boolean");
}

base::Error Decoder::ReadInt(int64_t& out, int64_t min, int64_t max) {
  const size_t start = pos_;
  Head h;
  if (base::Error err = ReadHead(h)) return err;
  if (h.major == Major::kUint) {
    // The sign test has to come first: a negative max cast to uint64_t would become a huge bound
    // and let everything through.
    if (max < 0 || h.arg > static_cast<uint64_t>(max)) {
      pos_ = start;
      return Errorf(fmt::format("integer {} out of range", h.arg));
    }
    out = static_cast<int64_t>(h.arg);
    return base::Error();
  }
  if (h.major == Major::kNegInt) {
    // The first test keeps the cast in range and guards the second. With arg at INT64_MAX, -1 -
    // arg is exactly INT64_MIN, so the subtraction cannot overflow.
    if (h.arg > static_cast<uint64_t>(INT64_MAX) || -1 - static_cast<int64_t>(h.arg) < min) {
      pos_ = start;
      // Printed as an unevaluated -1-n because the result itself may not fit in an int64_t.
      return Errorf(fmt::format("integer -1-{} out of range", h.arg));
    }
    out = -1 - static_cast<int64_t>(h.arg);
    return base::Error();
  }
  pos_ = start;
  return Errorf(fmt::format("expected an integer, got {}", MajorName(h.major)));
}

base::Error Decoder::ReadUint(uint64_t& out, uint64_t max) {
  const size_t start = pos_;
  Head h;
  if (base::Error err = ReadHead(h)) return err;
  if (h.major == Major::kUint) {
    if (h.arg > max) {
      pos_ = start;
      return Errorf(fmt::format("integer {} out of range", h.arg));
    }
    out = h.arg;
    return base::Error();
  }
  pos_ = start;
  // A negative number gets its own message, since it is an integer but can never fit an unsigned
  // target.
  if (h.major == Major::kNegInt) return Errorf("negative integer for an unsigned field");
  return Errorf(fmt::format("expected an unsigned integer, got {}", MajorName(h.major)));
}

// Works on a head already consumed: ReadHead has gathered the float's bytes into arg as a
// big-endian integer, so only the bits need reinterpreting. Any other info leaves out untouched
// and returns an error.
base::Error Decoder::FloatFrom(const Head& h, double& out) const {
  switch (h.info) {
    case kInfoFloat16:
      out = HalfToDouble(static_cast<uint16_t>(h.arg));
      return base::Error();
    case kInfoFloat32: {
      const uint32_t bits = static_cast<uint32_t>(h.arg);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      out = f;
      return base::Error();
    }
    case kInfoFloat64: {
      const uint64_t bits = h.arg;
      std::memcpy(&out, &bits, sizeof out);
      return base::Error();
    }
  }
  return Errorf("expected a float");
}

base::Error Decoder::ReadFloat(double& out) {
  const size_t start = pos_;
  Head h;
  if (base::Error err = Expect(Major::kSimple, h)) return err;
  if (base::Error err = FloatFrom(h, out)) {
    // The head has been consumed by now, so FloatFrom's own error would carry the offset after it.
    // The rewind and a fresh error point at the item. Integers never get this far, as Expect
    // admits only major type 7.
    pos_ = start;
    return Errorf("expected a float");
  }
  return base::Error();
}

base::Error Decoder::ReadTextView(std::string_view& out) {
  const size_t start = pos_;
  Head h;
  if (base::Error err = Expect(Major::kText, h)) return err;
  // Compared in 64 bits before any narrowing or addition, so a huge declared length can neither
  // wrap pos_ nor be cut down to a small one.
  if (h.arg > remaining()) {
    // Saved before the rewind, because remaining() is computed from pos_ and would grow by the
    // size of the head.
    const size_t left = remaining();
    pos_ = start;
    return Errorf(fmt::format("text length {} exceeds the {} bytes left", h.arg, left));
  }
  out = data_.substr(pos_, static_cast<size_t>(h.arg));
  pos_ += static_cast<size_t>(h.arg);
  return base::Error();
}

base::Error Decoder::ReadText(std::string& out) {
  std::string_view v;
  if (base::Error err = ReadTextView(v)) return err;
  // Copies the bytes, so unlike the view the result does not depend on the input staying alive.
  out.assign(v.data(), v.size());
  return base::Error();
}

base::Error Decoder::EnterArray(uint64_t& count) {
  const size_t start = pos_;
  Head h;
  if (base::Error err = Expect(Major::kArray, h)) return err;
  if (h.arg > remaining()) {
    const size_t left = remaining();
    pos_ = start;
    return Errorf(fmt::format("array count {} exceeds the {} bytes left", h.arg, left));
  }
  // Entered only after the count is accepted, and count is set only once the level is open, so a
  // caller that gets a count also owes a Leave.
  if (base::Error err = Enter()) return err;
  count = h.arg;
  return base::Error();
}

base::Error Decoder::EnterMap(uint64_t& count) {
  const size_t start = pos_;
  Head h;
  if (base::Error err = Expect(Major::kMap, h)) return err;
  // A pair takes at least two bytes. Dividing what is left avoids the overflow that doubling the
  // count could cause: a3 61 61 01 declares 3 pairs with 3 bytes left, and 3 > 1 is refused.
  if (h.arg > remaining() / 2) {
    const size_t left = remaining();
    pos_ = start;
    return Errorf(fmt::format("map count {} exceeds the {} bytes left", h.arg, left));
  }
  if (base::Error err = Enter()) return err;
  count = h.arg;
  return base::Error();
}

// Peeks at the major type and hands the item to the matching reader. At each level out is assigned
// only after the item has been read completely, so a failed read leaves it as it was.
base::Error Decoder::ReadValue(core::Value& out) {
  const size_t start = pos_;
  auto [major, perr] = PeekMajor();
  if (perr) return perr;
  switch (major) {
    case Major::kUint:
    case Major::kNegInt: {
      int64_t i = 0;
      if (base::Error err = ReadInt(i)) return err;
      out = core::Value(i);
      return base::Error();
    }
    case Major::kText: {
      std::string_view s;
      if (base::Error err = ReadTextView(s)) return err;
      out = core::Value(std::string(s));
      return base::Error();
    }
    case Major::kArray: {
      uint64_t n = 0;
      if (base::Error err = EnterArray(n)) return err;
      core::List list;
      list.reserve(static_cast<size_t>(std::min(n, kMaxReserve)));
      for (uint64_t i = 0; i < n; ++i) {
        // The new element is filled in place. Its reference stays valid during the recursion
        // because nested calls work on lists of their own.
        if (base::Error err = ReadValue(list.emplace_back())) return err;
      }
      Leave();
      out = core::Value(std::move(list));
      return base::Error();
    }
    case Major::kMap: {
      uint64_t n = 0;
      if (base::Error err = EnterMap(n)) return err;
      core::Map map;
      for (uint64_t i = 0; i < n; ++i) {
        // Checked here so that a wrong key is reported as such, and not with the general type
        // mismatch that ReadTextView would give.
        if (AtEnd() || static_cast<Major>(static_cast<uint8_t>(data_[pos_]) >> 5) != Major::kText) {
          return Errorf("map key is not a text string");
        }
        std::string_view key;
        if (base::Error err = ReadTextView(key)) return err;
        core::Value v;
        if (base::Error err = ReadValue(v)) return err;
        // Keys usually arrive sorted, so the end is the right hint.
        auto it = map.lower_bound(key);
        // With a repeated key the last value wins: a2 61 61 01 61 61 02 decodes to one entry, "a"
        // = 2. A std::string is built from the view only when the key is new.
        if (it != map.end() && it->first == key) {
          it->second = std::move(v);
        } else {
          map.emplace_hint(it, std::string(key), std::move(v));
        }
      }
      Leave();
      out = core::Value(std::move(map));
      return base::Error();
    }
    case Major::kSimple: {
      Head h;
      if (base::Error err = ReadHead(h)) return err;
      switch (h.info) {
        case kInfoFalse:
          out = core::Value(false);
          return base::Error();
        case kInfoTrue:
          out = core::Value(true);
          return base::Error();
        case kInfoNull:
          out = core::Value();
          return base::Error();
        case kInfoFloat16:
        case kInfoFloat32:
        case kInfoFloat64: {
          double d = 0;
          // The result needs no check, since the three case labels are exactly the widths
          // FloatFrom handles.
          FloatFrom(h, d);
          out = core::Value(d);
          return base::Error();
        }
      }
      // ReadHead has moved past the item, so step back for the error's offset.
      pos_ = start;
      return Errorf(h.info == kInfoUndefined ? "undefined is not supported"
                                             : "unsupported simple value");
    }
    case Major::kBytes:
      return Errorf("byte strings are not supported");
    case Major::kTag:
      return Errorf("tags are not supported");
  }
  // The cases above cover all eight values of a three-bit major type, so no input byte leads here.
  return Errorf("unknown item");
}

base::Error Decoder::Skip() {
  core::Value ignored;
  // Skipping shares the rules (and limits) of reading, so an unknown key cannot hide bytes
  // that a known one would refuse.
  auto [major, perr] = PeekMajor();
  if (perr) return perr;
  switch (major) {
    case Major::kArray: {
      uint64_t n = 0;
      if (base::Error err = EnterArray(n)) return err;
      // Containers are walked item by item and nothing is stored, while EnterArray still counts
      // the level, so the depth limit holds here too.
      for (uint64_t i = 0; i < n; ++i) {
        if (base::Error err = Skip()) return err;
      }
      Leave();
      return base::Error();
    }
    case Major::kMap: {
      uint64_t n = 0;
      if (base::Error err = EnterMap(n)) return err;
      for (uint64_t i = 0; i < n; ++i) {
        std::string_view key;
        if (AtEnd() || static_cast<Major>(static_cast<uint8_t>(data_[pos_]) >> 5) != Major::kText) {
          return Errorf("map key is not a text string");
        }
        if (base::Error err = ReadTextView(key)) return err;
        if (base::Error err = Skip()) return err;
      }
      Leave();
      return base::Error();
    }
    case Major::kText: {
      std::string_view s;
      // Takes only a view, which saves the string copy that ReadValue would make.
      return ReadTextView(s);
    }
    default:
      // Numbers and simple values are decoded and dropped, so an integer beyond int64 fails here
      // too, as do byte strings and tags.
      return ReadValue(ignored);
  }
}

base::Error DecodeValue(std::string_view data, core::Value& out) {
  Decoder d(data);
  if (base::Error err = d.ReadValue(out)) return err;
  // By now out holds the decoded value, so callers must go by the returned error and not by
  // whether out changed.
  if (!d.AtEnd()) return d.Errorf("trailing bytes after the item");
  return base::Error();
}

base::Result<std::string> EncodeValue(const core::Value& v) {
  Encoder e;
  e.Value(v);
  // Must be tested before Take, since a failed encoding leaves a partial buffer that must not be
  // handed out.
  if (e.err()) return {std::string(), e.err()};
  return {e.Take(), base::Error()};
}

}  // namespace rpc
