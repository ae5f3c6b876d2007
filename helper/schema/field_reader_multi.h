#pragma once
// MultiLevelFieldReader: named readers stacked lowest first ("state", "config", "diff",
// "set"); a merged read takes the highest level that holds the value.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helper/schema/field_reader.h"

namespace schema {

class MultiLevelFieldReader : public FieldReader {
 public:
  MultiLevelFieldReader() = default;
  MultiLevelFieldReader(std::vector<std::string> levels,
                        std::map<std::string, std::shared_ptr<FieldReader>, std::less<>> readers)
      : Readers(std::move(readers)), Levels(std::move(levels)) {}

  // Merged up to the last level.
  base::Result<FieldReadResult> ReadField(const FieldAddress& address) override;
  // The sum over the levels: a merged read takes its count from one of them.
  uint64_t listCountBound(const FieldAddress& list) override;
  // That level alone: "Unknown reader level: %s" when it has no reader.
  base::Result<FieldReadResult> ReadFieldExact(const FieldAddress& address, std::string_view level);
  // Levels up to and including level; a result that exists replaces the earlier ones.
  base::Result<FieldReadResult> ReadFieldMerge(const FieldAddress& address, std::string_view level);

  std::map<std::string, std::shared_ptr<FieldReader>, std::less<>> Readers;
  std::vector<std::string> Levels;
};

}  // namespace schema
