#pragma once
// ConfigFieldReader: reads a resource configuration, with schema defaults, values known only
// after apply (computed), and sets: the configuration holds a set as a list in written order,
// so the reader remembers, per set, which list index each member code came from.

#include <map>
#include <memory>
#include <string>

#include "helper/schema/field_reader.h"

namespace schema {

class ConfigFieldReader : public FieldReader {
 public:
  ConfigFieldReader(std::shared_ptr<const core::ResourceConfig> config,
                    std::shared_ptr<const schemaMap> schema)
      : Config(std::move(config)), Schema(std::move(schema)) {}
  ConfigFieldReader(const ConfigFieldReader&) = delete;
  ConfigFieldReader& operator=(const ConfigFieldReader&) = delete;

  base::Result<FieldReadResult> ReadField(const FieldAddress& address) override;
  // The length of the list the configuration holds there (0 when it holds none): a count
  // read from anything else, such as a key spelled "l.#" inside a map, is not a list's.
  uint64_t listCountBound(const FieldAddress& list) override;

  std::shared_ptr<const core::ResourceConfig> Config;
  std::shared_ptr<const schemaMap> Schema;

 private:
  friend class nestedConfigFieldReader;
  base::Result<FieldReadResult> readField(const FieldAddress& address, bool nested);
  base::Result<FieldReadResult> readPrimitive(const std::string& key, const schema::Schema& s);
  base::Result<FieldReadResult> readMap(const std::string& key, const schema::Schema& s);
  base::Result<FieldReadResult> readSet(const FieldAddress& address, const schema::Schema& s);
  bool hasComputedSubKeys(const std::string& key, const schema::Schema& s) const;

  // Flat key of a set -> member code -> list index in the configuration.
  // Made with the reader, so no first-use guard is needed.
  std::map<std::string, std::map<std::string, int>, std::less<>> indexMaps_;
};

// The reader the generic list and object readers go through: element addresses they build
// are list indexes already and are never remapped.
class nestedConfigFieldReader : public FieldReader {
 public:
  explicit nestedConfigFieldReader(ConfigFieldReader* r) : Reader(r) {}
  base::Result<FieldReadResult> ReadField(const FieldAddress& address) override {
    return Reader->readField(address, true);
  }
  uint64_t listCountBound(const FieldAddress& list) override { return Reader->listCountBound(list); }
  ConfigFieldReader* Reader;
};

}  // namespace schema
