/*
 * Plays a fixed sequence of plan, apply and destroy commands against an emulator in this process
 * and checks each result. RunDemo makes sure the plugin can be run, then Demo sets up the folder
 * and the emulator and works through a table of steps. A step may write a configuration, then runs
 * one command, then compares the captured output, the emulator's account and the state file with
 * what is expected. Steps build on the account and state left by earlier ones, so their order
 * matters and the first failure ends the run.
 */
#include "tools/driver/demo.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/driver/commands.h"
#include "tools/driver/interrupts.h"
#include "tools/driver/output.h"
#include "tools/driver/plugin_session.h"
#include "tools/driver/state_file.h"
#include "tools/emulator/emulator.h"

namespace driver {
namespace {

using Json = nlohmann::json;

// A made-up key: the emulator accepts only this one, so the demo shows the key reaching the
// service through the plugin's environment and nowhere else.
constexpr char kDemoAccountKey[] = "0d3c6a52-demo-4e1b-9a77-5c2f8e4b1d60";

// Passes writes on and keeps the text, so a step's output can be checked.
class TeeWriter final : public base::Writer {
 public:
  explicit TeeWriter(std::shared_ptr<base::Writer> next) : next_(std::move(next)) {}
  // The lock covers only the kept copy, not the forwarded write, so a slow next_ does not hold up
  // Take.
  base::Error Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      text_.append(data);
    }
    // With no next writer the text is only kept, and the write counts as a success.
    return next_ ? next_->Write(data) : base::Error();
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    // The exchange leaves text_ empty, so each call returns only what was written since the one
    // before.
    return std::exchange(text_, {});
  }

 private:
  std::shared_ptr<base::Writer> next_;
  std::mutex mu_;
  std::string text_;
};

// A folder that exists for the life of the object.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/le-host-demo-XXXXXX";
    // If no folder can be made, path_ stays empty; Run tests for that and Remove then does
    // nothing.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() { Remove(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Both the interrupt cleanup and the destructor can get here. Removing a folder that is already
  // gone is no error, and other file system errors are dropped in ec.
  void Remove() const {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Json LogSet(const std::string& name, const std::string& location = "") {
  Json j{{"name", name}};
  // An empty location leaves the key out altogether, which differs from setting it to an empty
  // string.
  if (!location.empty()) j["location"] = location;
  return j;
}

Json Log(const std::string& logset, const std::string& name, const std::string& retention) {
  // Doubled braces come out of fmt as single ones: for the set app this gives
  // ${logentries_logset.app.id}, a reference that ties the log to its set.
  Json j{{"logset_id", fmt::format("${{logentries_logset.{}.id}}", logset)}, {"name", name}};
  if (!retention.empty()) j["retention_period"] = retention;
  return j;
}

// The three configurations the demo goes through.
Json FirstConfig() {
  // The JSON library makes an object of a braced list when every item is a pair that starts with a
  // string, so even a single entry needs its own inner braces.
  return Json{{"resource",
               {{"logentries_logset", {{"app", LogSet("app")}}},
                {"logentries_log",
                 {{"web", Log("app", "web", "1M")}, {"api", Log("app", "api", "")}}}}}};
}

// Differs from the first configuration in two places, app's location and web's retention, which is
// why the next plan must count 2 updates.
Json UpdatedConfig() {
  return Json{{"resource",
               {{"logentries_logset", {{"app", LogSet("app", "eu-west")}}},
                {"logentries_log",
                 {{"web", Log("app", "web", "2W")}, {"api", Log("app", "api", "")}}}}}};
}

// Adds the set archive and points api at it, with the rest as before. The counts come to 2 creates
// (archive and the new api) and 1 delete (the old api).
Json MovedConfig() {
  return Json{{"resource",
               {{"logentries_logset",
                 {{"app", LogSet("app", "eu-west")}, {"archive", LogSet("archive")}}},
                {"logentries_log",
                 {{"web", Log("app", "web", "2W")}, {"api", Log("archive", "api", "")}}}}}};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pointer leads into the caller's vector, so the vector has to be kept in a variable for as
// long as the result is used.
const emulator::EmuLogSet* SetNamed(const std::vector<emulator::EmuLogSet>& sets,
                                    const std::string& name) {
  for (const auto& s : sets) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const emulator::EmuLog* LogNamed(const emulator::EmuLogSet& set, const std::string& name) {
  for (const auto& l : set.logs) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

class Demo {
 public:
  // Members are initialised in the order they are declared, so raw_out_ must stay ahead of out_,
  // which is built from it.
  Demo(const DemoOptions& opts, std::shared_ptr<base::Writer> out, std::shared_ptr<base::Writer> err)
      : opts_(opts), raw_out_(std::move(out)), out_(std::make_shared<TeeWriter>(raw_out_)),
        err_(std::move(err)) {}

  int Run() {
    // Headings and notes go to raw_out_, past the tee, so they never mix with the command output
    // that the checks search.
    Output note(raw_out_, err_);
    if (dir_.path().empty()) return Failed(note, "cannot create a temporary folder");
    InterruptScope cleanup(nullptr, [this] { dir_.Remove(); });
    emulator::Options eo;
    eo.account_key = kDemoAccountKey;
    auto [emu, err] = emulator::Emulator::Start(eo);
    if (err) return Failed(note, "cannot start the API emulator: " + err.Text());
    emu_ = std::move(emu);
    config_ = dir_.path() + "/main.json";
    // The checks look for the state at the default path for this configuration; the command
    // options below name no other.
    state_ = DefaultStatePath(config_);
    note.Print(fmt::format("The API emulator listens on {}\nWorking in {}\n", emu_->url(),
                           dir_.path()));

    int status = RunSteps(note);
    emu_->Stop();
    return status;
  }

 private:
  int RunSteps(Output& note) {
    // Filled in by the first apply's check and compared by later ones, to tell an update in place
    // from a new log. They are copies because the account snapshot they come from ends with that
    // check.
    std::string web_key, api_key;
    // A null setup keeps the configuration already on disk, so an apply works from what the plan
    // before it showed. Both functions return an empty string for success.
    struct Step {
      std::string title;
      std::function<std::string()> setup;  // writes a configuration; error text
      Command command;
      std::function<std::string(const std::string& output)> check;  // error text
    };
    // The lambdas hold references to this function's locals, so the table must not outlive the
    // call.
    const std::vector<Step> steps = {
        {"Plan a log set with two logs", [&] { return WriteConfig(FirstConfig()); }, Command::kPlan,
         [&](const std::string& o) -> std::string {
           // Three stands for one set and two logs. The two tests after it hold the plan to
           // reading only: no set in the account and no state file.
           if (!Has(o, "Changes planned: 3 to create, 0 to update, 0 to delete.")) return "the plan does not create 3";
           if (!emu_->account().LogSets().empty()) return "planning changed the account";
           if (std::filesystem::exists(state_)) return "planning wrote a state file";
           return "";
         }},
        {"Apply it", nullptr, Command::kApply,
         [&](const std::string& o) -> std::string {
           if (!Has(o, "Applied: 3 created, 0 updated, 0 deleted.")) {
             return "the apply did not add 3";
           }
           auto sets = emu_->account().LogSets();
           const auto* app = SetNamed(sets, "app");
           if (sets.size() != 1 || !app) return "the account does not hold exactly the set app";
           // The first configuration gives app no location, and this is how the account shows
           // that.
           if (app->hostname != "nonlocation") return "app's location is " + app->hostname;
           const auto* web = LogNamed(*app, "web");
           const auto* api = LogNamed(*app, "api");
           if (app->logs.size() != 2 || !web || !api) return "app does not hold the logs web and api";
           // The configured 1M comes out as 31 days in milliseconds: 31 x 86,400,000 =
           // 2,678,400,000.
           if (web->retention != 2678400000) return "web does not keep its logs for a month";
           // api was written without a retention period, which the account shows as -1.
           if (api->retention != -1) return "api does not use the account's retention";
           web_key = web->key;
           api_key = api->key;
           return StateHoldsNoKey();
         }},
        {"Plan again", nullptr, Command::kPlan,
         [&](const std::string& o) -> std::string {
           return Has(o, "No changes: the stored state matches the configuration.") ? "" : "the plan is not empty";
         }},
        {"Change web's retention and app's location", [&] { return WriteConfig(UpdatedConfig()); },
         Command::kPlan,
         [&](const std::string& o) -> std::string {
           return Has(o, "Changes planned: 0 to create, 2 to update, 0 to delete.") ? ""
                                                                       : "the plan is not 2 to change";
         }},
        {"Apply the update", nullptr, Command::kApply,
         [&](const std::string& o) -> std::string {
           if (!Has(o, "Applied: 0 created, 2 updated, 0 deleted.")) {
             return "the apply did not change 2";
           }
           auto sets = emu_->account().LogSets();
           const auto* app = SetNamed(sets, "app");
           if (sets.size() != 1 || !app || app->hostname != "eu-west") return "app did not move to eu-west";
           const auto* web = LogNamed(*app, "web");
           // A log deleted and made again would have another key, so an equal key shows an update
           // in place.
           if (!web || web->key != web_key) return "web was not updated in place";
           // 2W is 14 days: 14 x 86,400,000 = 1,209,600,000 milliseconds.
           if (web->retention != 1209600000) return "web does not keep its logs for two weeks";
           return StateHoldsNoKey();
         }},
        {"Move api to a second log set (a replacement)", [&] { return WriteConfig(MovedConfig()); },
         Command::kPlan,
         [&](const std::string& o) -> std::string {
           // A replacement counts once as a create and once as a delete, and archive is the second
           // create.
           if (!Has(o, "Changes planned: 2 to create, 0 to update, 1 to delete.")) return "the plan is not 2 add, 1 destroy";
           return Has(o, "# forces replacement") ? "" : "the plan does not say what forces the replacement";
         }},
        {"Apply the replacement", nullptr, Command::kApply,
         [&](const std::string& o) -> std::string {
           if (!Has(o, "Applied: 2 created, 0 updated, 1 deleted.")) {
             return "the apply did not add 2 and destroy 1";
           }
           auto sets = emu_->account().LogSets();
           const auto* app = SetNamed(sets, "app");
           const auto* archive = SetNamed(sets, "archive");
           if (sets.size() != 2 || !app || !archive) return "the account does not hold app and archive";
           if (app->logs.size() != 1 || !LogNamed(*app, "web")) return "app does not hold just web";
           const auto* api = LogNamed(*archive, "api");
           if (archive->logs.size() != 1 || !api) return "archive does not hold api";
           // The reverse of the check on web: here an unchanged key would mean the log was not
           // replaced.
           if (api->key == api_key) return "api was not created anew";
           return StateHoldsNoKey();
         }},
        {"Destroy everything", nullptr, Command::kDestroy,
         [&](const std::string& o) -> std::string {
           // Four covers the sets app and archive and the logs web and api.
           if (!Has(o, "Deleted: 4.")) return "the destroy did not destroy 4";
           if (!emu_->account().LogSets().empty()) return "the account still holds log sets";
           // The state file must still load after the destroy, and hold no instances.
           auto [state, err] = LoadState(state_);
           if (err || !state.instances.empty()) return "the state file still holds instances";
           return "";
         }},
    };

    CommandOptions copts;
    copts.config_path = config_;
    copts.plugin_path = opts_.plugin_path;
    copts.plugin_log = opts_.plugin_log;
    copts.auto_approve = true;  // the demo's own account: each step is shown, not asked
    copts.plugin_env = {"LOGENTRIES_API_URL=" + emu_->url(),
                        std::string("LOGENTRIES_ACCOUNT_KEY=") + kDemoAccountKey,
                        "LOGENTRIES_CA_FILE="};
    // Indexed by the numeric value of Command, so the order must follow that enum.
    const char* names[] = {"plan", "apply", "refresh", "destroy"};
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      note.Print(fmt::format("\n==> Step {} of {}: {} (le-host {})\n\n", i + 1, steps.size(), s.title,
                             names[static_cast<int>(s.command)]));
      if (s.setup) {
        if (std::string e = s.setup(); !e.empty()) return Failed(note, e);
      }
      // Asked after the setup and before the command, so an interrupt between steps starts no
      // further command.
      if (InterruptRequested()) return Failed(note, "interrupted");
      Output out(out_, err_);
      // Throws away anything left in the tee, so the text taken after the command is that
      // command's alone.
      out_->Take();
      const int status = RunCommand(s.command, copts, out);
      const std::string text = out_->Take();
      // The status comes first: the check is only run on a command that reported success.
      if (status != 0) return Failed(note, fmt::format("step {} ended with status {}", i + 1, status));
      if (std::string e = s.check(text); !e.empty()) {
        return Failed(note, fmt::format("step {}: {}", i + 1, e));
      }
    }
    note.Print("\nDemo complete: every step did what it should.\n");
    return 0;
  }

  static bool Has(const std::string& text, std::string_view piece) {
    return text.find(piece) != std::string::npos;
  }

  std::string WriteConfig(const Json& config) {
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces the old configuration in one step.
    const std::string tmp = config_ + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << config.dump(2) << "\n";
      // The flush brings a failed write to light here, before the rename can put a short file in
      // place.
      if (!f.flush()) return "cannot write " + tmp;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, config_, ec);
    if (ec) return "cannot write " + config_;
    // Printed past the tee, so the configuration's own text cannot satisfy a check.
    Output(raw_out_, err_).Print(fmt::format("Configuration {}:\n{}\n\n", config_, config.dump(2)));
    return "";
  }

  std::string StateHoldsNoKey() const {
    // Searches the raw text instead of parsed fields, so the key is found wherever in the file it
    // stands.
    return ReadFile(state_).find(kDemoAccountKey) == std::string::npos
               ? ""
               : "the state file holds the account key";
  }

  int Failed(Output& note, const std::string& why) {
    note.PrintError("demo check failed: " + why);
    return 1;
  }

  // Held by reference, so the options must outlive this object.
  const DemoOptions& opts_;
  std::shared_ptr<base::Writer> raw_out_;
  std::shared_ptr<TeeWriter> out_;
  std::shared_ptr<base::Writer> err_;
  TempDir dir_;
  // Members are destroyed in reverse order, so the emulator goes before the folder is removed.
  std::unique_ptr<emulator::Emulator> emu_;
  std::string config_, state_;
};

}  // namespace

int RunDemo(const DemoOptions& opts, std::shared_ptr<base::Writer> out,
            std::shared_ptr<base::Writer> err) {
  // Found out before the folder and the emulator are made, so nothing is left behind.
  const std::string plugin = opts.plugin_path.empty() ? DefaultPluginPath() : opts.plugin_path;
  if (::access(plugin.c_str(), X_OK) != 0) {
    Output(out, err).PrintError(fmt::format("the plugin {} cannot be run: {} (name it with --plugin)",
                                            plugin, std::strerror(errno)));
    return 1;
  }
  // opts goes on unchanged, so an empty plugin path is still empty in the command options; the
  // path worked out above serves only the early check.
  Demo demo(opts, std::move(out), std::move(err));
  return demo.Run();
}

}  // namespace driver
