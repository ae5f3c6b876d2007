#include "tools/driver/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tools/driver/json_value.h"

namespace driver {
namespace {

using Json = nlohmann::json;

// Type and block names become parts of dotted addresses and references, so they must not
// hold dots, blanks or braces.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  const char first = name[0];
  if (!(std::isalpha(static_cast<unsigned char>(first)) || first == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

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
      if (!attrs.is_object()) return base::Errorf("{}: attributes must be an object", b.Address());
      auto [v, err] = ValueFromJson(attrs);
      if (err) return base::Errorf("{}: {}", b.Address(), err.Text());
      b.attributes = std::move(v.AsMap());
      out.push_back(std::move(b));
    }
  }
  return {};
}

}  // namespace

std::string AddressOf(Mode mode, std::string_view type, std::string_view name) {
  return mode == Mode::kData ? fmt::format("data.{}.{}", type, name)
                             : fmt::format("{}.{}", type, name);
}

std::string Block::Address() const { return AddressOf(mode, type, name); }

base::Result<Config> ParseConfig(std::string_view text) {
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {{}, base::Error::New("the configuration is not valid JSON")};
  if (!doc.is_object()) return {{}, base::Error::New("the configuration must be a JSON object")};
  Config config;
  for (const auto& [key, section] : doc.items()) {
    if (key == "provider") {
      if (!section.is_object()) return {{}, base::Error::New("\"provider\" must be an object")};
      auto [v, err] = ValueFromJson(section);
      if (err) return {{}, base::Errorf("provider: {}", err.Text())};
      config.provider = std::move(v.AsMap());
    } else if (key == "resource" || key == "data") {
      const Mode mode = key == "data" ? Mode::kData : Mode::kManaged;
      if (auto err = ReadBlocks(section, mode, key.c_str(), config.blocks)) return {{}, err};
    } else {
      return {{}, base::Errorf("unknown top-level key \"{}\" (expected provider, resource, data)",
                               key)};
    }
  }
  std::sort(config.blocks.begin(), config.blocks.end(),
            [](const Block& a, const Block& b) { return a.Address() < b.Address(); });
  return {std::move(config), {}};
}

base::Result<Config> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, base::Errorf("cannot read the configuration {}", path)};
  std::stringstream text;
  text << in.rdbuf();
  auto [config, err] = ParseConfig(text.str());
  if (err) return {{}, base::Errorf("{}: {}", path, err.Text())};
  return {std::move(config), {}};
}

}  // namespace driver
