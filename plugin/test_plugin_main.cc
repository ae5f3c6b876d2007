// A plugin binary serving a small provider with predictable behaviour, so that the tests of
// the provider protocol can exercise every operation through the real serving path.
//
// TestProvider:
//   Resources          test_thing (importable), test_other;  DataSources: test_data
//   Validate           Config "warnings" (list) -> warnings; "errors" (int n) -> n errors
//                      "e1".."e(n-1)" and, last, an error list of "x" and "y"
//   ValidateResource   unknown type -> "unknown resource type: %s"
//   ValidateDataSource unknown type -> "unknown data source: %s"
//   Configure          Config "print": printed to the program's stdout ("out:" + text) and
//                      stderr ("err:" + text); "fail": error "configure failed: %s";
//                      "descriptors" = "hold": opens descriptors until none is left and
//                      holds them; "release": closes them again
//   Apply              type test_fail: partial state (ID "partial") and an error;
//                      type test_slow: logs "[DEBUG] test provider: slow apply started",
//                      then waits until Stop (at most 3 s);
//                      otherwise a state with ID "new" and attribute "a" = the diff's New
//   Diff               a diff setting "a" to Config "a"; type test_fail: error
//   Refresh            state ID "gone" -> absent state; otherwise the state as it came
//   ImportState        two states with IDs id and id+"-2"
//   ReadDataDiff/Apply a diff with "v" = "1" / a state with ID "data"
//   Input              asks "name" and "region" through the host; answers go into Config

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "multierror/multierror.h"
#include "plugin/serve.h"

namespace {

using namespace core;

class TestProvider final : public ResourceProvider {
 public:
  base::Result<ResourceConfigPtr> Input(const UIInputPtr& input,
                                        const ResourceConfigPtr& config) override {
    auto out = config ? config->DeepCopy() : std::make_shared<ResourceConfig>();
    for (const char* key : {"name", "region"}) {
      InputOpts opts;
      opts.Id = key;
      opts.Query = std::string(key) + "?";
      auto [answer, err] = input->Input(opts);
      if (err) return {nullptr, err};
      out->Config[key] = answer;
    }
    return {out, base::Error()};
  }

  ValidateResult Validate(const ResourceConfigPtr& config) override {
    ValidateResult r;
    if (!config) return r;
    if (auto it = config->Config.find("warnings"); it != config->Config.end() && it->second.IsList()) {
      for (const auto& w : it->second.AsList()) {
        if (w.IsString()) r.warnings.push_back(w.AsString());
      }
    }
    if (auto it = config->Config.find("errors"); it != config->Config.end() && it->second.IsInt()) {
      int64_t n = it->second.AsInt();
      for (int64_t i = 1; i < n; ++i) r.errors.push_back(base::Errorf("e{}", i));
      if (n > 0) {
        auto list = multierror::Append(base::Error::New("x"), {base::Error::New("y")});
        r.errors.push_back(base::Error(list));
      }
    }
    return r;
  }

  ValidateResult ValidateResource(const std::string& type, const ResourceConfigPtr&) override {
    if (type == "test_thing" || type == "test_other") return {};
    return {{}, {base::Errorf("unknown resource type: {}", type)}};
  }

  base::Error Configure(const ResourceConfigPtr& config) override {
    if (!config) return {};
    if (auto v = config->Get("print"); v.found && v.value.IsString()) {
      base::Stdout()->Write("out:" + v.value.AsString() + "\n");
      base::Stderr()->Write("err:" + v.value.AsString() + "\n");
    }
    if (auto v = config->Get("fail"); v.found && v.value.IsString()) {
      return base::Errorf("configure failed: {}", v.value.AsString());
    }
    if (auto v = config->Get("descriptors"); v.found && v.value.IsString()) {
      std::lock_guard<std::mutex> lock(mu_);
      if (v.value.AsString() == "hold") {
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
      } else {
        for (int fd : held_) close(fd);
        held_.clear();
      }
    }
    return {};
  }

  std::vector<ResourceType> Resources() override {
    return {{"test_thing", true}, {"test_other", false}};
  }

  base::Error Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    return {};
  }

  base::Result<InstanceStatePtr> Apply(const InstanceInfoPtr& info, const InstanceStatePtr&,
                                       const InstanceDiffPtr& diff) override {
    std::string type = info ? info->Type : "";
    if (type == "test_fail") {
      auto partial = std::make_shared<InstanceState>();
      partial->ID = "partial";
      return {partial, base::Error::New("failed to create thing: bad")};
    }
    if (type == "test_slow") {
      base::Log().Printf("[DEBUG] test provider: slow apply started");
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(3), [&] { return stopped_; });
      return {nullptr, base::Error::New("stopped")};
    }
    auto state = std::make_shared<InstanceState>();
    state->ID = "new";
    if (diff) {
      if (auto it = diff->Attributes.find("a"); it != diff->Attributes.end() && it->second) {
        state->Attributes["a"] = it->second->New;
      }
    }
    return {state, base::Error()};
  }

  base::Result<InstanceDiffPtr> Diff(const InstanceInfoPtr& info, const InstanceStatePtr&,
                                     const ResourceConfigPtr& config) override {
    if (info && info->Type == "test_fail") return {nullptr, base::Error::New("cannot plan")};
    auto diff = std::make_shared<InstanceDiff>();
    auto attr = std::make_shared<ResourceAttrDiff>();
    if (config) {
      if (auto v = config->Get("a"); v.found && v.value.IsString()) attr->New = v.value.AsString();
    }
    diff->Attributes["a"] = attr;
    return {diff, base::Error()};
  }

  base::Result<InstanceStatePtr> Refresh(const InstanceInfoPtr&,
                                         const InstanceStatePtr& state) override {
    if (state && state->ID == "gone") return {nullptr, base::Error()};
    return {state, base::Error()};
  }

  base::Result<std::vector<InstanceStatePtr>> ImportState(const InstanceInfoPtr&,
                                                          const std::string& id) override {
    auto a = std::make_shared<InstanceState>();
    a->ID = id;
    auto b = std::make_shared<InstanceState>();
    b->ID = id + "-2";
    return {{a, b}, base::Error()};
  }

  ValidateResult ValidateDataSource(const std::string& type, const ResourceConfigPtr&) override {
    if (type == "test_data") return {};
    return {{}, {base::Errorf("unknown data source: {}", type)}};
  }

  base::Result<InstanceDiffPtr> ReadDataDiff(const InstanceInfoPtr&,
                                             const ResourceConfigPtr&) override {
    auto diff = std::make_shared<InstanceDiff>();
    auto attr = std::make_shared<ResourceAttrDiff>();
    attr->New = "1";
    diff->Attributes["v"] = attr;
    return {diff, base::Error()};
  }

  base::Result<InstanceStatePtr> ReadDataApply(const InstanceInfoPtr&,
                                               const InstanceDiffPtr&) override {
    auto state = std::make_shared<InstanceState>();
    state->ID = "data";
    return {state, base::Error()};
  }

  std::vector<DataSource> DataSources() override { return {{"test_data"}}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<int> held_;  // guarded by mu_
};

}  // namespace

int main() {
  plugin::ServeOpts opts;
  opts.ProviderFunc = [] { return std::make_shared<TestProvider>(); };
  plugin::Serve(opts);
  std::_Exit(0);
}
