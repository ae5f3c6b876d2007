#pragma once
// MapFieldReader: reads a flat text map (a state's attributes, or what MapFieldWriter wrote).

#include <memory>

#include "helper/schema/field_reader.h"

namespace schema {

class MapFieldReader : public FieldReader {
 public:
  MapFieldReader(std::shared_ptr<const MapReader> map, std::shared_ptr<const schemaMap> schema)
      : Map(std::move(map)), Schema(std::move(schema)) {}

  base::Result<FieldReadResult> ReadField(const FieldAddress& address) override;
  // The map's size: an element takes one key at least, except an object element without
  // fields, and such a list is never longer than everything else the map holds.
  uint64_t listCountBound(const FieldAddress&) override { return Map->Size(); }

  std::shared_ptr<const MapReader> Map;
  std::shared_ptr<const schemaMap> Schema;

 private:
  base::Result<FieldReadResult> readPrimitive(const FieldAddress& address, const schema::Schema& s);
  base::Result<FieldReadResult> readMap(const std::string& key, const schema::Schema& s);
  base::Result<FieldReadResult> readSet(const FieldAddress& address, const schema::Schema& s);
};

}  // namespace schema
