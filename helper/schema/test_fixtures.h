#pragma once
// Small declarations shared by the framework's tests, fuzz targets and benchmarks: a schema
// map that uses every value type, and states over it. Not part of the library.

#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/log.h"

#include "core/instance.h"
#include "helper/schema/resource.h"

namespace schema::testing {

// A set element: an object with two required fields, one optional list and one computed.
inline std::shared_ptr<const Resource> PortResource() {
  return std::make_shared<Resource>(Resource{.Schema = {
      {"from", {.Type = TypeInt, .Required = true}},
      {"to", {.Type = TypeInt, .Optional = true}},
      {"protocol", {.Type = TypeString, .Required = true}},
      {"cidrs", {.Type = TypeList, .Optional = true, .Elem = std::make_shared<Schema>(Schema{.Type = TypeString})}},
      {"id", {.Type = TypeString, .Computed = true}},
  }});
}

inline SchemaPtr Elem(ValueType t) { return std::make_shared<const Schema>(Schema{.Type = t}); }

// Every type: primitives, lists and sets of primitives and of objects, maps of each element
// type, a nested set inside a list of objects.
inline schemaMap EveryType() {
  auto rule = std::make_shared<Resource>(Resource{.Schema = {
      {"name", {.Type = TypeString, .Optional = true}},
      {"ports", {.Type = TypeSet, .Optional = true, .Elem = PortResource()}},
      {"weights", {.Type = TypeMap, .Optional = true, .Elem = TypeFloat}},
  }});
  return schemaMap{
      {"name", {.Type = TypeString, .Optional = true}},
      {"enabled", {.Type = TypeBool, .Optional = true}},
      {"count_of", {.Type = TypeInt, .Optional = true}},
      {"ratio", {.Type = TypeFloat, .Optional = true}},
      {"token", {.Type = TypeString, .Computed = true}},
      {"tags", {.Type = TypeList, .Optional = true, .Elem = Elem(TypeString)}},
      {"numbers", {.Type = TypeList, .Optional = true, .Elem = Elem(TypeInt)}},
      {"labels", {.Type = TypeSet, .Optional = true, .Elem = Elem(TypeString)}},
      {"ports", {.Type = TypeSet, .Optional = true, .Elem = PortResource()}},
      {"rules", {.Type = TypeList, .Optional = true, .Elem = std::shared_ptr<const Resource>(rule)}},
      {"meta", {.Type = TypeMap, .Optional = true}},
      {"limits", {.Type = TypeMap, .Optional = true, .Elem = TypeInt}},
      {"flags", {.Type = TypeMap, .Optional = true, .Elem = TypeBool}},
      {"scales", {.Type = TypeMap, .Optional = true, .Elem = TypeFloat}},
  };
}

inline std::shared_ptr<core::InstanceState> StateWith(std::map<std::string, std::string> attrs,
                                                      std::string id = "i-1") {
  auto s = std::make_shared<core::InstanceState>();
  s->ID = std::move(id);
  s->Attributes = std::move(attrs);
  return s;
}

// Captures the process logger's lines for one test.
class LogCapture : public base::Writer {
 public:
  LogCapture() : saved_(base::Log().Output()) {}
  ~LogCapture() override = default;
  base::Error Write(std::string_view data) override {
    text_ += data;
    return {};
  }
  const std::string& text() const { return text_; }
  void Restore() { base::Log().SetOutput(saved_); }

 private:
  std::shared_ptr<base::Writer> saved_;
  std::string text_;
};

}  // namespace schema::testing
