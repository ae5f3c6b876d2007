/*
 * Merges reads over named levels, walking Levels in order so that a later result that exists
 * replaces an earlier one whole. Levels gives the order and Readers the reader for a name; a level
 * without a reader is skipped in a merge but is an error in an exact read. Errors come back with
 * the level's name in front.
 */
#include "helper/schema/field_reader_multi.h"

#include <fmt/format.h>

namespace schema {

base::Result<FieldReadResult> MultiLevelFieldReader::ReadField(const FieldAddress& address) {
  // back() on an empty vector is undefined.
  if (Levels.empty()) return {};
  return ReadFieldMerge(address, Levels.back());
}

uint64_t MultiLevelFieldReader::listCountBound(const FieldAddress& list) {
  uint64_t sum = 0;
  for (const auto& [name, reader] : Readers) {
    if (!reader) continue;
    const uint64_t n = reader->listCountBound(list);
    sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n;
  }
  return sum;
}

base::Result<FieldReadResult> MultiLevelFieldReader::ReadFieldExact(const FieldAddress& address,
                                                                    std::string_view level) {
  auto it = Readers.find(level);
  if (it == Readers.end() || !it->second)
    return {{}, base::Errorf("Unknown reader level: {}", level)};
  auto [result, err] = it->second->ReadField(address);
  if (err) return {{}, base::Errorf("Error reading level {}: {}", level, err.Text())};
  return {std::move(result), {}};
}

base::Result<FieldReadResult> MultiLevelFieldReader::ReadFieldMerge(const FieldAddress& address,
                                                                    std::string_view level) {
  FieldReadResult result;
  for (const std::string& l : Levels) {
    auto it = Readers.find(l);
    if (it != Readers.end() && it->second) {
      auto [out, err] = it->second->ReadField(address);
      if (err) return {{}, base::Errorf("Error reading level {}: {}", l, err.Text())};
      // A level that has nothing never erases what a lower level had.
      if (out.Exists) result = std::move(out);
    }
    // Checked after the read, so the named level is included; a name not in Levels merges them
    // all.
    if (l == level) break;
  }
  return {std::move(result), {}};
}

}  // namespace schema
