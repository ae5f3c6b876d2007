#pragma once
// The driver's configuration: the provider's settings and the resource and data source
// blocks, read from one JSON file:
//
//   {"provider": {"account_key": "..."},
//    "resource": {"logentries_logset": {"app": {"name": "app"}},
//                 "logentries_log": {"web": {"logset_id": "${logentries_logset.app.id}",
//                                            "name": "web"}}},
//    "data": {"logentries_logset": {"existing": {"name": "ops"}}},
//    "output": {"web_token": {"value": "${logentries_log.web.token}", "sensitive": true}}}
//
// Attribute and output values are kept as written; references inside them are resolved later
// (references.h), but an output's references must name blocks of the configuration. A key
// given twice in one object is an error, and syntax errors name their line and column.
// Plain records, no shared state.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/value.h"

namespace driver {

enum class Mode { kManaged, kData };

// One resource or data source block.
struct Block {
  Mode mode = Mode::kManaged;
  std::string type;        // e.g. "logentries_log"
  std::string name;        // the block's name within its type
  core::Map attributes;    // as written

  // "TYPE.NAME" for a resource, "data.TYPE.NAME" for a data source.
  std::string Address() const;
};

// One named value of the "output" block.
struct OutputBlock {
  std::string name;
  core::Value value;  // as written
  std::string description;
  bool sensitive = false;
};

struct Config {
  core::Map provider;        // the provider's settings
  std::vector<Block> blocks;  // sorted by address
  std::vector<OutputBlock> outputs;  // sorted by name
  // "backend": {"postgres": "postgres://..."}: where the state lives, when not in the state
  // file. A secret (it may hold a password): never printed.
  std::string backend_postgres;
};

// The address of a block of the given mode, type and name.
std::string AddressOf(Mode mode, std::string_view type, std::string_view name);

base::Result<Config> ParseConfig(std::string_view text);
// A file that cannot be read is an error naming the file and the system's reason.
base::Result<Config> LoadConfig(const std::string& path);

}  // namespace driver
