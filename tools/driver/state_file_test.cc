/*
 * Checks the state file and its journal against real files in a temporary folder. The first
 * fixture covers saving and loading: what survives a round trip, how lineage and serial move, that
 * a save replaces the file rather than rewriting it, and which damaged texts are refused. The
 * second builds on it by saving a state and leaving behind the journal of a run that stopped
 * before saving, then folds that journal, whole, torn or damaged. Error tests look for fragments
 * of the message, so the wording in state_file.cc is part of what they pin down.
 */
#include "tools/driver/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <sstream>

#include "base/fd.h"

namespace driver {
namespace {

namespace fs = std::filesystem;

// Gives each test a new folder of its own. path_ names a state file in it that does not exist
// until the test writes one, so a test can also start from a missing state.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "le-host-state-XXXXXX").string();
    // mkdtemp fills in the X's in place, so dir_ can be taken from pattern only after this call. A
    // fatal failure here keeps the test body from running.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a test loads it.
  void WriteRaw(const std::string& text) { std::ofstream(path_) << text; }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_, path_;
};

// The smallest instance that can be saved. It needs a state object, because writing an instance
// dereferences the pointer.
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
  // The quote and the line feed in "note" have to be escaped in the JSON and come back unchanged.
  log.state->Attributes = {{"id", "L1"}, {"name", "web"}, {"tags.#", "0"}, {"note", "a \"q\"\n"}};
  // Covers the kinds of value metadata may nest: text, a negative integer, a fraction, a map, and
  // a list holding a boolean and a null.
  log.state->Meta = {{"schema_version", core::Value("1")},
                     {"n", core::Value(int64_t{-7})},
                     {"f", core::Value(1.5)},
                     {"timeouts", core::Value(core::Map{{"create", core::Value(int64_t{60})}})},
                     {"list", core::Value(core::List{core::Value(true), core::Value()})}};
  log.state->Tainted = true;
  // Set so that the check after loading means something: InstanceToJson does not write this field,
  // and it must come back empty.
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
  EXPECT_EQ(got.instances.begin()->first, "data.logentries_logset.web");
  const StoredInstance* back = got.Find("logentries_log.web");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->depends_on, log.depends_on);
  EXPECT_TRUE(back->state->Equal(*log.state));
  EXPECT_EQ(back->state->Meta.at("n"), core::Value(int64_t{-7}));  // integers stay integers
  EXPECT_EQ(back->state->Meta.at("f"), core::Value(1.5));
  EXPECT_TRUE(back->state->Ephemeral.Type.empty());

  // Saving the loaded state goes on from the serial in the file, 1, and writes 2 rather than
  // starting over.
  ASSERT_FALSE(SaveState(path_, got));
  EXPECT_EQ(LoadState(path_).value.serial, 2);
}

// The first save makes the lineage; later saves keep it and raise the serial.
TEST_F(StateFileTest, KeepsItsLineageAndCountsItsSaves) {
  StateFile state;
  ASSERT_FALSE(SaveState(path_, state));
  auto [first, err] = LoadState(path_);
  ASSERT_FALSE(err) << err.Text();
  // 16 random bytes at two hex digits each.
  EXPECT_EQ(first.lineage.size(), 32u);
  EXPECT_EQ(first.lineage.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_FALSE(SaveState(path_, first));
  auto second = LoadState(path_).value;
  EXPECT_EQ(second.lineage, first.lineage);
  EXPECT_EQ(second.serial, 2);
  // A second state that was never saved gets a lineage of its own, so a plan or journal of one
  // cannot pass for the other's.
  StateFile other;
  ASSERT_FALSE(SaveState(dir_ + "/other.json", other));
  EXPECT_NE(other.lineage, first.lineage);
}

TEST_F(StateFileTest, SavesAtomicallyAndPrivately) {
  WriteRaw("previous contents");
  // A reader that opened the old file, and a second name for it, still see the old contents
  // after the save: the new file took the name, the old one was never written over.
  base::UniqueFd reader(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  // The hard link keeps the old file reachable by name after the rename takes "state.json" away
  // from it. Had the save written into the old file, the new text would show up under this name.
  ASSERT_EQ(::link(path_.c_str(), (dir_ + "/old-name").c_str()), 0);
  StateFile state;
  state.Put(Instance(Mode::kManaged, "t", "x", "X"));
  ASSERT_FALSE(SaveState(path_, state));
  char buf[64] = {};
  // "previous contents" is 17 bytes long. One byte of the zeroed buffer is held back so that it
  // ends in a null for the string below.
  ASSERT_EQ(::pread(reader.get(), buf, sizeof buf - 1, 0), 17);
  EXPECT_EQ(std::string(buf), "previous contents");
  EXPECT_EQ(ReadFile(dir_ + "/old-name"), "previous contents");
  EXPECT_EQ(ReadFile(path_).rfind("{", 0), 0u);
  // The link is the test's own and has to go before the folder is listed.
  fs::remove(dir_ + "/old-name");

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mode comes from the temporary file, not from the file it replaced, which WriteRaw made
  // with default permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the state file itself is left: the temporary file was renamed over it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
  EXPECT_EQ(LoadState(path_).value.instances.size(), 1u);
}

TEST_F(StateFileTest, MissingFileIsEmptyAndFailedSavesLeaveNothingBehind) {
  // The folder is missing as well as the file; both give ENOENT, which LoadState takes as an empty
  // state.
  auto [empty, err] = LoadState(dir_ + "/missing/state.json");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(empty.instances.empty());

  StateFile state;
  state.Put(Instance(Mode::kManaged, "t", "x", "X"));
  // Here the save fails at its first step, since mkostemp has no folder to create its file in.
  EXPECT_TRUE(SaveState(dir_ + "/missing/state.json", state));
  // A folder in the way: the rename fails and the temporary file goes away.
  fs::create_directory(path_);
  // The temporary file is written, synced and closed before rename meets the folder, so this takes
  // the last of the failure paths that must unlink it.
  base::Error save_err = SaveState(path_, state);
  ASSERT_TRUE(save_err);
  EXPECT_NE(save_err.Text().find("rename"), std::string::npos) << save_err.Text();
  // Neither failed save may count, or the serial in memory would run ahead of the one on disk.
  EXPECT_EQ(state.serial, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // The one entry left is the folder made above, not a state file.
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

TEST_F(StateFileTest, RejectsDamagedFiles) {
  // In order: text that is not JSON, a top level that is not an object, another version, a missing
  // name, an unknown mode, one address held twice, an attribute that is not text, and two objects
  // where a list belongs. The empty object matters most, as looping over it would find nothing
  // wrong.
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
      R"({"version": 1, "instances": {}})",
      R"({"version": 1, "instances": {"logentries_log.web": {}}})",
  };
  for (const char* text : cases) {
    WriteRaw(text);
    auto [got, err] = LoadState(path_);
    EXPECT_TRUE(err) << text;
  }
}

// A key written twice is a damaged state, refused with the key and where it is: the plain
// parser would keep one of the two values and the other would be lost without a word.
TEST_F(StateFileTest, RefusesDuplicateKeysSayingWhere) {
  // `want` is the part of the message that locates the damage. In the last case the second line is
  // a space, "instances" in quotes, a colon, a space and a bracket, 15 characters in all, so the
  // stray brace stands at column 16.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"version": 1, "serial": 3, "serial": 4, "instances": []})",
       "duplicate key \"serial\" at the top level"},
      {R"({"version": 1, "instances": [{"mode": "managed", "type": "t", "name": "x"},
           {"mode": "managed", "type": "t", "name": "y", "id": "Y1",
            "attributes": {"token": "a", "name": "y", "token": "b"}}]})",
       "duplicate key \"token\" in instances[1].attributes"},
      {R"({"version": 1, "instances": [{"mode": "managed", "type": "t", "name": "x",
                                       "meta": {"n": 1, "n": 2}}]})",
       "duplicate key \"n\" in instances[0].meta"},
      {"{\"version\": 1,\n \"instances\": [}", "line 2, column 16: "},
  };
  for (const Case& c : cases) {
    WriteRaw(c.text);
    auto [got, err] = LoadState(path_);
    ASSERT_TRUE(err) << c.text;
    // The path must come first in the message, directly before the parser's own text.
    EXPECT_NE(err.Text().find("the state file " + path_ + ": "), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
  }
}

// A killed save leaves its temporary file; the next run removes it, and nothing else.
// A state file its owner may not write is refused rather than replaced.
TEST_F(StateFileTest, PreparingTheFolderRemovesLeftoversAndRefusesAReadOnlyState) {
  // Only the first name is the prefix ".state.json." plus exactly six characters. The second and
  // the last have seven after the prefix, the third lacks the leading dot, and the fourth belongs
  // to another state file although its length fits.
  for (const char* name : {".state.json.Ab3dEf", ".state.json.journal", "state.json.Ab3dEf",
                           ".other.json.Ab3dEf", ".state.json.toolong"}) {
    std::ofstream(dir_ + "/" + name) << "x";
  }
  WriteRaw(R"({"version": 1, "instances": []})");
  ASSERT_FALSE(PrepareStateFolder(path_));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".state.json.journal", "state.json.Ab3dEf",
                                          ".other.json.Ab3dEf", ".state.json.toolong",
                                          "state.json"}));

  // Clears the owner's write bit. PrepareStateFolder looks at the mode instead of trying to open
  // the file, so the refusal also holds when the tests run as root.
  ASSERT_EQ(::chmod(path_.c_str(), 0400), 0);
  base::Error err = PrepareStateFolder(path_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("read-only"), std::string::npos) << err.Text();
  EXPECT_FALSE(PrepareStateFolder(dir_ + "/new.json"));  // no file yet: nothing to refuse
}

// Each test starts with a state saved at serial 1 and a journal of four lines beside it: the
// header and three changes.
class StateJournalTest : public StateFileTest {
 protected:
  // A saved state with two instances, and a journal of a run on it that put one instance,
  // changed another and removed a third, as a killed run would leave them.
  void SetUp() override {
    StateFileTest::SetUp();
    base_.Put(Instance(Mode::kManaged, "logentries_logset", "app", "S1"));
    base_.Put(Instance(Mode::kManaged, "logentries_log", "old", "L0"));
    // Saving first gives base_ the lineage and the serial 1 that the journal's header copies.
    ASSERT_FALSE(SaveState(path_, base_));
    // The copy shares its InstanceState objects with base_. The changes below replace whole
    // instances through Put and never write through the pointer, so base_ keeps "S1".
    StateFile run = base_;
    auto [journal, err] = StateJournal::Create(path_, run);
    ASSERT_FALSE(err) << err.Text();
    run.Put(Instance(Mode::kManaged, "logentries_log", "web", "L1"));
    ASSERT_FALSE(journal->Record(run, "logentries_log.web"));
    run.Put(Instance(Mode::kManaged, "logentries_logset", "app", "S2"));
    ASSERT_FALSE(journal->Record(run, "logentries_logset.app"));
    // The instance has to leave the state before Record is called, because Record writes a removal
    // only for an address it cannot find.
    run.Remove("logentries_log.old");
    ASSERT_FALSE(journal->Record(run, "logentries_log.old"));
    // The file size includes the header and the line feeds, and so must the count.
    EXPECT_EQ(journal->bytes(), static_cast<int64_t>(ReadFile(JournalPath(path_)).size()));
  }

  // Reduces a state to the ID at each address, which is enough to tell a put, a change and a
  // removal apart.
  std::map<std::string, std::string> Ids(const StateFile& s) {
    std::map<std::string, std::string> ids;
    for (const auto& [address, inst] : s.instances) ids[address] = inst.state->ID;
    return ids;
  }

  // The state as it was saved, without the run's changes; what a refused journal must leave in
  // place.
  StateFile base_;
};

TEST_F(StateJournalTest, AKilledRunsJournalIsFoldedIntoTheState) {
  auto [state, err] = LoadState(path_);
  ASSERT_FALSE(err) << err.Text();
  auto [folded, ferr] = FoldJournal(path_, state);
  ASSERT_FALSE(ferr) << ferr.Text();
  // Three entries; the header is not a change.
  EXPECT_EQ(folded, 3);
  EXPECT_EQ(Ids(state), (std::map<std::string, std::string>{{"logentries_log.web", "L1"},
                                                            {"logentries_logset.app", "S2"}}));
  // Once the folded state is saved, the journal is stale: folding it again changes nothing.
  ASSERT_FALSE(SaveState(path_, state));
  StateFile again = LoadState(path_).value;
  // The save raised the state to serial 2 while the journal still says 1, so it is passed over
  // without an error. This is what protects a run that dies between saving and removing the
  // journal.
  EXPECT_EQ(FoldJournal(path_, again).value, 0);
  EXPECT_EQ(Ids(again), Ids(state));
  ASSERT_FALSE(RemoveJournal(path_));
  EXPECT_FALSE(fs::exists(JournalPath(path_)));
  // With the file gone, the same 0 comes from the missing journal instead of the serial.
  EXPECT_EQ(FoldJournal(path_, again).value, 0);
}

TEST_F(StateJournalTest, ATornLastLineIsLeftOutAndAForeignJournalRefused) {
  // Appended without a line feed, as a write cut short would leave it. The three whole entries
  // before it must still be folded.
  std::ofstream(JournalPath(path_), std::ios::app) << R"({"remove": "logentries_log.w)";
  StateFile state = LoadState(path_).value;
  EXPECT_EQ(FoldJournal(path_, state).value, 3);
  EXPECT_TRUE(state.Find("logentries_log.web"));

  struct Case {
    std::string journal, want;
  } cases[] = {
      {"{\"lineage\": \"someone-else\", \"serial\": 1}\n", "another state"},
      {"{\"lineage\": \"" + base_.lineage + "\", \"serial\": 7}\n", "serial 7"},
      {"{\"lineage\": \"" + base_.lineage + "\", \"serial\": 1}\n[1]\n{}\n", "line 2"},
      {"not json\n", "line 1"},
      {"{\"lineage\": \"" + base_.lineage + "\", \"serial\": 1}\n"
       "{\"put\": {\"mode\": \"managed\", \"type\": \"t\", \"name\": \"x\", \"name\": \"y\"}}\n",
       "line 2: duplicate key \"name\" in put"},
  };
  for (const Case& c : cases) {
    std::ofstream(JournalPath(path_), std::ios::trunc) << c.journal;
    // Loaded anew for each case, since FoldJournal works on the state it is given.
    StateFile s = LoadState(path_).value;
    auto [n, err] = FoldJournal(path_, s);
    ASSERT_TRUE(err) << c.journal;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_EQ(Ids(s), Ids(base_)) << c.journal;
  }
}

// A journal whose first line is damaged is refused with what the parser found there and
// where, and a header of the wrong shape is refused as such; the state is left as it was.
TEST_F(StateJournalTest, ADamagedHeaderSaysWhatIsWrongAndWhere) {
  const std::string journal = JournalPath(path_);
  // The column is where the parser gave up. "not json" breaks at its second character, because
  // only null can start with "n". The unclosed header is 59 characters long with its 32-digit
  // lineage, so the input ends at column 60.
  struct Case {
    std::string header, want;
  } cases[] = {
      {"not json", ", line 1, column 2: syntax error while parsing value"},
      {"{\"lineage\": \"" + base_.lineage + "\", \"serial\": 1",
       ", line 1, column 60: syntax error while parsing object - unexpected end of input"},
      {"{\"lineage\": \"" + base_.lineage + "\", \"serial\": 1, \"serial\": 2}",
       ", line 1: duplicate key \"serial\" at the top level"},
      {"{\"lineage\": 7, \"serial\": 1}",
       ", line 1: not a journal header (\"lineage\" must be a text)"},
      {"{\"lineage\": \"" + base_.lineage + "\", \"serial\": \"1\"}",
       ", line 1: not a journal header (\"serial\" must be a whole number)"},
      {"[]", ", line 1: not a journal header (not a JSON object)"},
  };
  for (const Case& c : cases) {
    // The line feed makes the damaged header a whole line. Without it FoldJournal would find no
    // lines at all and report no changes instead of an error.
    std::ofstream(journal, std::ios::trunc) << c.header << "\n";
    StateFile s = LoadState(path_).value;
    auto [n, err] = FoldJournal(path_, s);
    ASSERT_TRUE(err) << c.header;
    // 12 is the length of "the journal " with its space, so this compares the start of the message
    // up to the end of the path.
    EXPECT_EQ(err.Text().substr(0, journal.size() + 12), "the journal " + journal) << c.header;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.header << "\n" << err.Text();
    EXPECT_EQ(Ids(s), Ids(base_)) << c.header;
  }
}

}  // namespace
}  // namespace driver
