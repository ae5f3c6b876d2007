#pragma once
// The driver's state file: every instance the provider created or read, with the state the
// provider returned for it (ID, flat attributes, metadata, tainted flag) and the addresses it
// depended on when it was last applied (so removed instances can still be destroyed in the
// right order). JSON:
//
//   {"version": 1, "serial": 4, "instances": [
//     {"mode": "managed", "type": "logentries_log", "name": "web",
//      "depends_on": ["logentries_logset.app"],
//      "id": "...", "attributes": {...}, "meta": {...}, "tainted": false}]}
//
// Saving writes a temporary file beside the target, flushes it to disk and renames it over
// the target, so a reader sees the old file or the new one, never a torn one. The file is
// created readable by its owner only: attribute values (log tokens) are account secrets.
// Plain records; the functions may be called from any thread on distinct files.

#include <string>
#include <vector>

#include "base/error.h"
#include "core/instance.h"
#include "tools/driver/config.h"

namespace driver {

struct StoredInstance {
  Mode mode = Mode::kManaged;
  std::string type, name;
  std::vector<std::string> depends_on;
  core::InstanceStatePtr state;  // never null in a loaded or saved file

  std::string Address() const { return AddressOf(mode, type, name); }
};

struct StateFile {
  int64_t serial = 0;  // counts the saves
  std::vector<StoredInstance> instances;

  // The instance at an address, or null.
  StoredInstance* Find(const std::string& address);
  const StoredInstance* Find(const std::string& address) const;
  // Replaces the instance at its address, or adds it; keeps the list sorted by address.
  void Put(StoredInstance instance);
  void Remove(const std::string& address);
};

// A missing file is an empty state.
base::Result<StateFile> LoadState(const std::string& path);
// Increments the serial and writes the file atomically.
base::Error SaveState(const std::string& path, StateFile& state);

}  // namespace driver
