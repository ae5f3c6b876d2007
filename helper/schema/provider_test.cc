/*
 * Exercises Provider through its public operations: unknown type names, the definition check,
 * settings validation, configuration, import, questions for missing settings, the stop signal and
 * a full create-to-destroy run. Some tests fill a bare Provider by hand; the others start from
 * TestProvider() and call Configure with an endpoint before running resource functions. Tests
 * replace functions inside the definitions they receive, so they rely on TestProvider() handing
 * out definitions that are not shared between calls. Many error texts are compared in full, so
 * rewording a message in the implementation means changing it here too.
 */
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/instance.h"
#include "core/resource_config.h"
#include "core/resource_provider.h"
#include "core/value.h"
#include "helper/schema/resource.h"
#include "helper/schema/resource_data.h"
#include "helper/schema/schema.h"
#include "helper/schema/provider.h"
#include "helper/schema/test_provider.h"

namespace schema {
namespace {

using core::Value;

// Builds the identity an operation is dispatched by: Info("test_thing") has the Type "test_thing"
// and the Id "test_thing.x". The Id must be built first, because the next statement moves the
// string away.
core::InstanceInfoPtr Info(std::string type) {
  auto i = std::make_shared<core::InstanceInfo>();
  i->Id = type + ".x";
  i->Type = std::move(type);
  return i;
}

// Reduces errors to their messages so that a whole list can be compared at once; the order is
// kept, so the comparisons pin the order of reporting too.
std::vector<std::string> Texts(const std::vector<base::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Text());
  return out;
}

// A resource that passes the internal validation.
std::shared_ptr<Resource> Plain() {
  auto r = std::make_shared<Resource>();
  // There is no Update function, so the internal validation demands ForceNew or Computed on each
  // field; dropping ForceNew here would make every test that expects this definition to pass fail.
  r->Schema = schemaMap{{"name", {.Type = TypeString, .Required = true, .ForceNew = true}}};
  r->Create = [](ResourceData& d, const std::any&) -> base::Error {
    // Without an ID the view's State() returns null, which means that no object exists.
    d.SetId("c");
    return {};
  };
  r->Read = [](ResourceData&, const std::any&) -> base::Error { return {}; };
  r->Delete = [](ResourceData&, const std::any&) -> base::Error { return {}; };
  return r;
}

TEST(ProviderTest, UnknownTypeNames) {
  auto p = TestProvider();
  // The name is registered as a data source only. The resource operations below must still reject
  // it, which shows that the two maps are searched separately.
  p->DataSourcesMap["test_only_data"] = ThingDataSource();
  auto info = Info("test_only_data");

  auto [s, aerr] = p->Apply(info, nullptr, std::make_shared<core::InstanceDiff>());
  EXPECT_EQ(aerr.Text(), "unknown resource type: test_only_data");
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(p->Diff(info, nullptr, ConfigOf({})).err.Text(), "unknown resource type: test_only_data");
  EXPECT_EQ(p->Refresh(info, nullptr).err.Text(), "unknown resource type: test_only_data");
  EXPECT_EQ(p->ImportState(info, "id").err.Text(), "unknown resource type: test_only_data");

  // This name is in neither map, so the data source operations fail on the lookup; ReadDataApply
  // reports the name even though its diff is null.
  auto other = Info("test_nothing");
  EXPECT_EQ(p->ReadDataDiff(other, ConfigOf({})).err.Text(), "unknown data source: test_nothing");
  EXPECT_EQ(p->ReadDataApply(other, nullptr).err.Text(), "unknown data source: test_nothing");

  // The validation calls have no single error to return: the unknown type arrives as the only
  // entry of the error list, with a wording of its own.
  auto vr = p->ValidateResource("test_nothing", ConfigOf({}));
  EXPECT_TRUE(vr.warnings.empty());
  EXPECT_EQ(Texts(vr.errors), std::vector<std::string>{"Provider doesn't support resource: test_nothing"});
  auto vd = p->ValidateDataSource("test_nothing", ConfigOf({}));
  EXPECT_TRUE(vd.warnings.empty());
  EXPECT_EQ(Texts(vd.errors), std::vector<std::string>{"Provider doesn't support data source: test_nothing"});
}

TEST(ProviderTest, TypesAreListedInNameOrder) {
  Provider p;
  // Inserted out of order on purpose: the expected lists are sorted by name. The flag beside a
  // resource name tells whether it has an Importer, so only b is listed with true.
  p.ResourcesMap["b"] = Plain();
  p.ResourcesMap["a"] = Plain();
  p.ResourcesMap["c"] = Plain();
  p.ResourcesMap["b"]->Importer = std::make_shared<ResourceImporter>();
  p.DataSourcesMap["z"] = ThingDataSource();
  p.DataSourcesMap["y"] = ThingDataSource();
  EXPECT_EQ(p.Resources(), (std::vector<core::ResourceType>{{"a", false}, {"b", true}, {"c", false}}));
  EXPECT_EQ(p.DataSources(), (std::vector<core::DataSource>{{"y"}, {"z"}}));
}

TEST(ProviderTest, InternalValidation) {
  // The test provider itself passes.
  EXPECT_FALSE(TestProvider()->InternalValidate()) << TestProvider()->InternalValidate().Text();

  Provider p;
  p.Schema = schemaMap{{"endpoint", {.Type = TypeString, .Optional = true}}};
  // Plain() without Read gets past the Update rule, since its only field is ForceNew, and so fails
  // exactly on the missing Read.
  auto noRead = Plain();
  noRead->Read = nullptr;
  p.ResourcesMap["r_bad"] = noRead;
  p.ResourcesMap["r_good"] = Plain();
  p.DataSourcesMap["d_bad"] = Plain();  // a data source must not create
  base::Error err = p.InternalValidate();
  // Both faults appear in one text, resources before data sources, and r_good adds nothing to the
  // count.
  EXPECT_EQ(err.Text(),
            "2 error(s) occurred:\n\n"
            "* resource r_bad: Read must be implemented\n"
            "* data source d_bad: must not implement Create, Update or Delete");

  // The two faults from above are still present, yet the text names only the reserved setting,
  // because that check ends the validation at once.
  p.Schema["version"] = std::make_shared<Schema>(Schema{.Type = TypeString, .Optional = true});
  EXPECT_EQ(p.InternalValidate().Text(), "version is a reserved field name for a provider");

  // Validate checks the definition before the user's settings, so a broken provider is reported as
  // its own bug, in a single error.
  auto res = p.Validate(ConfigOf({}));
  EXPECT_TRUE(res.warnings.empty());
  EXPECT_EQ(Texts(res.errors),
            std::vector<std::string>{
                "Internal validation of the provider failed! This is always a bug\n"
                "with the provider itself, and not a user issue. Please report\n"
                "this bug:\n\nversion is a reserved field name for a provider"});
}

TEST(ProviderTest, ValidateChecksTheSettings) {
  auto p = TestProvider();
  // One config with two faults, a missing endpoint and an unparsable number: both must be
  // reported, not just the first.
  auto res = p->Validate(ConfigOf({{"retries", "many"}}));
  ASSERT_EQ(res.errors.size(), 2u);
  EXPECT_EQ(res.errors[0].Text(), "\"endpoint\": required field is not set");
  // rfind with position 0 tests for a prefix, which leaves the tail of the parse message unpinned.
  EXPECT_EQ(res.errors[1].Text().rfind("retries: cannot parse \"many\" as int", 0), 0u) << res.errors[1].Text();
  EXPECT_TRUE(p->Validate(ConfigOf({{"endpoint", "e"}})).errors.empty());
}

TEST(ProviderTest, Configure) {
  Provider bare;
  // Without a ConfigureFunc, Configure succeeds and Meta stays empty.
  EXPECT_FALSE(bare.Configure(ConfigOf({})));
  EXPECT_FALSE(bare.Meta().has_value());

  auto p = TestProvider();
  EXPECT_EQ(p->Configure(ConfigOf({})).Text(), "endpoint is empty");
  // A failed Configure must not store a value; only the successful one below does.
  EXPECT_FALSE(p->Meta().has_value());
  ASSERT_FALSE(p->Configure(ConfigOf({{"endpoint", "here"}})));
  EXPECT_TRUE(std::any_cast<FakeCloudPtr>(p->Meta()));
}

TEST(ProviderTest, ImportState) {
  auto p = TestProvider();
  ASSERT_FALSE(p->Configure(ConfigOf({{"endpoint", "e"}})));

  auto [states, err] = p->ImportState(Info("test_thing"), "thing-9");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]->ID, "thing-9");
  EXPECT_EQ(states[0]->Ephemeral.Type, "test_thing");
  // The schema version is kept in the metadata as text, not as a number.
  EXPECT_EQ(states[0]->Meta["schema_version"], Value("2"));

  // Clearing the ID makes the returned view yield a null state, which the provider must turn into
  // an error instead of passing a null entry to the host.
  p->ResourcesMap["test_thing"]->Importer->State = [](std::shared_ptr<ResourceData> d, const std::any&)
      -> base::Result<std::vector<std::shared_ptr<ResourceData>>> {
    d->SetId("");
    return {{d}, {}};
  };
  EXPECT_EQ(p->ImportState(Info("test_thing"), "x").err.Text(),
            "nil entry in ImportState results. This is always a bug with\n"
            "the resource that is being imported. Please report this as\n"
            "a bug to Varnel.");

  p->ResourcesMap["test_thing"]->Importer = nullptr;
  auto [none, nerr] = p->ImportState(Info("test_thing"), "x");
  EXPECT_EQ(nerr.Text(), "resource test_thing doesn't support import");
  EXPECT_TRUE(none.empty());
}

// Answers every question with the question's id and records what it was asked.
class RecordingInput : public core::UIInput {
 public:
  base::Result<std::string> Input(const core::InputOpts& opts) override {
    // The question is recorded before the failure check, so asked also holds questions that got no
    // answer.
    asked.push_back(opts);
    if (fail) return {{}, base::Error::New("no terminal")};
    return {"answer-" + opts.Id, {}};
  }
  std::vector<core::InputOpts> asked;
  bool fail = false;
};

TEST(ProviderTest, InputAsksForMissingRequiredTexts) {
  ::setenv("SCHEMA2_TEST_INPUT_ENV", "from-env", 1);
  Provider p;
  // Only a_zone and b_key lead to a question. The others each differ in one point: optional is not
  // required, given is already in the config, env has a default from the environment, number and
  // labels are not strings, and old is deprecated.
  p.Schema = schemaMap{
      {"b_key", {.Type = TypeString, .Required = true, .Description = "the key", .InputDefault = "k0"}},
      {"a_zone", {.Type = TypeString, .Required = true}},
      {"optional", {.Type = TypeString, .Optional = true}},
      {"given", {.Type = TypeString, .Required = true}},
      {"env", {.Type = TypeString, .Required = true, .DefaultFunc = EnvDefaultFunc("SCHEMA2_TEST_INPUT_ENV")}},
      {"number", {.Type = TypeInt, .Required = true}},
      {"labels", {.Type = TypeMap, .Required = true}},
      {"old", {.Type = TypeString, .Required = true, .Deprecated = "gone"}},
  };
  auto input = std::make_shared<RecordingInput>();
  auto config = ConfigOf({{"given", "g"}});
  auto [out, err] = p.Input(input, config);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, config) << "the same record, completed in place";
  // Questions come in name order, not in the order written above, and carry the description and
  // the InputDefault of the setting.
  EXPECT_EQ(input->asked, (std::vector<core::InputOpts>{{"a_zone", "a_zone", "", ""},
                                                         {"b_key", "b_key", "the key", "k0"}}));
  EXPECT_EQ(config->Config["a_zone"], Value("answer-a_zone"));
  EXPECT_EQ(config->Config["b_key"], Value("answer-b_key"));
  // A value found by the default function suppresses the question but is not written into the
  // config.
  EXPECT_EQ(config->Config.count("env"), 0u);

  input->fail = true;
  EXPECT_EQ(p.Input(input, ConfigOf({})).err.Text(), "a_zone: no terminal");

  // The default is consulted before the user is asked: input still fails here, yet the error is
  // the one from the default function.
  p.Schema["a_zone"]->DefaultFunc = []() -> base::Result<Value> { return {{}, base::Error::New("broken")}; };
  auto [none, derr] = p.Input(input, ConfigOf({}));
  EXPECT_EQ(derr.Text(), "a_zone: error loading default: error loading default: broken");
  EXPECT_EQ(none, nullptr);
}

TEST(ProviderTest, StopSignal) {
  Provider p;
  bool metaReset = false;
  // MetaReset fails on purpose: TestReset has to pass its error on and still leave a live stop
  // signal behind.
  p.MetaReset = [&metaReset]() -> base::Error {
    metaReset = true;
    return base::Error::New("reset said no");
  };

  EXPECT_FALSE(p.Stop());
  EXPECT_TRUE(p.Stopped()) << "a stop before any StopContext still counts";
  EXPECT_TRUE(p.StopContext().stop_requested());
  EXPECT_FALSE(p.Stop()) << "stopping twice is harmless";

  EXPECT_EQ(p.TestReset().Text(), "reset said no");
  EXPECT_TRUE(metaReset);
  EXPECT_FALSE(p.Stopped());
  // This token belongs to the renewed signal; a token handed out before TestReset would stay
  // stopped, since a stop request cannot be withdrawn.
  std::stop_token live = p.StopContext();
  EXPECT_FALSE(live.stop_requested());
  p.Stop();
  EXPECT_TRUE(live.stop_requested());
}

TEST(ProviderTest, StopWhileOperationsRun) {
  auto p = TestProvider();
  ASSERT_FALSE(p->Configure(ConfigOf({{"endpoint", "e"}})));
  std::atomic<bool> sawStop{false};
  // Replaced before any worker starts, because definitions are only read once operations run
  // concurrently. The flag is atomic since all four workers write it.
  p->ResourcesMap["test_thing"]->Create = [&p, &sawStop](ResourceData& d, const std::any&) -> base::Error {
    // A long-running create waits for the stop request.
    std::stop_token token = p->StopContext();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is never true, so only a stop request on the token can end this wait.
    cv.wait(lock, token, [] { return false; });
    sawStop = token.stop_requested();
    // The ID is set before the error is returned, so Apply must hand back both the error and the
    // state of the half-made object.
    d.SetId("stopped");
    return base::Error::New("interrupted");
  };
  std::vector<std::thread> workers;
  // Sized up front so that each worker writes only its own element, which needs no lock; the
  // elements are read after the joins.
  std::vector<base::Result<core::InstanceStatePtr>> results(4);
  for (int i = 0; i < 4; i++) {
    // The index is captured by value because the loop goes on changing it while the worker runs.
    workers.emplace_back([&, i] {
      auto [d, err] = p->Diff(Info("test_thing"), nullptr, ConfigOf({{"name", "n" + std::to_string(i)}}));
      if (err) {
        results[i].err = err;
        return;
      }
      results[i] = p->Apply(Info("test_thing"), nullptr, d);
    });
  }
  // Timing does not matter: a worker that reaches Create after the stop gets a token that is
  // already stopped, and its wait returns at once.
  while (!p->Stopped()) {
    p->Stop();
  }
  for (auto& t : workers) t.join();
  EXPECT_TRUE(sawStop);
  for (const auto& r : results) {
    EXPECT_EQ(r.err.Text(), "interrupted");
    ASSERT_TRUE(r.value);
    EXPECT_EQ(r.value->ID, "stopped");
  }
}

TEST(ProviderTest, ThingLifecycleEndToEnd) {
  auto p = TestProvider();
  ASSERT_FALSE(p->Configure(ConfigOf({{"endpoint", "e"}})));
  // The same object the resource functions receive as meta, so its contents and call list can be
  // checked at the end.
  auto cloud = std::any_cast<FakeCloudPtr>(p->Meta());
  auto info = Info("test_thing");
  auto config = ConfigOf({{"name", "alpha"}, {"tags", core::Map{{"env", "dev"}}}, {"aliases", core::List{"x", "y"}}});

  auto vr = p->ValidateResource("test_thing", config);
  ASSERT_TRUE(vr.errors.empty()) << Texts(vr.errors)[0];

  auto [plan, perr] = p->Diff(info, nullptr, config);
  ASSERT_FALSE(perr) << perr.Text();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->ChangeType(), core::ChangeCreate);

  auto [created, cerr] = p->Apply(info, nullptr, plan);
  ASSERT_FALSE(cerr) << cerr.Text();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->ID, "thing-1");
  // Nested values come back as flat keys: the tags map gives "tags.env", and the two aliases give
  // a count of "2" under "aliases.#". The arn, region and size were not in the config.
  EXPECT_EQ(created->Attributes["arn"], "arn:thing-1");
  EXPECT_EQ(created->Attributes["region"], "us-east");
  EXPECT_EQ(created->Attributes["tags.env"], "dev");
  EXPECT_EQ(created->Attributes["aliases.#"], "2");
  EXPECT_EQ(created->Attributes["size"], "10");

  // Planning the same config against the state just created must give no diff at all; a non-null
  // one would mean a change that never settles.
  auto [again, aerr] = p->Diff(info, created, config);
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(again, nullptr) << core::GoString(again);

  auto [refreshed, rerr] = p->Refresh(info, created);
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->Attributes, created->Attributes);

  // The same type name now selects the data source, because the ReadData calls look in the other
  // map.
  auto dsInfo = Info("test_thing");
  auto [dsPlan, dperr] = p->ReadDataDiff(dsInfo, ConfigOf({{"name", "alpha"}}));
  ASSERT_FALSE(dperr) << dperr.Text();
  auto [ds, dserr] = p->ReadDataApply(dsInfo, dsPlan);
  ASSERT_FALSE(dserr) << dserr.Text();
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->ID, "thing-1");
  EXPECT_EQ(ds->Attributes["size"], "10");

  auto destroy = std::make_shared<core::InstanceDiff>();
  destroy->Destroy = true;
  auto [gone, gerr] = p->Apply(info, refreshed, destroy);
  EXPECT_FALSE(gerr);
  EXPECT_EQ(gone, nullptr);
  EXPECT_TRUE(cloud->objects.empty());
  // Only one read is listed, although both Refresh and the data source ran.
  EXPECT_EQ(cloud->calls, (std::vector<std::string>{"create", "read", "delete"}));
}

}  // namespace
}  // namespace schema
