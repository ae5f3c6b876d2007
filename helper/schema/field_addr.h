#pragma once
// Field addresses: an attribute path as a list of parts (attribute names, list indexes, set
// codes, map keys, and the count parts "#" and "%"). Joined with "." an address is the flat
// key of stored state and diffs. The empty address is the whole resource.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/schema/schema.h"

namespace schema {

using FieldAddress = std::vector<std::string>;

// The schemas met along the address, outermost first; empty when it does not resolve. The
// root object (over m) is only reported for the empty address. Synthetic schemas (counts,
// map element types, objects over a resource's fields) are owned by the result; the root
// object refers to m, which must outlive the result.
std::vector<SchemaPtr> addrToSchema(const FieldAddress& addr, const schemaMap& m);

// Splits a flat key at "."; the empty key is the empty address.
FieldAddress SplitKey(std::string_view key);
// Joins with ".".
std::string JoinAddress(const FieldAddress& addr);
// The source-like literal of an address: []string{"a", "b"}.
std::string AddressGoString(const FieldAddress& addr);

// A part that reads as a decimal integer (optionally signed): a list index.
bool IsDecimalInteger(std::string_view s);

// The level a typed read of ResourceData wants.
using getSource = uint8_t;
inline constexpr getSource getSourceState = 1;
inline constexpr getSource getSourceConfig = 2;
inline constexpr getSource getSourceDiff = 4;
inline constexpr getSource getSourceSet = 8;
inline constexpr getSource getSourceExact = 16;
inline constexpr getSource getSourceLevelMask = 15;
// The constant's name, or "getSource(%d)".
std::string getSourceString(getSource s);

}  // namespace schema
