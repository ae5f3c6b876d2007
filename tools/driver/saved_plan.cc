/*
 * Turns a SavedPlan into an indented JSON file and back. Writing embeds the rendered changes as
 * real JSON rather than as a quoted text, and reading dumps that part to text again, so both
 * functions must agree on the keys and on the version kept under the marker key. Failures to open,
 * write or sync come back as a base::Error that names the path.
 */
#include "tools/driver/saved_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fd.h"

namespace driver {
namespace {

using Json = nlohmann::json;

constexpr int kPlanVersion = 1;

}  // namespace

base::Error WriteSavedPlan(const std::string& path, const SavedPlan& plan) {
  Json changes = Json::parse(plan.changes, nullptr, false);
  if (changes.is_discarded()) return base::Error::New("the plan to save is not JSON");
  const std::string text = Json{{"le-host-plan", kPlanVersion},
                                {"lineage", plan.lineage},
                                {"serial", plan.serial},
                                {"refresh", plan.refresh},
                                {"config_path", plan.config_path},
                                {"state_path", plan.state_path},
                                {"configuration", plan.configuration},
                                {"targets", plan.targets},
                                {"changes", std::move(changes)}}
                               .dump(2) +
                           "\n";
  // The text is complete before the file is opened, because O_TRUNC empties an existing file at
  // once. A plan whose changes do not parse has returned above and leaves the old file as it was.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return base::Errorf("cannot write the plan file {}: {}", path, std::strerror(errno));
  // write may take fewer bytes than asked: if 60 of 100 go out, the next call starts at offset 60
  // with 40 left.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("cannot write the plan file {}: {}", path, std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    return base::Errorf("cannot write the plan file {}: fsync: {}", path, std::strerror(errno));
  }
  return {};
}

base::Result<SavedPlan> ReadSavedPlan(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, base::Errorf("cannot read the plan file {}: {}", path, std::strerror(errno))};
  std::stringstream text;
  text << in.rdbuf();
  Json doc = Json::parse(text.str(), nullptr, false);
  // A failed parse gives a discarded value, which is not an object, so this also catches broken
  // text.
  if (!doc.is_object() || doc.value("le-host-plan", 0) != kPlanVersion) {
    return {{}, base::Errorf("{} is not a plan saved by le-host plan --out", path)};
  }
  SavedPlan plan;
  try {
    plan.lineage = doc.at("lineage").get<std::string>();
    plan.serial = doc.at("serial").get<int64_t>();
    plan.refresh = doc.at("refresh").get<bool>();
    plan.config_path = doc.at("config_path").get<std::string>();
    plan.state_path = doc.at("state_path").get<std::string>();
    plan.configuration = doc.at("configuration").get<std::string>();
    // Compact and with sorted keys: spacing and key order can differ from the text that was saved.
    plan.changes = doc.at("changes").dump();
    plan.targets = doc.value("targets", std::vector<std::string>{});
  } catch (const Json::exception& e) {
    return {{}, base::Errorf("the plan file {} is malformed: {}", path, e.what())};
  }
  return {std::move(plan), {}};
}

}  // namespace driver
