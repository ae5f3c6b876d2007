/*
 * Renders values by recursion, with every level appending to one output string owned by the public
 * function. AppendGo writes the source-like form and AppendPlain the default form; both walk lists
 * and maps through AppendJoined. AppendPlain handles only the kinds whose text differs and leaves
 * the rest to AppendGo, so a change to a number's format there shows in both forms.
 */
#include "core/format.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/strconv.h"

namespace core {
namespace {

// Appends the elements of `items` separated by `sep`, each rendered by `render`.
template <class Range, class Render>
void AppendJoined(std::string& out, const Range& items, const char* sep, Render render) {
  // The separator goes in front of each element except the first, so an empty range adds nothing
  // and no trailing separator has to be removed.
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    first = false;
    render(out, item);
  }
}

void AppendGo(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      out += "nil";
      return;
    case Value::Kind::kBool:
      out += base::BoolText(value.AsBool());
      return;
    case Value::Kind::kInt:
      out += fmt::to_string(value.AsInt());
      return;
    case Value::Kind::kFloat:
      out += base::FormatFloat(value.AsFloat(), 'g');
      return;
    case Value::Kind::kString:
      out += base::Quote(value.AsString());
      return;
    case Value::Kind::kList:
      out += "[]interface {}{";
      // AppendGo passes itself as the renderer, so nested elements keep the source-like form at
      // any depth.
      AppendJoined(out, value.AsList(), ", ", AppendGo);
      out += "}";
      return;
    case Value::Kind::kMap:
      out += "map[string]interface {}{";
      AppendJoined(out, value.AsMap(), ", ", [](std::string& o, const auto& entry) {
        o += base::Quote(entry.first);
        o += ":";
        AppendGo(o, entry.second);
      });
      out += "}";
      return;
    case Value::Kind::kObject:
      // An object value may hold a null pointer, which prints the same as a null value.
      out += value.AsObject() ? value.AsObject()->GoString() : "nil";
      return;
  }
}

// A list of "a", 1 and null gives [a 1 <nil>] here, where AppendGo gives []interface {}{"a", 1,
// nil}. Texts are not quoted, so a list holding the single text "a b" looks the same as one
// holding "a" and "b".
void AppendPlain(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      return;
    case Value::Kind::kString:
      out += value.AsString();
      return;
    case Value::Kind::kList:
      out += "[";
      // The recursion has to stay in AppendPlain; with AppendGo the texts inside a list would come
      // out quoted.
      AppendJoined(out, value.AsList(), " ", AppendPlain);
      out += "]";
      return;
    case Value::Kind::kMap:
      out += "map[";
      AppendJoined(out, value.AsMap(), " ", [](std::string& o, const auto& entry) {
        o += entry.first;
        o += ":";
        AppendPlain(o, entry.second);
      });
      out += "]";
      return;
    default:
      // Reached for bools, numbers and objects. An object therefore prints its GoString() in this
      // form too, and a null one gives nil, not <nil>.
      AppendGo(out, value);
      return;
  }
}

}  // namespace

std::string GoString(const Value& value) {
  std::string out;
  AppendGo(out, value);
  return out;
}

// The elements are plain strings with no kind to switch on, so each is quoted directly.
std::string GoString(const std::vector<std::string>& list) {
  std::string out = "[]string{";
  AppendJoined(out, list, ", ", [](std::string& o, const std::string& s) { o += base::Quote(s); });
  out += "}";
  return out;
}

std::string GoString(const std::map<std::string, std::string>& map) {
  std::string out = "map[string]string{";
  AppendJoined(out, map, ", ", [](std::string& o, const auto& entry) {
    o += base::Quote(entry.first);
    o += ":";
    o += base::Quote(entry.second);
  });
  out += "}";
  return out;
}

std::string ValueString(const Value& value) {
  std::string out;
  AppendPlain(out, value);
  return out;
}

}  // namespace core
