#pragma once
// Renderings of values for messages. Pure and thread-safe.
//
// GoString gives a source-like literal ("%#v"): texts in double quotes with backslash
// escapes, null as nil, lists as []interface {}{...} and maps (sorted by key) as
// map[string]interface {}{"k":v, ...}; typed lists and maps of text name their element
// type ([]string{"a", "b"}, map[string]string{"k":"v"}).
// ValueString gives the default form ("%v"): texts as they are, null as <nil>, lists as
// [a b], maps as map[k:v k2:v2].
// Floats print in the shortest form that reads back to the same number (1, 2.5, 1e+21).

#include <map>
#include <string>
#include <vector>

#include "core/value.h"

namespace core {

std::string GoString(const Value& value);
std::string GoString(const std::vector<std::string>& list);
std::string GoString(const std::map<std::string, std::string>& map);

std::string ValueString(const Value& value);

}  // namespace core
