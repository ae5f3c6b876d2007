/*
 * Turns the configuration's JSON text into a Config, stopping at the first error. LoadConfig reads
 * the file and passes its text to ParseConfig, which can also be called directly on text from
 * elsewhere. ParseConfig sends the resource and data sections through ReadBlocks into one shared
 * list and reads the outputs last, because their references are checked against that list. Names
 * are checked on the way in, since they become parts of the dotted addresses that identify blocks.
 */
#include "tools/driver/config.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "tools/driver/json_value.h"
#include "tools/driver/references.h"

namespace driver {
namespace {

using Json = nlohmann::json;

// Type and block names become parts of dotted addresses and references, so they must not
// hold dots, blanks or braces.
bool ValidName(std::string_view name) {
  // Has to come first, because name[0] on an empty view is undefined.
  if (name.empty()) return false;
  const char first = name[0];
  // The casts matter: isalpha and isalnum are undefined for negative values, which a plain char
  // can hold for bytes outside ASCII. "web-1" and "_web" pass, while "1web" and "web.a" do not.
  if (!(std::isalpha(static_cast<unsigned char>(first)) || first == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// Appends to out, so one call for "resource" and one for "data" build up a single list. After an
// error, blocks read earlier stay in out, and ParseConfig drops them by returning an empty Config.
base::Error ReadBlocks(const Json& section, Mode mode, const char* section_name,
                       std::vector<Block>& out) {
  if (!section.is_object()) return base::Errorf("\"{}\" must be an object of types", section_name);
  for (const auto& [type, named] : section.items()) {
    if (!ValidName(type)) return base::Errorf("\"{}\": invalid type name \"{}\"", section_name, type);
    if (!named.is_object()) {
      return base::Errorf("{}.{}: must be an object of named blocks", section_name, type);
    }
    for (const auto& [name, attrs] : named.items()) {
      if (!ValidName(name)) return base::Errorf("{}: invalid block name \"{}\"", type, name);
      Block b;
      b.mode = mode;
      b.type = type;
      b.name = name;
      // The mode, type and name are set before this check so that Address() can name the block in
      // the errors. The check itself is what allows AsMap() on the converted value below.
      if (!attrs.is_object()) return base::Errorf("{}: attributes must be an object", b.Address());
      auto [v, err] = ValueFromJson(attrs);
      if (err) return base::Errorf("{}: {}", b.Address(), err.Text());
      b.attributes = std::move(v.AsMap());
      out.push_back(std::move(b));
    }
  }
  return {};
}

// "output": {"NAME": {"value": ..., "description": "...", "sensitive": true}}; every
// reference must name a block of the configuration.
base::Error ReadOutputs(const Json& section, const std::vector<Block>& blocks,
                        std::vector<OutputBlock>& out) {
  if (!section.is_object()) return base::Error::New("\"output\" must be an object of named outputs");
  // Built from the finished block list, so this function must run after both block sections have
  // been read. Managed and data blocks are both included, each under its own form of address.
  std::set<std::string> addresses;
  for (const Block& b : blocks) addresses.insert(b.Address());
  for (const auto& [name, body] : section.items()) {
    if (!ValidName(name)) return base::Errorf("output: invalid output name \"{}\"", name);
    const std::string where = "output." + name;
    // With "value" required up front, the loop below does not have to track whether it came across
    // one.
    if (!body.is_object() || !body.contains("value")) {
      return base::Errorf("{}: must be an object with a \"value\"", where);
    }
    OutputBlock o;
    o.name = name;
    for (const auto& [key, item] : body.items()) {
      if (key == "value") {
        auto [v, err] = ValueFromJson(item);
        if (err) return base::Errorf("{}: {}", where, err.Text());
        o.value = std::move(v);
      } else if (key == "description") {
        if (!item.is_string()) return base::Errorf("{}: \"description\" must be a text", where);
        o.description = item.get<std::string>();
      } else if (key == "sensitive") {
        if (!item.is_boolean()) return base::Errorf("{}: \"sensitive\" must be true or false", where);
        o.sensitive = item.get<bool>();
      } else {
        return base::Errorf("{}: unknown key \"{}\" (expected value, description, sensitive)", where,
                            key);
      }
    }
    // ReferencesOf works on a map, so the single value is wrapped in one under the key "value".
    auto [refs, rerr] = ReferencesOf(core::Map{{"value", o.value}});
    if (rerr) return base::Errorf("{}: {}", where, rerr.Text());
    for (const Reference& r : refs) {
      // Just the address of the block is looked up here, so a reference to an attribute the block
      // does not have is not caught at this point.
      if (!addresses.count(r.address)) {
        return base::Errorf("{}: the reference \"{}\" names {}, which is not in the configuration",
                            where, r.text, r.address);
      }
    }
    out.push_back(std::move(o));
  }
  return {};
}

}  // namespace

std::string AddressOf(Mode mode, std::string_view type, std::string_view name) {
  // The "data." prefix keeps a data source and a resource with the same type and name apart:
  // data.logentries_logset.app and logentries_logset.app can exist side by side.
  return mode == Mode::kData ? fmt::format("data.{}.{}", type, name)
                             : fmt::format("{}.{}", type, name);
}

std::string Block::Address() const { return AddressOf(mode, type, name); }

// Every section is optional, so "{}" gives an empty Config. An unknown top-level key is an error,
// which keeps a misspelt section from being silently ignored.
base::Result<Config> ParseConfig(std::string_view text) {
  auto [doc, jerr] = ParseJson(text);
  if (jerr) return {{}, jerr};
  if (!doc.is_object()) return {{}, base::Error::New("the configuration must be a JSON object")};
  Config config;
  const Json* outputs = nullptr;
  for (const auto& [key, section] : doc.items()) {
    if (key == "provider") {
      if (!section.is_object()) return {{}, base::Error::New("\"provider\" must be an object")};
      auto [v, err] = ValueFromJson(section);
      if (err) return {{}, base::Errorf("provider: {}", err.Text())};
      config.provider = std::move(v.AsMap());
    } else if (key == "resource" || key == "data") {
      const Mode mode = key == "data" ? Mode::kData : Mode::kManaged;
      if (auto err = ReadBlocks(section, mode, key.c_str(), config.blocks)) return {{}, err};
    } else if (key == "output") {
      // nlohmann::json walks an object's keys in sorted order, so "output" comes before "resource"
      // wherever it stands in the file. The pointer leads into doc, which lives until the function
      // returns.
      outputs = &section;  // read once every block is known
    } else if (key == "backend") {
      if (!section.is_object()) return {{}, base::Error::New("\"backend\" must be an object")};
      // An empty "backend" object passes and leaves backend_postgres empty, the same as having no
      // such block.
      for (const auto& [bkey, value] : section.items()) {
        if (bkey != "postgres" || !value.is_string()) {
          return {{}, base::Errorf("backend: unknown key \"{}\" (expected \"postgres\": "
                                   "a connection text)",
                                   bkey)};
        }
        config.backend_postgres = value.get<std::string>();
      }
    } else {
      return {{}, base::Errorf("unknown top-level key \"{}\" (expected provider, resource, "
                               "data, output, backend)",
                               key)};
    }
  }
  // Data and managed blocks end up in one order, by full address. The outputs need no sort of
  // their own, as the JSON object already yields its keys in order.
  std::sort(config.blocks.begin(), config.blocks.end(),
            [](const Block& a, const Block& b) { return a.Address() < b.Address(); });
  if (outputs) {
    if (auto err = ReadOutputs(*outputs, config.blocks, config.outputs)) return {{}, err};
  }
  return {std::move(config), {}};
}

base::Result<Config> LoadConfig(const std::string& path) {
  // Takes the error code as an argument, so errno is read at the point of failure, before building
  // the message can change it.
  auto fail = [&path](int code) -> base::Result<Config> {
    return {{}, base::Errorf("cannot read the configuration {}: {}", path, std::strerror(code))};
  };
  // The descriptor is closed on every return path by its owner. O_CLOEXEC keeps it from being
  // inherited by a program started meanwhile.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal can interrupt the read before any data arrives. That is no failure, so the read is
    // simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    // Zero means the end of the file. A read shorter than the buffer does not, which is why the
    // loop goes on until it sees zero.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  auto [config, err] = ParseConfig(text);
  // The path is added here because ParseConfig sees only text and cannot know where it came from.
  if (err) return {{}, base::Errorf("{}: {}", path, err.Text())};
  return {std::move(config), {}};
}

}  // namespace driver
