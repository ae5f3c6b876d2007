#include "tools/driver/state_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace driver {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "le-host-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteRaw(const std::string& text) { std::ofstream(path_) << text; }

  std::string dir_, path_;
};

StoredInstance Instance(Mode mode, std::string type, std::string name, std::string id) {
  StoredInstance i;
  i.mode = mode;
  i.type = std::move(type);
  i.name = std::move(name);
  i.state = std::make_shared<core::InstanceState>();
  i.state->ID = std::move(id);
  return i;
}

TEST_F(StateFileTest, RoundTripsEveryStoredField) {
  StateFile state;
  StoredInstance log = Instance(Mode::kManaged, "logentries_log", "web", "L1");
  log.depends_on = {"logentries_logset.app"};
  log.state->Attributes = {{"id", "L1"}, {"name", "web"}, {"tags.#", "0"}, {"note", "a \"q\"\n"}};
  log.state->Meta = {{"schema_version", core::Value("1")},
                     {"n", core::Value(int64_t{-7})},
                     {"f", core::Value(1.5)},
                     {"timeouts", core::Value(core::Map{{"create", core::Value(int64_t{60})}})},
                     {"list", core::Value(core::List{core::Value(true), core::Value()})}};
  log.state->Tainted = true;
  log.state->Ephemeral.Type = "never stored";
  state.Put(log);
  state.Put(Instance(Mode::kData, "logentries_logset", "web", "S1"));

  ASSERT_FALSE(SaveState(path_, state));
  EXPECT_EQ(state.serial, 1);
  auto [got, err] = LoadState(path_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.serial, 1);
  ASSERT_EQ(got.instances.size(), 2u);
  // Sorted by address: "data.…" before "logentries_…".
  EXPECT_EQ(got.instances[0].Address(), "data.logentries_logset.web");
  const StoredInstance* back = got.Find("logentries_log.web");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->depends_on, log.depends_on);
  EXPECT_TRUE(back->state->Equal(*log.state));
  EXPECT_EQ(back->state->Meta.at("n"), core::Value(int64_t{-7}));  // integers stay integers
  EXPECT_EQ(back->state->Meta.at("f"), core::Value(1.5));
  EXPECT_TRUE(back->state->Ephemeral.Type.empty());

  ASSERT_FALSE(SaveState(path_, got));
  EXPECT_EQ(LoadState(path_).value.serial, 2);
}

TEST_F(StateFileTest, SavesAtomicallyAndPrivately) {
  WriteRaw("previous contents");
  StateFile state;
  state.Put(Instance(Mode::kManaged, "t", "x", "X"));
  ASSERT_FALSE(SaveState(path_, state));

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the state file itself is left: the temporary file was renamed over it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
  EXPECT_EQ(LoadState(path_).value.instances.size(), 1u);
}

TEST_F(StateFileTest, MissingFileIsEmptyAndFailedSavesLeaveNothingBehind) {
  auto [empty, err] = LoadState(dir_ + "/missing/state.json");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(empty.instances.empty());

  StateFile state;
  state.Put(Instance(Mode::kManaged, "t", "x", "X"));
  EXPECT_TRUE(SaveState(dir_ + "/missing/state.json", state));
  // A folder in the way: the rename fails and the temporary file goes away.
  fs::create_directory(path_);
  base::Error save_err = SaveState(path_, state);
  ASSERT_TRUE(save_err);
  EXPECT_NE(save_err.Text().find("rename"), std::string::npos) << save_err.Text();
  EXPECT_EQ(state.serial, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

TEST_F(StateFileTest, RejectsDamagedFiles) {
  const char* cases[] = {
      "not json",
      "[]",
      R"({"version": 2, "instances": []})",
      R"({"version": 1, "instances": [{"mode": "managed", "type": "t"}]})",
      R"({"version": 1, "instances": [{"mode": "other", "type": "t", "name": "x"}]})",
      R"({"version": 1, "instances": [{"mode": "managed", "type": "t", "name": "x"},
                                      {"mode": "managed", "type": "t", "name": "x"}]})",
      R"({"version": 1, "instances": [{"mode": "managed", "type": "t", "name": "x",
                                       "attributes": {"a": 1}}]})",
  };
  for (const char* text : cases) {
    WriteRaw(text);
    auto [got, err] = LoadState(path_);
    EXPECT_TRUE(err) << text;
  }
}

}  // namespace
}  // namespace driver
