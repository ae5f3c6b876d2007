/*
 * Checks timeout records without running a resource: decoding from configuration, encoding into
 * metadata, reading it back, and converting single values. Expected times are often written as raw
 * nanosecond counts, so a change of unit in the stored format would show up.
 */
#include "helper/schema/resource_timeout.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "helper/schema/resource.h"
#include "helper/schema/test_fixtures.h"

namespace schema {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Takes any value, including wrongly shaped ones, so tests can pass a bare map or a list of texts.
core::ResourceConfig ConfigWithTimeouts(core::Value timeouts) {
  core::ResourceConfig c;
  c.Config = {{"timeouts", std::move(timeouts)}};
  c.Raw = c.Config;
  return c;
}

TEST(ResourceTimeout, ConfigDecodeErrors) {
  // Declares only create, so every other operation is known but not accepted.
  Resource withCreate{.Timeouts = std::make_shared<ResourceTimeout>(ResourceTimeout{.Create = minutes(30)})};
  Resource without;
  struct Case {
    const char* name;
    const Resource* r;
    core::Value timeouts;
    std::string want;
  };
  // An empty expected text means success. The two skipped shapes use a resource without timeouts:
  // if their "create" were looked at, it would be refused, so success proves the entry was
  // ignored.
  const Case kCases[] = {
      {"not declared", &without, core::List{core::Map{{"create", "1m"}}}, "Timeout Key (create) is not supported"},
      {"declared another", &withCreate, core::List{core::Map{{"delete", "1m"}}}, "Timeout Key (delete) is not supported"},
      {"unknown key", &withCreate, core::List{core::Map{{"destroy", "1m"}}},
       "Unsupported Timeout configuration key found (destroy)"},
      {"unknown key without declarations", &without, core::List{core::Map{{"x", "1m"}}},
       "Unsupported Timeout configuration key found (x)"},
      {"bad duration", &withCreate, core::List{core::Map{{"create", "soon"}}}, "Error parsing Timeout for (create): "},
      {"not a text", &withCreate, core::List{core::Map{{"create", int64_t{5}}}},
       "Error parsing Timeout for (create): expected a duration text, got int"},
      {"single map is skipped", &without, core::Map{{"create", "1m"}}, ""},
      {"list of texts is skipped", &without, core::List{"1m"}, ""},
  };
  for (const auto& c : kCases) {
    // A fresh record for each case, since decoding can leave values behind.
    ResourceTimeout t;
    auto err = t.ConfigDecode(*c.r, ConfigWithTimeouts(c.timeouts));
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
    } else {
      // Only the start is compared, so the parser's own wording after "(create): " is left open.
      EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want) << c.name << ": " << err.Text();
    }
  }
}

// Skipped input gives no error, so the log is the only sign of it and its exact text is checked.
TEST(ResourceTimeout, LogsWhatItSkips) {
  auto capture = std::make_shared<testing::LogCapture>();
  base::Log().SetOutput(capture);
  ResourceTimeout t;
  EXPECT_TRUE(t.ConfigDecode(Resource{}, ConfigWithTimeouts(core::Map{{"create", "1m"}})).ok());
  // Duration texts are understood only in configuration. In metadata a text is an unknown kind and
  // gives zero.
  EXPECT_EQ(DefaultTimeout("5m"), Duration(0));
  capture->Restore();
  EXPECT_NE(capture->text().find("[WARN] Invalid Timeout structure found, skipping timeouts\n"), std::string::npos)
      << capture->text();
  EXPECT_NE(capture->text().find("[WARN] Unknown type in DefaultTimeout: \"5m\"\n"), std::string::npos)
      << capture->text();
}

// With only Default set, encoding still writes all five keys, "default" among them.
TEST(ResourceTimeout, DefaultFillsEveryKey) {
  Resource r{.Timeouts = std::make_shared<ResourceTimeout>(ResourceTimeout{.Default = minutes(10)})};
  ResourceTimeout t;
  ASSERT_TRUE(t.ConfigDecode(r, core::ResourceConfig{}).ok());
  core::InstanceDiff d;
  ASSERT_TRUE(t.DiffEncode(d).ok());
  core::Map want;
  // 10 minutes are 600 s, or 600000000000 ns.
  for (const char* k : {"create", "read", "update", "delete", "default"}) want[k] = int64_t{600000000000};
  EXPECT_EQ(d.Meta.at(std::string(kTimeoutKey)), core::Value(want));
}

TEST(ResourceTimeout, ConfigurationOverridesWithoutTouchingTheDefinition) {
  Resource r{.Timeouts = std::make_shared<ResourceTimeout>(ResourceTimeout{.Create = minutes(30)})};
  ResourceTimeout t;
  // Two maps set the same key, first to 2h and then to 1h.
  ASSERT_TRUE(t.ConfigDecode(r, ConfigWithTimeouts(core::List{core::Map{{"create", "2h"}}, core::Map{{"create", "1h"}}})).ok());
  EXPECT_EQ(t.Create, hours(1));  // later maps win
  EXPECT_EQ(r.Timeouts->Create, minutes(30));
  core::InstanceState s;
  // The old entry is a text, not a map, to show that encoding replaces it whatever its kind, while
  // the unrelated version key survives.
  s.Meta = {{std::string(kTimeoutKey), "stale"}, {"schema_version", "2"}};
  ASSERT_TRUE(t.StateEncode(s).ok());
  EXPECT_EQ(s.Meta.at(std::string(kTimeoutKey)), core::Value(core::Map{{"create", int64_t{3600000000000}}}));
  EXPECT_EQ(s.Meta.at("schema_version"), core::Value("2"));
}

// Not even an empty map is stored, so a diff without timeouts keeps its metadata empty.
TEST(ResourceTimeout, EmptyRecordWritesNothing) {
  core::InstanceDiff d;
  ASSERT_TRUE(ResourceTimeout{}.DiffEncode(d).ok());
  EXPECT_TRUE(d.Meta.empty());
}

TEST(ResourceTimeout, MetaDecode) {
  core::InstanceState s;
  // Mixes the kinds a stored value may have: an integer of 60 s, a float of 600 s, and a text that
  // cannot be used.
  s.Meta = {{std::string(kTimeoutKey),
             core::Map{{"create", int64_t{60000000000}}, {"read", 600000000000.0}, {"update", "1m"}}}};
  // Delete is set beforehand and missing from the metadata, to show that decoding keeps it.
  ResourceTimeout t{.Delete = minutes(5)};
  ASSERT_TRUE(t.StateDecode(s).ok());
  EXPECT_EQ(t.Create, minutes(1));
  EXPECT_EQ(t.Read, minutes(10));
  EXPECT_EQ(t.Update, Duration(0));   // unknown kind: warned about, zero
  EXPECT_EQ(t.Delete, minutes(5));    // missing key: kept
  EXPECT_FALSE(t.Default.has_value());

  core::InstanceDiff d;
  // An empty map is accepted and changes nothing.
  d.Meta = {{std::string(kTimeoutKey), core::Map{}}};
  ResourceTimeout untouched{.Create = minutes(2)};
  ASSERT_TRUE(untouched.DiffDecode(d).ok());
  EXPECT_EQ(untouched.Create, minutes(2));
  // A value that is not a map is an error, and the record keeps its 2 minutes.
  d.Meta = {{std::string(kTimeoutKey), "garbage"}};
  EXPECT_FALSE(untouched.DiffDecode(d).ok());
  EXPECT_EQ(untouched.Create, minutes(2));
}

TEST(ResourceTimeout, DefaultTimeoutKinds) {
  EXPECT_EQ(DefaultTimeout(int64_t{5}), Duration(5));
  EXPECT_EQ(DefaultTimeout(7.9), Duration(7));
  // Far beyond the range of a 64-bit integer, so it is treated like an unknown kind.
  EXPECT_EQ(DefaultTimeout(1e300), Duration(0));
  EXPECT_EQ(DefaultTimeout(core::List{}), Duration(0));
  EXPECT_EQ(unsupportedTimeoutKeyError("read").Text(), "Timeout Key (read) is not supported");
}

}  // namespace
}  // namespace schema
