#pragma once
// The record codec: how a C++ type travels as one CBOR item.
//
// A type T travels when rpc::Codec<T> exists. This header provides codecs for bool, the
// integer types (range-checked on decoding: a 32-bit id that does not fit is a decode error),
// double, std::string, core::Value, std::vector<T>, std::map<std::string, T> and
// std::shared_ptr<T> (a reference: absent = null, and an absent field is not sent). A
// component makes its own record travel by listing its fields once:
//
//   struct ResourceProviderApplyArgs {
//     std::shared_ptr<core::InstanceInfo> Info;
//     std::shared_ptr<core::InstanceState> State;
//     std::shared_ptr<core::InstanceDiff> Diff;
//   };
//   // At global scope (an explicit specialisation must be outside your own namespace):
//   template <>
//   struct rpc::Codec<plugin::ResourceProviderApplyArgs>
//       : rpc::Record<plugin::ResourceProviderApplyArgs> {
//     static void Fields(rpc::Fields<plugin::ResourceProviderApplyArgs>& f) {
//       f("Info", &plugin::ResourceProviderApplyArgs::Info);
//       f("State", &plugin::ResourceProviderApplyArgs::State);
//       f("Diff", &plugin::ResourceProviderApplyArgs::Diff);
//     }
//   };
//
//   auto [bytes, err] = rpc::Encode(args);              // one CBOR item
//   plugin::ResourceProviderApplyArgs back;
//   base::Error derr = rpc::Decode(bytes, back);        // exactly one item, nothing after it
//
// A record travels as a CBOR map keyed by the field names given to Fields (any order there;
// the encoder sorts the keys bytewise). Fields holding their zero value are not sent (empty
// text, 0, false, empty list or map, absent reference, a by-value record whose fields are all
// zero, a null core::Value); missing keys leave the field as it was (zero in a fresh record);
// unknown keys are skipped; a known key whose value has the wrong kind is a decode error.
// null is accepted as "absent" for references, lists, maps and records, and is a decode error
// for text, numbers and booleans.
//
// A hand-written codec provides the same three static functions as Record does:
//   static bool IsZero(const T&);                      // true: not sent as a field
//   static void Encode(rpc::Encoder&, const T&);       // exactly one item; Fail() on error
//   static base::Error Decode(rpc::Decoder&, T& out);  // exactly one item into out
//
// Codecs are stateless; the functions may be called from any thread.

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/value.h"
#include "rpc/cbor.h"

namespace rpc {

template <class T, class Enable = void>
struct Codec;  // specialise for each type that travels

// An argument or reply that carries nothing: encodes as null; decoding accepts and ignores
// any bytes at all (operations whose argument is "an empty value of any type"). Only for a
// whole argument or reply: as a field it would swallow the rest of the record.
struct Empty {};

// A record without fields: encodes as the empty map {}; decodes any map (its keys ignored)
// or null.
struct EmptyRecord {};

// ---- Encoding and decoding whole items ----

template <class T>
void EncodeTo(Encoder& e, const T& v) {
  Codec<T>::Encode(e, v);
}

// One CBOR item holding v, or the encoder's error.
template <class T>
base::Result<std::string> Encode(const T& v) {
  Encoder e;
  Codec<T>::Encode(e, v);
  if (e.err()) return {std::string(), e.err()};
  return {e.Take(), base::Error()};
}

// Decodes exactly one item filling all of data into out (a fresh, zero value).
template <class T>
base::Error Decode(std::string_view data, T& out) {
  Decoder d(data);
  if (base::Error err = Codec<T>::Decode(d, out)) return err;
  if (!d.AtEnd()) return d.Errorf("trailing bytes after the item");
  return base::Error();
}

// ---- Records ----

// The field list of record T, built once from Codec<T>::Fields.
template <class T>
class Fields {
 public:
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  template <class F>
  void operator()(std::string_view name, F T::*member) {
    Entry entry;
    entry.name = std::string(name);
    entry.is_zero = [member](const T& r) { return Codec<F>::IsZero(r.*member); };
    entry.encode = [member](Encoder& e, const T& r) { Codec<F>::Encode(e, r.*member); };
    entry.decode = [member](Decoder& d, T& r) {
      // A fresh value each time, so that a repeated key replaces rather than appends.
      F value{};
      if (base::Error err = Codec<F>::Decode(d, value)) return err;
      r.*member = std::move(value);
      return base::Error();
    };
    entries_.push_back(std::move(entry));
  }

 private:
  template <class>
  friend struct Record;
  Fields() = default;

  struct Entry {
    std::string name;
    std::function<bool(const T&)> is_zero;
    std::function<void(Encoder&, const T&)> encode;
    std::function<base::Error(Decoder&, T&)> decode;
  };
  std::vector<Entry> entries_;  // sorted by name once built
};

// Base of a record's codec; the derived Codec<T> supplies static Fields(Fields<T>&).
template <class T>
struct Record {
  static bool IsZero(const T& r) {
    for (const auto& f : Table().entries_) {
      if (!f.is_zero(r)) return false;
    }
    return true;
  }

  static void Encode(Encoder& e, const T& r) {
    const auto& entries = Table().entries_;
    // The map head needs the count of fields sent, so the zero tests run first; their
    // results are kept in a bit mask (records have far fewer than 64 fields).
    static_assert(sizeof(uint64_t) * 8 == 64);
    uint64_t send = 0;
    uint64_t count = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].is_zero(r)) {
        send |= uint64_t{1} << i;
        ++count;
      }
    }
    e.MapHeader(count);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!(send >> i & 1)) continue;
      e.Text(entries[i].name);
      entries[i].encode(e, r);
    }
  }

  static base::Error Decode(Decoder& d, T& r) {
    if (d.TryNull()) return base::Error();
    uint64_t n = 0;
    if (base::Error err = d.EnterMap(n)) return err;
    const auto& entries = Table().entries_;
    for (uint64_t i = 0; i < n; ++i) {
      std::string_view key;
      if (base::Error err = d.ReadTextView(key)) return err;
      auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                 [](const auto& e, std::string_view k) { return e.name < k; });
      base::Error err = (it != entries.end() && it->name == key) ? it->decode(d, r) : d.Skip();
      if (err) return err;
    }
    d.Leave();
    return base::Error();
  }

 private:
  static const Fields<T>& Table() {
    static const Fields<T>* table = [] {
      auto* f = new Fields<T>();  // lives for the program, like the type itself
      Codec<T>::Fields(*f);
      if (f->entries_.size() > 64) std::abort();  // a record with more fields needs a wider mask
      std::sort(f->entries_.begin(), f->entries_.end(),
                [](const auto& a, const auto& b) { return a.name < b.name; });
      return f;
    }();
    return *table;
  }
};

// ---- Codecs of the basic kinds ----

template <>
struct Codec<bool> {
  static bool IsZero(bool b) { return !b; }
  static void Encode(Encoder& e, bool b) { e.Bool(b); }
  static base::Error Decode(Decoder& d, bool& out) { return d.ReadBool(out); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool IsZero(T v) { return v == 0; }
  static void Encode(Encoder& e, T v) {
    if constexpr (std::is_signed_v<T>) {
      e.Int(static_cast<int64_t>(v));
    } else {
      e.Uint(static_cast<uint64_t>(v));
    }
  }
  static base::Error Decode(Decoder& d, T& out) {
    if constexpr (std::is_signed_v<T>) {
      int64_t v = 0;
      base::Error err =
          d.ReadInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!err) out = static_cast<T>(v);
      return err;
    } else {
      uint64_t v = 0;
      base::Error err = d.ReadUint(v, std::numeric_limits<T>::max());
      if (!err) out = static_cast<T>(v);
      return err;
    }
  }
};

// Enumerations travel as their underlying integer.
template <class T>
struct Codec<T, std::enable_if_t<std::is_enum_v<T>>> {
  using U = std::underlying_type_t<T>;
  static bool IsZero(T v) { return static_cast<U>(v) == 0; }
  static void Encode(Encoder& e, T v) { Codec<U>::Encode(e, static_cast<U>(v)); }
  static base::Error Decode(Decoder& d, T& out) {
    U v{};
    base::Error err = Codec<U>::Decode(d, v);
    if (!err) out = static_cast<T>(v);
    return err;
  }
};

template <>
struct Codec<double> {
  // A float field is zero when it holds exactly 0.0 (either sign).
  static bool IsZero(double v) { return v == 0; }
  static void Encode(Encoder& e, double v) { e.Float(v); }
  static base::Error Decode(Decoder& d, double& out) { return d.ReadFloat(out); }
};

template <>
struct Codec<std::string> {
  static bool IsZero(const std::string& s) { return s.empty(); }
  static void Encode(Encoder& e, const std::string& s) { e.Text(s); }
  static base::Error Decode(Decoder& d, std::string& out) { return d.ReadText(out); }
};

template <>
struct Codec<core::Value> {
  static bool IsZero(const core::Value& v) { return v.IsNull(); }
  static void Encode(Encoder& e, const core::Value& v) { e.Value(v); }
  static base::Error Decode(Decoder& d, core::Value& out) { return d.ReadValue(out); }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static bool IsZero(const std::vector<T, A>& v) { return v.empty(); }
  static void Encode(Encoder& e, const std::vector<T, A>& v) {
    e.ArrayHeader(v.size());
    for (const auto& x : v) Codec<T>::Encode(e, x);
  }
  static base::Error Decode(Decoder& d, std::vector<T, A>& out) {
    out.clear();
    if (d.TryNull()) return base::Error();
    uint64_t n = 0;
    if (base::Error err = d.EnterArray(n)) return err;
    out.reserve(static_cast<size_t>(std::min(n, kMaxReserve)));
    for (uint64_t i = 0; i < n; ++i) {
      out.emplace_back();
      if (base::Error err = Codec<T>::Decode(d, out.back())) return err;
    }
    d.Leave();
    return base::Error();
  }
};

// Maps keyed by text. std::less orders std::string bytewise, which is the order on the wire.
template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  static_assert(std::is_same_v<C, std::less<>> || std::is_same_v<C, std::less<std::string>>,
                "maps travel in bytewise key order");
  using M = std::map<std::string, T, C, A>;
  static bool IsZero(const M& m) { return m.empty(); }
  static void Encode(Encoder& e, const M& m) {
    e.MapHeader(m.size());
    for (const auto& [k, v] : m) {
      e.Text(k);
      Codec<T>::Encode(e, v);
    }
  }
  static base::Error Decode(Decoder& d, M& out) {
    out.clear();
    if (d.TryNull()) return base::Error();
    uint64_t n = 0;
    if (base::Error err = d.EnterMap(n)) return err;
    for (uint64_t i = 0; i < n; ++i) {
      std::string key;
      if (base::Error err = d.ReadText(key)) return err;
      T value{};
      if (base::Error err = Codec<T>::Decode(d, value)) return err;
      out.insert_or_assign(std::move(key), std::move(value));
    }
    d.Leave();
    return base::Error();
  }
};

// A reference, possibly absent: absent travels as null (inside lists and maps) or not at all
// (as a field); a present one as the value it refers to.
template <class T>
struct Codec<std::shared_ptr<T>> {
  static bool IsZero(const std::shared_ptr<T>& p) { return p == nullptr; }
  static void Encode(Encoder& e, const std::shared_ptr<T>& p) {
    if (p) {
      Codec<std::remove_const_t<T>>::Encode(e, *p);
    } else {
      e.Null();
    }
  }
  static base::Error Decode(Decoder& d, std::shared_ptr<T>& out) {
    out.reset();
    if (d.TryNull()) return base::Error();
    auto p = std::make_shared<std::remove_const_t<T>>();
    if (base::Error err = Codec<std::remove_const_t<T>>::Decode(d, *p)) return err;
    out = std::move(p);
    return base::Error();
  }
};

template <>
struct Codec<Empty> {
  static bool IsZero(const Empty&) { return true; }
  static void Encode(Encoder& e, const Empty&) { e.Null(); }
  static base::Error Decode(Decoder& d, Empty&);
};

template <>
struct Codec<EmptyRecord> {
  static bool IsZero(const EmptyRecord&) { return true; }
  static void Encode(Encoder& e, const EmptyRecord&) { e.MapHeader(0); }
  static base::Error Decode(Decoder& d, EmptyRecord&);
};

}  // namespace rpc
