#pragma once
// CBOR (RFC 8949) writing and reading for the RPC record encoding.
//
// Encoder appends items to a byte buffer it owns. It writes definite lengths only, the
// shortest integer and length heads, and every float as a 64-bit float (0xfb). The first
// failure (a value that cannot travel) is kept in err(); the bytes are then meaningless and
// rpc::Encode returns the error instead of them.
//
// Decoder reads items from a byte view that the caller keeps alive. It refuses, with a decode
// error and never by truncating:
//   - indefinite lengths (additional info 31) and the reserved heads 28..30;
//   - tags (major type 6), undefined (0xf7) and the simple values other than false, true, null;
//   - integers outside the range of the target (int64 for values of any type);
//   - non-text map keys in values of any type and in records;
//   - containers nested deeper than kMaxDepth;
//   - declared counts and lengths larger than the bytes left.
// Because every count is checked against the bytes left and storage is reserved only a little
// ahead of the items decoded, decoding allocates at most a small multiple of the input size.
//
// Encoder and Decoder are single-threaded objects; use one per message.
//
// Why hand-written and not nlohmann-json's CBOR: nlohmann decodes into its own document
// first and only then into our records, which costs a second allocation-heavy pass, and its
// reader accepts what we must refuse (indefinite lengths; negative integers below int64's
// range wrap; nesting has no depth limit). Writing straight into the byte buffer
// and reading straight into the records measured several times faster (docs/benchmarks.md,
// rpc_bench.cc has both forms side by side).
//
// Byte forms used (first byte = major type << 5 | additional info):
//   0x00..0x1b  unsigned integer      0x20..0x3b  negative integer (-1 - n)
//   0x60..0x7b  text string           0x80..0x9b  array of n items
//   0xa0..0xbb  map of n pairs        0xf4 false  0xf5 true  0xf6 null
//   0xf9 / 0xfa / 0xfb  16 / 32 / 64-bit float (decoders accept all three)
//   additional info 0..23 inline, 24 / 25 / 26 / 27 = 1 / 2 / 4 / 8 bytes big-endian follow.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/value.h"

namespace rpc {

// Containers nested deeper than this are a decode error.
inline constexpr int kMaxDepth = 256;

// Room reserved ahead for a container's items at most; beyond it storage grows with the
// items that actually decode. Reserving the whole declared count at every level of a nested
// input would multiply the memory by the depth.
inline constexpr uint64_t kMaxReserve = 1024;

enum class Major : uint8_t {
  kUint = 0,
  kNegInt = 1,
  kBytes = 2,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,  // false, true, null, undefined, floats
};

class Encoder {
 public:
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void Null();
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Float(double d);
  void Text(std::string_view s);
  void ArrayHeader(uint64_t n);
  void MapHeader(uint64_t n);
  // A value of any type; map keys come out in byte order (core::Map keeps them so).
  void Value(const core::Value& v);

  // Records the first failure; the bytes written so far are then meaningless.
  void Fail(base::Error err);
  const base::Error& err() const { return err_; }

  const std::string& bytes() const { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  void Head(Major major, uint64_t n);

  std::string buf_;
  base::Error err_;
};

class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}
  Decoder(std::string&&) = delete;  // the bytes must outlive the decoder
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool AtEnd() const { return pos_ >= data_.size(); }
  size_t offset() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }

  // The major type of the next item (after checking one byte is there).
  base::Result<Major> PeekMajor() const;
  // True (and consumed) when the next item is null.
  bool TryNull();
  // Consumes every byte left (for arguments that are ignored whatever they hold).
  void Discard() { pos_ = data_.size(); }

  base::Error ReadBool(bool& out);
  // Any CBOR integer in [min, max]; outside is a decode error.
  base::Error ReadInt(int64_t& out, int64_t min = INT64_MIN, int64_t max = INT64_MAX);
  base::Error ReadUint(uint64_t& out, uint64_t max = UINT64_MAX);
  // A 16, 32 or 64-bit float.
  base::Error ReadFloat(double& out);
  base::Error ReadText(std::string& out);
  // A text string's bytes as a view into the input.
  base::Error ReadTextView(std::string_view& out);

  // Container heads. Each successful call enters one nesting level that the matching Leave()
  // must end; the count is checked against the bytes left (one byte per item at least).
  base::Error EnterArray(uint64_t& count);
  base::Error EnterMap(uint64_t& count);
  void Leave() { --depth_; }

  // A value of any type: integers as int64, floats as double, arrays as lists, maps (text
  // keys only) as maps.
  base::Error ReadValue(core::Value& out);

  // Skips one well-formed item under the same rules.
  base::Error Skip();

  // A decode error at the current offset.
  base::Error Errorf(std::string_view what) const;

 private:
  struct Head {
    Major major;
    uint8_t info;
    uint64_t arg;
  };
  base::Error ReadHead(Head& h);
  base::Error Expect(Major want, Head& h);
  base::Error Enter();
  base::Error FloatFrom(const Head& h, double& out) const;

  std::string_view data_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Decodes exactly one value of any type filling all of data.
base::Error DecodeValue(std::string_view data, core::Value& out);
// Encodes one value of any type.
base::Result<std::string> EncodeValue(const core::Value& v);

}  // namespace rpc
