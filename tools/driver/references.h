#pragma once
// References between blocks of a configuration: "${TYPE.NAME.ATTR}" names an attribute of a
// resource, "${data.TYPE.NAME.ATTR}" one of a data source; ATTR is a flat attribute key of
// the instance's state ("id", "name", "tags.0"). A text may hold several references among
// literal text; "$${" stands for a literal "${".
//
// Resolution replaces each reference by the referenced value. A value not known yet (a
// computed attribute of an instance still to be created) makes the whole text it appears in
// the unknown value (core::UnknownValue), and its dotted path is listed as a computed key.
//
// Pure functions; callable from any thread.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/value.h"
#include "tools/driver/config.h"

namespace driver {

struct Reference {
  std::string address;    // "TYPE.NAME" or "data.TYPE.NAME"
  std::string attribute;  // flat key
  std::string text;       // as written, "${...}"
};

// The references of a text, in order; a malformed reference is an error.
base::Result<std::vector<Reference>> ReferencesIn(std::string_view text);
// The references anywhere inside the values of a map.
base::Result<std::vector<Reference>> ReferencesOf(const core::Map& attributes);

// What a reference stands for.
struct RefValue {
  std::string text;
  bool unknown = false;
};
using RefLookup = std::function<base::Result<RefValue>(const Reference&)>;

struct Resolved {
  core::Map config;                        // the attributes with references replaced
  std::vector<std::string> computed_keys;  // dotted paths of values not known yet
};

// The attributes with every reference replaced through `lookup` (whose errors are returned).
base::Result<Resolved> Resolve(const core::Map& attributes, const RefLookup& lookup);

// Each block's address with the addresses it refers to. A reference to an address that is
// not in the configuration is an error naming the block and the reference.
using Graph = std::map<std::string, std::set<std::string>>;
base::Result<Graph> BlockDependencies(const std::vector<Block>& blocks);

// The nodes of `graph` ordered so that every node comes after the nodes it depends on;
// among nodes free at the same time, in byte order of their names. Dependencies that are
// not nodes of the graph are ignored. A cycle is an error naming it ("a -> b -> a").
base::Result<std::vector<std::string>> TopologicalOrder(const Graph& graph);

// The nodes reached from `from` through the edges of `graph`, those in `from` included.
std::set<std::string> Reach(const Graph& graph, const std::vector<std::string>& from);

}  // namespace driver
