#pragma once
// DiffFieldReader: reads a planned diff laid over another reader (the state and config
// levels), so the values read are those the apply will produce.

#include <memory>

#include "helper/schema/field_reader.h"

namespace schema {

class DiffFieldReader : public FieldReader {
 public:
  DiffFieldReader(std::shared_ptr<const core::InstanceDiff> diff, std::shared_ptr<FieldReader> source,
                  std::shared_ptr<const schemaMap> schema)
      : Diff(std::move(diff)), Source(std::move(source)), Schema(std::move(schema)) {}

  base::Result<FieldReadResult> ReadField(const FieldAddress& address) override;
  // The diff's entries, added to what the source can hold: a list grown by the diff has an
  // entry per new element.
  uint64_t listCountBound(const FieldAddress& list) override;

  std::shared_ptr<const core::InstanceDiff> Diff;
  std::shared_ptr<FieldReader> Source;
  std::shared_ptr<const schemaMap> Schema;

 private:
  base::Result<FieldReadResult> readPrimitive(const FieldAddress& address, const schema::Schema& s);
  base::Result<FieldReadResult> readMap(const FieldAddress& address, const schema::Schema& s);
  base::Result<FieldReadResult> readSet(const FieldAddress& address, const schema::Schema& s);
};

}  // namespace schema
