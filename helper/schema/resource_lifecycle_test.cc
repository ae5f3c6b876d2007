/*
 * Drives whole resource operations (diff, apply, refresh, data source read, validation) through
 * hand-built states and diffs and checks what comes back: the returned state, the error and the
 * list of provider functions called. Most apply cases use Fixture, whose functions log into one
 * shared list, so an exact comparison of that list proves both the order of calls and that nothing
 * else ran. Cases that need timeouts, migration or sets use ThingResource with a FakeCloud passed
 * as the provider's meta value. Each test builds its own resource, because several replace
 * functions on it.
 */
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <string>
#include <set>
#include <vector>

#include "core/format.h"
#include "core/instance.h"
#include "core/resource_config.h"
#include "core/value.h"
#include "helper/schema/resource.h"
#include "helper/schema/resource_data.h"
#include "helper/schema/resource_timeout.h"
#include "helper/schema/schema.h"
#include "helper/schema/test_provider.h"

namespace schema {
namespace {

using core::Value;
using Calls = std::vector<std::string>;

// The id goes only into the ID field, not into the attributes, and Meta stays empty. A state made
// here therefore has no schema version until a test adds one.
std::shared_ptr<core::InstanceState> StateOf(std::string id, std::map<std::string, std::string> attrs) {
  auto s = std::make_shared<core::InstanceState>();
  s->ID = std::move(id);
  s->Attributes = std::move(attrs);
  return s;
}

// Each change gets its own heap copy, so diffs built from the same values share nothing.
std::shared_ptr<core::InstanceDiff> DiffOf(std::map<std::string, core::ResourceAttrDiff> attrs) {
  auto d = std::make_shared<core::InstanceDiff>();
  for (auto& [k, v] : attrs) d->Attributes[k] = std::make_shared<core::ResourceAttrDiff>(v);
  return d;
}

// Apply tests bypass Diff, so the ForceNew mark in the schema does not set requiresNew for them. A
// test that wants a replacement has to pass true itself.
core::ResourceAttrDiff Change(std::string old, std::string nw, bool requiresNew = false) {
  core::ResourceAttrDiff a;
  a.Old = std::move(old);
  a.New = std::move(nw);
  a.RequiresNew = requiresNew;
  return a;
}

// Gives a distinct text for each way the value can be missing, so a failed comparison shows
// whether the state, the key or the text kind was the problem. It also lets a test assert absence
// with a plain equality check.
std::string MetaText(const core::InstanceStatePtr& s, const char* key) {
  if (!s) return "<no state>";
  auto it = s->Meta.find(key);
  if (it == s->Meta.end()) return "<absent>";
  return it->second.IsString() ? it->second.AsString() : "<not text>";
}

// A resource with a name (forces a new object) and a size (changed in place), whose functions
// record their calls; each step can be made to fail.
struct Fixture {
  // Shared by the four functions; entries appear in the order the calls were made.
  Calls calls;
  // An empty error means success, which is the default for all three.
  base::Error createErr, updateErr, deleteErr;
  // The id is set before createErr is returned, so a failing create can still leave an object
  // behind. CreateFailures uses both settings.
  bool createSetsIdFirst = true;
  // When true, Update turns on partial mode and marks only "size" as done.
  bool updatePartial = false;

  // The functions capture this fixture by pointer, so it must outlive the resource. They read the
  // flags and errors when called, so these may be set before or after Make.
  std::shared_ptr<Resource> Make(int version = 3) {
    auto r = std::make_shared<Resource>();
    r->SchemaVersion = version;
    r->Schema = schemaMap{
        {"name", {.Type = TypeString, .Required = true, .ForceNew = true}},
        {"size", {.Type = TypeInt, .Optional = true}},
        {"note", {.Type = TypeString, .Optional = true}},
    };
    r->Create = [this](ResourceData& d, const std::any&) -> base::Error {
      // The middle part is the id at the moment of the call. A create with no earlier object logs
      // "create::new", with nothing between the colons.
      calls.push_back("create:" + d.Id() + ":" + (d.IsNewResource() ? "new" : "old"));
      if (createSetsIdFirst) d.SetId("new-id");
      return createErr;
    };
    r->Read = [this](ResourceData& d, const std::any&) -> base::Error {
      calls.push_back("read:" + d.Id());
      return {};
    };
    r->Update = [this](ResourceData& d, const std::any&) -> base::Error {
      calls.push_back("update:" + d.Id());
      if (updatePartial) {
        // Partial mode must be on for the marked keys to matter; "note" is left unmarked on
        // purpose, so its change counts as not done.
        d.Partial(true);
        d.SetPartial("size");
      }
      return updateErr;
    };
    r->Delete = [this](ResourceData& d, const std::any&) -> base::Error {
      calls.push_back("delete:" + d.Id());
      return deleteErr;
    };
    return r;
  }
};

// With an empty id there is no object to delete, so destroying succeeds at once and yields no
// state.
TEST(ResourceApplyTest, DestroyWithoutIdCallsNothing) {
  Fixture f;
  auto diff = std::make_shared<core::InstanceDiff>();
  diff->Destroy = true;
  auto [s, err] = f.Make()->Apply(StateOf("", {}), diff, {});
  EXPECT_FALSE(err);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(f.calls.empty());
}

// After a successful delete the result is a null state, not an empty one.
TEST(ResourceApplyTest, DestroyDeletes) {
  Fixture f;
  auto diff = std::make_shared<core::InstanceDiff>();
  diff->Destroy = true;
  auto [s, err] = f.Make()->Apply(StateOf("a", {{"name", "x"}}), diff, {});
  EXPECT_FALSE(err);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(f.calls, Calls{"delete:a"});
}

// A change that requires a new object, applied to a state with an id, runs as delete followed by
// create.
TEST(ResourceApplyTest, ReplacementDeletesThenCreatesOnAFreshView) {
  Fixture f;
  auto r = f.Make();
  r->Create = [&f](ResourceData& d, const std::any&) -> base::Error {
    // The fresh view knows nothing of the old object.
    auto [old, nw] = d.GetChange("name");
    // Logs id, old name and new name. The expected "create::->y" means an empty id, an empty old
    // value and the new value "y", although the stored name was "x".
    f.calls.push_back("create:" + d.Id() + ":" + old.AsString() + "->" + nw.AsString());
    d.SetId("b");
    return {};
  };
  auto [s, err] = r->Apply(StateOf("a", {{"name", "x"}, {"size", "1"}}),
                           DiffOf({{"name", Change("x", "y", true)}, {"size", Change("1", "1")}}), {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.calls, (Calls{"delete:a", "create::->y"}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, "b");
  EXPECT_EQ(s->Attributes["name"], "y");
  // The version comes from the resource, 3 by default in Make, and is stored as text.
  EXPECT_EQ(MetaText(s, "schema_version"), "3");
}

// When the delete half fails, the create half must not run, and the caller must still know about
// the object that remains.
TEST(ResourceApplyTest, FailedDeleteDuringReplacementKeepsTheStoredState) {
  Fixture f;
  f.deleteErr = base::Error::New("delete refused");
  auto prior = StateOf("a", {{"id", "a"}, {"name", "x"}, {"note", "kept"}});
  // The plan would set name to "y" and clear note. Either change showing up in the result would
  // mean the planned state had been returned.
  auto [s, err] = f.Make()->Apply(prior, DiffOf({{"name", Change("x", "y", true)}, {"note", Change("kept", "")}}),
                                  {});
  EXPECT_EQ(err.Text(), "delete refused");
  EXPECT_EQ(f.calls, Calls{"delete:a"});
  // The object was not touched: the state is the stored one, not the planned one.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, "a");
  EXPECT_EQ(s->Attributes, prior->Attributes);
  // The returned state does get the schema version, so it is a separate record from the one passed
  // in.
  EXPECT_EQ(MetaText(s, "schema_version"), "3");
  EXPECT_EQ(MetaText(prior, "schema_version"), "<absent>") << "the given record is not changed";
}

// A resource may have no update function. An in-place change then fails before any function is
// called, and the size stays at "1" instead of the planned "2".
TEST(ResourceApplyTest, UpdateWithoutUpdateFunction) {
  Fixture f;
  auto r = f.Make();
  r->Update = nullptr;
  auto prior = StateOf("a", {{"name", "x"}, {"size", "1"}});
  auto [s, err] = r->Apply(prior, DiffOf({{"size", Change("1", "2")}}), {});
  EXPECT_EQ(err.Text(), "doesn't support update");
  ASSERT_TRUE(s);
  // Compared by content, so it does not matter whether the same record or a copy comes back.
  EXPECT_TRUE(s->Equal(*prior));
  EXPECT_TRUE(f.calls.empty());
}

// Whether a failed create leaves a state depends on the id alone: once one is set, an object may
// exist and has to be tracked; without one there is nothing to track.
TEST(ResourceApplyTest, CreateFailures) {
  struct Case {
    bool setsId;
    bool wantState;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    Fixture f;
    f.createErr = base::Error::New("quota");
    f.createSetsIdFirst = c.setsId;
    // No prior state is given, which makes this a plain create.
    auto [s, err] = f.Make()->Apply(nullptr, DiffOf({{"name", Change("", "x")}}), {});
    EXPECT_EQ(err.Text(), "quota");
    EXPECT_EQ(f.calls, Calls{"create::new"});
    ASSERT_EQ(s != nullptr, c.wantState) << "sets id: " << c.setsId;
    if (s) {
      EXPECT_EQ(s->ID, "new-id");
      // The kept state holds the planned attributes, not just the id.
      EXPECT_EQ(s->Attributes["name"], "x");
    }
  }
}

// Outside partial mode a failed update stores the whole plan. In partial mode only marked keys
// take their new value: size goes from 1 to 2 in both rounds, while note becomes "new" in the
// first and stays "old" in the second.
TEST(ResourceApplyTest, FailedPartialUpdateStoresOnlyMarkedKeys) {
  for (bool partial : {false, true}) {
    Fixture f;
    f.updateErr = base::Error::New("half done");
    f.updatePartial = partial;
    auto [s, err] = f.Make()->Apply(StateOf("a", {{"name", "x"}, {"size", "1"}, {"note", "old"}}),
                                    DiffOf({{"size", Change("1", "2")}, {"note", Change("old", "new")}}), {});
    EXPECT_EQ(err.Text(), "half done");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Attributes["size"], "2") << partial;
    EXPECT_EQ(s->Attributes["note"], partial ? "old" : "new") << partial;
  }
}

// The stored size "many" is not an integer and is not part of the diff. The update function never
// reads it, so the error appears only when the resulting state is built, after the call has been
// made.
TEST(ResourceApplyTest, UnreadableStoredValueFailsAfterUpdate) {
  Fixture f;
  auto [s, err] = f.Make()->Apply(StateOf("a", {{"name", "x"}, {"size", "many"}}),
                                  DiffOf({{"note", Change("", "n")}}), {});
  EXPECT_EQ(f.calls, Calls{"update:a"});
  // The error must quote the bad value; the rest of its wording is left open.
  EXPECT_NE(err.Text().find("many"), std::string::npos) << err.Text();
  ASSERT_TRUE(s) << "the object exists; its state is kept";
  EXPECT_EQ(s->ID, "a");
}

// Follows one configured timeout through the whole path: configuration, diff metadata, the value
// seen by Create, and finally the state's metadata.
TEST(ResourceApplyTest, TimeoutsTravelFromDiffToFunctionsAndState) {
  auto r = ThingResource();
  auto cloud = std::make_shared<FakeCloud>();
  // The timeouts entry is a list of maps; a bare map would be skipped with a warning.
  auto [d, derr] = r->Diff(nullptr, ConfigOf({{"name", "n"}, {"timeouts", core::List{core::Map{{"create", "1h"}}}}}));
  ASSERT_FALSE(derr) << derr.Text();
  ASSERT_TRUE(d);
  auto it = d->Meta.find(kTimeoutKey);
  ASSERT_NE(it, d->Meta.end());
  // Create is the configured hour, 3600 s times 10^9 = 3600000000000 ns, and replaces the
  // definition's 30 minutes. Delete is not configured and keeps the definition's 10 minutes,
  // 600000000000 ns.
  EXPECT_EQ(it->second, Value(core::Map{{"create", Value(int64_t{3600000000000})},
                                        {"delete", Value(int64_t{600000000000})}}));
  EXPECT_EQ(r->Timeouts->Create, std::chrono::minutes(30)) << "the definition is unchanged";

  // Starts at zero, so the later check also fails if Create is never called.
  Duration seen{};
  r->Create = [&seen](ResourceData& data, const std::any&) -> base::Error {
    seen = data.Timeout("create");
    data.SetId("t1");
    return {};
  };
  // The diff is handed over exactly as Diff made it, so the timeout can reach Create only through
  // its metadata.
  auto [s, err] = r->Apply(nullptr, d, std::any(cloud));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(seen, std::chrono::hours(1));
  ASSERT_TRUE(s);
  EXPECT_NE(s->Meta.find(kTimeoutKey), s->Meta.end());
  EXPECT_EQ(MetaText(s, "schema_version"), "2");
}

// The definition has no update timeout, so configuring one is refused. The decoding error gets a
// prefix, and no diff is returned with it.
TEST(ResourceDiffTest, TimeoutErrorsFailThePlan) {
  auto r = ThingResource();
  auto [d, err] = r->Diff(nullptr, ConfigOf({{"name", "n"}, {"timeouts", core::List{core::Map{{"update", "1m"}}}}}));
  EXPECT_EQ(err.Text(), "[ERR] Error decoding timeout: Timeout Key (update) is not supported");
  EXPECT_EQ(d, nullptr);
}

// No change is reported as a null diff, so callers can test the pointer. The stored size and
// enabled are not in the configuration and still cause no change.
TEST(ResourceDiffTest, NoChangeIsNoDiff) {
  auto r = ThingResource();
  // Computed collections stored empty count as computed already.
  auto [d, err] = r->Diff(StateOf("a", {{"name", "n"},
                                        {"size", "10"},
                                        {"enabled", "true"},
                                        {"outputs.%", "0"},
                                        {"attachments.#", "0"}}),
                          ConfigOf({{"name", "n"}}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(d, nullptr) << core::GoString(d);
}

// Having attributes is not enough: a state without an id stands for no object, so it is dropped
// without asking the provider.
TEST(ResourceRefreshTest, EmptyIdCallsNothing) {
  Fixture f;
  auto [s, err] = f.Make()->Refresh(StateOf("", {{"name", "x"}}), {});
  EXPECT_FALSE(err);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(f.calls.empty());
}

// The three outcomes differ: a missing object drops the state, a failed check keeps it because
// nothing was learned about the object, and only a confirmed object goes on to the read.
TEST(ResourceRefreshTest, Exists) {
  struct Case {
    bool exists;
    base::Error err;
    bool wantState;
    Calls wantCalls;
  };
  const Case cases[] = {
      {false, {}, false, {}},
      {true, base::Error::New("api down"), true, {}},
      {true, {}, true, {"read:a"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto r = f.Make();
    r->Exists = [&c](ResourceData& d, const std::any&) -> base::Result<bool> {
      // Changes the id on purpose. The expected log "read:a" shows that Exists works on data
      // separate from what Read receives.
      d.SetId("changed-by-exists");
      return {c.exists, c.err};
    };
    auto [s, err] = r->Refresh(StateOf("a", {{"name", "x"}}), {});
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(s != nullptr, c.wantState);
    EXPECT_EQ(f.calls, c.wantCalls) << "nothing Exists does reaches the read";
  }
}

// The resource is at version 2, so only states below 2 are migrated. A missing or unreadable
// version counts as 0, and an equal or newer one is left alone.
TEST(ResourceRefreshTest, MigratesOlderStates) {
  struct Case {
    Value stored;
    int wantVersion;  // -1: no migration
  };
  // The last case is 2^32 + 1. Cut down to 32 bits it would become 1 and wrongly start a
  // migration, so the number has to be compared at full width.
  const Case cases[] = {{Value("1"), 1}, {Value("junk"), 0}, {Value(), 0}, {Value("2"), -1}, {Value("5"), -1},
                        // Newer than any 32-bit version: not a first version to migrate from.
                        {Value("4294967297"), -1}};
  for (const Case& c : cases) {
    auto r = ThingResource();
    int migratedFrom = -1;
    // Kept before the replacement below; the wrapper calls this copy, as calling the member would
    // make it call itself.
    auto migrate = r->MigrateState;
    r->MigrateState = [&](int v, std::shared_ptr<core::InstanceState> s, const std::any& meta) {
      migratedFrom = v;
      return migrate(v, s, meta);
    };
    auto cloud = std::make_shared<FakeCloud>();
    // Gives the refresh an object to find; otherwise the state could vanish for a reason unrelated
    // to migration.
    cloud->objects["a"] = {};
    auto prior = StateOf("a", {{"name", "n"}, {"capacity", "7"}});
    // A null case value means the key is not written at all, which is different from storing a
    // null.
    if (!c.stored.IsNull()) prior->Meta["schema_version"] = c.stored;
    auto [s, err] = r->Refresh(prior, std::any(cloud));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(migratedFrom, c.wantVersion) << core::GoString(c.stored);
    ASSERT_TRUE(s);
    // The current version is written in every case, even over the newer "5".
    EXPECT_EQ(MetaText(s, "schema_version"), "2");
    if (c.wantVersion >= 0) {
      // Migration moves the value of "capacity" to "size". It works on a copy, so the old key is
      // still present in the given record.
      EXPECT_EQ(s->Attributes["size"], "7");
      EXPECT_EQ(prior->Attributes.count("capacity"), 1u) << "the given record is not changed";
    }
  }
}

// Exists itself reports no error here. Reading "many" as an integer is still remembered as a
// failure, which must win over the returned answer, since that answer rests on an unusable value.
TEST(ResourceRefreshTest, ExistsThatMeetsAnUnreadableValueFails) {
  Fixture f;
  auto r = f.Make();
  r->Exists = [](ResourceData& d, const std::any&) -> base::Result<bool> {
    return {d.Get("size").AsInt() == 0, {}};
  };
  auto prior = StateOf("a", {{"name", "x"}, {"size", "many"}});
  auto [s, err] = r->Refresh(prior, {});
  EXPECT_NE(err.Text().find("many"), std::string::npos) << err.Text();
  // Compares pointers: the very record passed in comes back.
  EXPECT_EQ(s, prior);
  EXPECT_TRUE(f.calls.empty());
}

// Here the bad value is met only after Read has run and succeeded. The refresh then fails and
// returns the given record itself, not a half-converted copy.
TEST(ResourceRefreshTest, UnreadableStoredValueKeepsTheStoredState) {
  Fixture f;
  auto prior = StateOf("a", {{"name", "x"}, {"size", "many"}});
  auto [s, err] = f.Make()->Refresh(prior, {});
  EXPECT_EQ(f.calls, Calls{"read:a"});
  EXPECT_NE(err.Text().find("many"), std::string::npos) << err.Text();
  EXPECT_EQ(s, prior);
}

// A read function reports a missing object by clearing the id, which is not an error.
TEST(ResourceRefreshTest, ReadThatClearsTheIdRemovesTheState) {
  auto r = ThingResource();
  auto cloud = std::make_shared<FakeCloud>();
  // Without this the missing object could be noticed before Read gets its turn.
  r->Exists = nullptr;
  auto [s, err] = r->Refresh(StateOf("gone", {{"name", "n"}}), std::any(cloud));
  EXPECT_FALSE(err);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(cloud->calls, Calls{"read"});
}

// Version 0 means the resource is unversioned, so apply, refresh and data source read all leave
// the version key out.
TEST(ResourceLifecycleTest, VersionZeroWritesNoVersion) {
  Fixture f;
  auto r = f.Make(0);
  auto [applied, aerr] = r->Apply(nullptr, DiffOf({{"name", Change("", "x")}}), {});
  ASSERT_FALSE(aerr);
  EXPECT_EQ(MetaText(applied, "schema_version"), "<absent>");

  auto prior = StateOf("a", {{"name", "x"}});
  // The refresh must remove this stored version, not merely refrain from writing one.
  prior->Meta["schema_version"] = "4";
  auto [refreshed, rerr] = r->Refresh(prior, {});
  ASSERT_FALSE(rerr);
  EXPECT_EQ(MetaText(refreshed, "schema_version"), "<absent>");

  // The fixture's Read sets no id, and a data source read without an id gives no state to examine.
  r->Read = [](ResourceData& d, const std::any&) -> base::Error {
    d.SetId("ds");
    return {};
  };
  auto [read, derr] = r->ReadDataApply(DiffOf({{"name", Change("", "x")}}), {});
  ASSERT_FALSE(derr);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Attributes["name"], "x");
  EXPECT_EQ(MetaText(read, "schema_version"), "<absent>");

  // The view made by Data differs from the stored states: its metadata does carry the version, as
  // the text "0".
  EXPECT_EQ(r->Data(nullptr)->Meta(), (core::Map{{"schema_version", Value("0")}}));
}

// A read that leaves the id empty found nothing, which gives a null state and no error.
TEST(ResourceLifecycleTest, DataSourceReadWithoutIdHasNoState) {
  Fixture f;
  auto [s, err] = f.Make()->ReadDataApply(DiffOf({{"name", Change("", "x")}}), {});
  EXPECT_FALSE(err);
  EXPECT_EQ(s, nullptr);
}

// The message is a warning only; an otherwise valid configuration stays valid.
TEST(ResourceLifecycleTest, ValidateAppendsTheDeprecationMessage) {
  Fixture f;
  auto r = f.Make();
  r->deprecationMessage = "this type is going away";
  ValidateResult res = r->Validate(*ConfigOf({{"name", "x"}, {"size", "1"}}));
  EXPECT_TRUE(res.errors.empty());
  EXPECT_EQ(res.warnings, std::vector<std::string>{"this type is going away"});
}

// The view has the schema but no values: an unset integer reads as 0, and without an id there is
// no state to produce.
TEST(ResourceLifecycleTest, TestResourceDataIsEmpty) {
  Fixture f;
  auto d = f.Make()->TestResourceData();
  EXPECT_EQ(d->Id(), "");
  EXPECT_EQ(d->Get("size"), Value(int64_t{0}));
  EXPECT_EQ(d->State(), nullptr);
}

}  // namespace
}  // namespace schema

namespace schema {
namespace {

TEST(ResourceApplyTest, RemovedSetMemberLeavesNoTrace) {
  // A member of a set of objects with a computed field is removed: neither the applied state
  // nor the planned one may keep any key of it.
  auto r = ThingResource();
  auto cloud = std::make_shared<FakeCloud>();
  // Makes a one-port range, so port(80) covers 80 to 81.
  auto port = [](int from) { return core::Value(core::Map{{"from", from}, {"to", from + 1}}); };
  auto [d0, err0] = r->Diff(nullptr, ConfigOf({{"name", "n"}, {"ports", core::List{port(80), port(443)}}}));
  ASSERT_FALSE(err0) << err0.Text();
  auto [created, cerr] = r->Apply(nullptr, d0, std::any(cloud));
  ASSERT_FALSE(cerr) << cerr.Text();
  ASSERT_EQ(created->Attributes["ports.#"], "2");

  // Planned against the state just applied, which includes the computed keys of both members.
  // Those of port 443 are the ones that could be left behind.
  auto [d1, err1] = r->Diff(created, ConfigOf({{"name", "n"}, {"ports", core::List{port(80)}}}));
  ASSERT_FALSE(err1) << err1.Text();
  ASSERT_TRUE(d1);
  auto [updated, uerr] = r->Apply(created, d1, std::any(cloud));
  ASSERT_FALSE(uerr) << uerr.Text();
  EXPECT_EQ(updated->Attributes["ports.#"], "1") << core::GoString(d1);

  // The planned state comes from merging the diff alone, with no provider call, so it is checked
  // apart from the applied one.
  auto planned = core::MergeDiff(created, d1);
  for (const auto* s : {updated.get(), planned.get()}) {
    std::set<std::string> codes;
    for (const auto& [k, v] : s->Attributes) {
      // Takes the member's code from a flattened key: in "ports.42.from" the next dot is at 8, so
      // 8 - 6 = 2 characters give "42". A leftover key of the removed member would add a second
      // code to the set.
      if (k.rfind("ports.", 0) == 0 && k != "ports.#") codes.insert(k.substr(6, k.find('.', 6) - 6));
    }
    EXPECT_EQ(codes.size(), 1u) << core::String(std::make_shared<core::InstanceState>(*s));
  }
}

}  // namespace
}  // namespace schema
