#include "tools/driver/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "tools/driver/json_value.h"

namespace driver {
namespace {

using Json = nlohmann::json;

constexpr int kStateVersion = 1;

std::string Errno() { return std::strerror(errno); }

base::Result<StoredInstance> InstanceFromJson(const Json& j) {
  StoredInstance inst;
  inst.state = std::make_shared<core::InstanceState>();
  try {
    const std::string mode = j.at("mode").get<std::string>();
    if (mode != "managed" && mode != "data") {
      return {{}, base::Errorf("unknown instance mode \"{}\"", mode)};
    }
    inst.mode = mode == "data" ? Mode::kData : Mode::kManaged;
    inst.type = j.at("type").get<std::string>();
    inst.name = j.at("name").get<std::string>();
    inst.depends_on = j.value("depends_on", std::vector<std::string>{});
    inst.state->ID = j.value("id", "");
    inst.state->Attributes = j.value("attributes", std::map<std::string, std::string>{});
    inst.state->Tainted = j.value("tainted", false);
    if (auto it = j.find("meta"); it != j.end()) {
      auto [meta, err] = ValueFromJson(*it);
      if (err) return {{}, err};
      if (!meta.IsMap()) return {{}, base::Error::New("\"meta\" must be an object")};
      inst.state->Meta = std::move(meta.AsMap());
    }
  } catch (const Json::exception& e) {
    return {{}, base::Errorf("malformed instance: {}", e.what())};
  }
  return {std::move(inst), {}};
}

base::Result<Json> InstanceToJson(const StoredInstance& inst) {
  const core::InstanceState& s = *inst.state;
  auto [meta, err] = ValueToJson(core::Value(s.Meta));
  if (err) return {nullptr, base::Errorf("{}: metadata: {}", inst.Address(), err.Text())};
  return {Json{{"mode", inst.mode == Mode::kData ? "data" : "managed"},
               {"type", inst.type},
               {"name", inst.name},
               {"depends_on", inst.depends_on},
               {"id", s.ID},
               {"attributes", s.Attributes},
               {"meta", std::move(meta)},
               {"tainted", s.Tainted}},
          {}};
}

// Writes all of data to fd.
base::Error WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("write: {}", Errno());
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

StoredInstance* StateFile::Find(const std::string& address) {
  for (StoredInstance& i : instances) {
    if (i.Address() == address) return &i;
  }
  return nullptr;
}

const StoredInstance* StateFile::Find(const std::string& address) const {
  return const_cast<StateFile*>(this)->Find(address);
}

void StateFile::Put(StoredInstance instance) {
  if (StoredInstance* existing = Find(instance.Address())) {
    *existing = std::move(instance);
    return;
  }
  instances.push_back(std::move(instance));
  std::sort(instances.begin(), instances.end(),
            [](const StoredInstance& a, const StoredInstance& b) { return a.Address() < b.Address(); });
}

void StateFile::Remove(const std::string& address) {
  std::erase_if(instances, [&](const StoredInstance& i) { return i.Address() == address; });
}

base::Result<StateFile> LoadState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return {StateFile{}, {}};
    return {{}, base::Errorf("cannot read the state file {}: {}", path, Errno())};
  }
  std::stringstream text;
  text << in.rdbuf();
  Json doc = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return {{}, base::Errorf("the state file {} is not a JSON object", path)};
  }
  StateFile state;
  try {
    const int version = doc.value("version", 0);
    if (version != kStateVersion) {
      return {{}, base::Errorf("the state file {} has version {}; this program reads version {}",
                               path, version, kStateVersion)};
    }
    state.serial = doc.value("serial", int64_t{0});
    for (const Json& j : doc.value("instances", Json::array())) {
      auto [inst, err] = InstanceFromJson(j);
      if (err) return {{}, base::Errorf("the state file {}: {}", path, err.Text())};
      if (state.Find(inst.Address())) {
        return {{}, base::Errorf("the state file {} holds {} twice", path, inst.Address())};
      }
      state.Put(std::move(inst));
    }
  } catch (const Json::exception& e) {
    return {{}, base::Errorf("the state file {} is malformed: {}", path, e.what())};
  }
  return {std::move(state), {}};
}

base::Error SaveState(const std::string& path, StateFile& state) {
  Json instances = Json::array();
  for (const StoredInstance& inst : state.instances) {
    auto [j, err] = InstanceToJson(inst);
    if (err) return err;
    instances.push_back(std::move(j));
  }
  const int64_t serial = state.serial + 1;
  const std::string text =
      Json{{"version", kStateVersion}, {"serial", serial}, {"instances", std::move(instances)}}
          .dump(2) +
      "\n";

  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return base::Errorf("cannot create a temporary file beside {}: {}", path, Errno());
  auto fail = [&](const std::string& what) {
    ::unlink(tmp.c_str());
    return base::Errorf("cannot write the state file {}: {}", path, what);
  };
  if (auto err = WriteAll(fd.get(), text)) return fail(err.Text());
  if (::fsync(fd.get()) != 0) return fail("fsync: " + Errno());
  if (::close(fd.release()) != 0) return fail("close: " + Errno());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename: " + Errno());
  // The rename itself is durable only once the folder is.
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  state.serial = serial;
  return {};
}

}  // namespace driver
