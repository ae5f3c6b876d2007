/*
 * Parses JSON text into a document and converts between documents and core::Value. ParseJson feeds
 * the library's parse events to StrictBuilder, which writes each value straight into its place in
 * one tree and keeps a stack of the containers still open, so an error can name the path where it
 * arose. The two converters are independent of the builder: they recurse through arrays and
 * objects and give up at the first element that fails, returning its error and none of what was
 * built so far.
 */
#include "tools/driver/json_value.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace driver {

namespace {

using Json = nlohmann::json;

// Builds the document from the parser's events, refusing a key that repeats in one object
// (the plain parser keeps the last value silently) and keeping the parser's own
// "line L, column C: ..." text for syntax errors.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return Add(Json()); }
  bool boolean(bool v) { return Add(Json(v)); }
  bool number_integer(number_integer_t v) { return Add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return Add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return Add(Json(v)); }
  bool string(string_t& v) { return Add(Json(std::move(v))); }
  bool binary(binary_t&) { return Fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }
  bool key(string_t& k) {
    Level& top = stack_.back();
    // Slot() inserts a key when its value arrives, so an earlier use of the same key is already in
    // the node. In {"a":1,"a":2} the second "a" fails here, before its value is read.
    if (top.node->contains(k)) {
      return Fail(top.path.empty()
                      ? fmt::format("duplicate key \"{}\" at the top level", k)
                      : fmt::format("duplicate key \"{}\" in {}", k, top.path));
    }
    top.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 2, column 8: syntax error ..."
    std::string_view what = e.what();
    if (const size_t at = what.find(" at line "); at != std::string_view::npos) {
      what.remove_prefix(at + 4);
    }
    return Fail(std::string(what));
  }

  Json Take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Level {
    // Points into the tree under root_. It stays valid because the parent container gains no
    // element until Close() has popped this level, so an array cannot reallocate under an open
    // child.
    Json* node;
    std::string path;  // "a.b[2]"; empty at the top
    std::string key;   // an object's key still waiting for its value
  };

  // Where the next value goes, and the path it has there.
  std::pair<Json*, std::string> Slot() {
    // The document's outermost value has no container around it and becomes the root itself.
    if (stack_.empty()) return {&root_, ""};
    Level& top = stack_.back();
    if (top.node->is_array()) {
      // The size before the push is the new element's index: the third item of "a.b" gets the path
      // "a.b[2]".
      std::string path = fmt::format("{}[{}]", top.path, top.node->size());
      top.node->push_back(Json());
      return {&top.node->back(), std::move(path)};
    }
    std::string path = top.path.empty() ? top.key : top.path + "." + top.key;
    // operator[] creates the entry as null, to be overwritten by the caller. key() must have run
    // first, since it sets the name used here.
    return {&(*top.node)[top.key], std::move(path)};
  }
  bool Add(Json v) {
    *Slot().first = std::move(v);
    return true;
  }
  bool Open(Json empty) {
    auto [slot, path] = Slot();
    *slot = std::move(empty);
    // The container is already in the tree, so its children are written in place and Close() has
    // nothing to attach.
    stack_.push_back({slot, std::move(path), {}});
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }
  bool Fail(std::string why) {
    // The first reason wins; returning false makes the parser stop.
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  Json root_;
  std::vector<Level> stack_;
  std::string error_;
};

}  // namespace

base::Result<nlohmann::json> ParseJson(std::string_view text) {
  StrictBuilder builder;
  // sax_parse is strict by default, so anything but white space after the document is an error
  // too.
  const bool ok = Json::sax_parse(text, &builder);
  if (!ok || !builder.error().empty()) {
    return {{}, base::Error::New(builder.error().empty() ? "not valid JSON" : builder.error())};
  }
  return {builder.Take(), {}};
}

base::Result<core::Value> ValueFromJson(const nlohmann::json& json) {
  using Json = nlohmann::json;
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {core::Value(), {}};
    case Json::value_t::boolean:
      return {core::Value(json.get<bool>()), {}};
    case Json::value_t::number_integer:
      return {core::Value(json.get<int64_t>()), {}};
    // The parser reports non-negative integers as unsigned, so ordinary positive numbers come this
    // way. 9223372036854775807 passes; 9223372036854775808 is refused, because the cast would turn
    // it negative.
    case Json::value_t::number_unsigned: {
      const uint64_t u = json.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return {core::Value(), base::Errorf("the number {} is too large", u)};
      }
      return {core::Value(static_cast<int64_t>(u)), {}};
    }
    case Json::value_t::number_float:
      return {core::Value(json.get<double>()), {}};
    case Json::value_t::string:
      return {core::Value(json.get<std::string>()), {}};
    case Json::value_t::array: {
      core::List list;
      for (const Json& item : json) {
        auto [v, err] = ValueFromJson(item);
        if (err) return {core::Value(), err};
        list.push_back(std::move(v));
      }
      return {core::Value(std::move(list)), {}};
    }
    case Json::value_t::object: {
      core::Map map;
      for (const auto& [key, item] : json.items()) {
        auto [v, err] = ValueFromJson(item);
        if (err) return {core::Value(), err};
        map.emplace(key, std::move(v));
      }
      return {core::Value(std::move(map)), {}};
    }
    case Json::value_t::binary:
      break;
  }
  // Reached for binary, which a document from ParseJson cannot hold.
  return {core::Value(), base::Error::New("binary values are not supported")};
}

base::Result<nlohmann::json> ValueToJson(const core::Value& value) {
  using Kind = core::Value::Kind;
  switch (value.kind()) {
    case Kind::kNull:
      return {nullptr, {}};
    case Kind::kBool:
      return {value.AsBool(), {}};
    case Kind::kInt:
      return {value.AsInt(), {}};
    case Kind::kFloat:
      return {value.AsFloat(), {}};
    case Kind::kString:
      return {value.AsString(), {}};
    case Kind::kList: {
      // Starting from array() makes an empty list come out as [], where a default document would
      // be null; the map case starts from object() for the same reason.
      nlohmann::json out = nlohmann::json::array();
      for (const core::Value& item : value.AsList()) {
        auto [j, err] = ValueToJson(item);
        if (err) return {nullptr, err};
        out.push_back(std::move(j));
      }
      return {std::move(out), {}};
    }
    case Kind::kMap: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, item] : value.AsMap()) {
        auto [j, err] = ValueToJson(item);
        if (err) return {nullptr, err};
        out[key] = std::move(j);
      }
      return {std::move(out), {}};
    }
    // One such value anywhere inside a list or map makes the whole conversion fail.
    case Kind::kObject:
      break;
  }
  return {nullptr, base::Error::New("a structured value that has no JSON form")};
}

}  // namespace driver
