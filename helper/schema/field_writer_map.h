#pragma once
// MapFieldWriter: turns typed values into the flat text attributes of stored state. Only
// whole top-level attributes (or the empty address: all of them) can be written.
//
// The lock serialises WriteField, Map and unsafeWriteField; readers of the "set" level read
// the map returned by Map() without it, from the one task that owns the operation.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/value.h"
#include "helper/schema/field_addr.h"
#include "helper/schema/field_reader.h"

namespace schema {

// The map entry keys the flat form cannot hold: a map keeps its entry count under "%", and a
// list or set its count under "#", so an entry stored there would be overwritten or skipped.
inline constexpr std::string_view kUnstorableMapKeys[] = {"#", "%"};
// The error for a map attribute attr whose value has such a key:
// `<attr>: map key "<key>" cannot be stored`.
base::Error UnstorableMapKey(std::string_view attr, std::string_view key);

class MapFieldWriter {
 public:
  explicit MapFieldWriter(std::shared_ptr<const schemaMap> schema) : Schema(std::move(schema)) {}
  MapFieldWriter(const MapFieldWriter&) = delete;
  MapFieldWriter& operator=(const MapFieldWriter&) = delete;

  base::Error WriteField(const FieldAddress& address, const core::Value& value);
  // The live result map.
  FlatMap& Map();
  // One raw text under one flat key, no schema involved.
  void unsafeWriteField(const std::string& key, std::string value);

  std::shared_ptr<const schemaMap> Schema;

 private:
  base::Error set(const FieldAddress& addr, const core::Value& value);
  base::Error setPrimitive(const FieldAddress& addr, const core::Value& v, const schema::Schema& s);
  base::Error setList(const FieldAddress& addr, const core::Value& v, const schema::Schema& s);
  base::Error setMap(const FieldAddress& addr, const core::Value& v, const schema::Schema& s);
  base::Error setSet(const FieldAddress& addr, const core::Value& v, const schema::Schema& s);
  base::Error setObject(const FieldAddress& addr, const core::Value& v, const schema::Schema& s);
  // Undoes a failed write of v at addr: primitives become null, the elements of lists and the
  // fields of objects are cleared in turn (list counts stay as they were), maps and sets lose
  // every key below them and are written as null.
  void clear(const FieldAddress& addr, const core::Value& v);

  std::mutex lock_;
  FlatMap result_;
};

}  // namespace schema
