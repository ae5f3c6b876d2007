/*
 * Pins down path lookup over nested values and the ResourceConfig operations built on it. Large
 * tables run LookupPath directly, covering dotted keys, list indexes, counts and paths that go too
 * deep. The ResourceConfig tests then cover the choice between written and evaluated values,
 * required settings, comparison and copying. A plain miss and a path through a number or bool both
 * read as not found, and the tests tell them apart by the error, which only the second sets.
 */
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/log.h"
#include "core/format.h"
#include "core/instance.h"
#include "core/resource_config.h"

namespace core {
namespace {

// Ten elements, so that "010" tells the bases apart: as octal it is index 8 and finds "i", as
// decimal it would be past the end.
const List kLetters = {Value("a"), Value("b"), Value("c"), Value("d"), Value("e"),
                       Value("f"), Value("g"), Value("h"), Value("i"), Value("j")};

TEST(LookupPathTest, Table) {
  // "a" holds a dotted key one level down, while "x.y" is dotted at the root. The joined retry is
  // made for the first kind and not for the second.
  const Map config = {
      {"a", Value(Map{{"b.c", Value("x")}, {"d", Value(Map{{"e", Value("deep")}})}})},
      {"l", Value(List{Value("p"), Value("q")})},
      {"long", Value(kLetters)},
      {"t", Value("v")},
      {"t.u", Value("w")},
      {"blocks", Value(List{Value(Map{{"name", Value("n0")}}), Value(Map{{"k.j", Value("kj")}})})},
      {"nothing", Value()},
      {"x.y", Value("top-level dotted key")},
  };
  struct Case {
    const char* path;
    bool found;
    Value want;
  };
  const Case kCases[] = {
      {"a.b.c", true, Value("x")},
      {"a.d.e", true, Value("deep")},
      {"a.missing", false, Value()},
      {"a.b", false, Value()},  // last part: no joined retry
      {"l.#", true, Value(int64_t{2})},
      {"l.0", true, Value("p")},
      {"l.1", true, Value("q")},
      {"l.2", false, Value()},
      {"l.-1", false, Value()},
      {"l.x", false, Value()},
      {"l", true, Value(List{Value("p"), Value("q")})},
      {"long.010", true, Value("i")},  // octal 8
      {"long.0x1", true, Value("b")},
      {"long.0X9", true, Value("j")},
      {"long.+3", true, Value("d")},
      {"long.09", false, Value()},  // not an octal number
      {"long.0b1", false, Value()},
      {"long.1_0", false, Value()},
      {"long.99999999999999999999", false, Value()},
      {"t.u", true, Value("w")},  // one part too deep into a text: joined with the previous part
      {"t.z", false, Value()},
      {"l.0.z", false, Value()},  // a text reached through a list has no map before it
      {"blocks.0.name", true, Value("n0")},
      {"blocks.1.k.j", true, Value("kj")},
      {"blocks.#", true, Value(int64_t{2})},
      {"nothing", true, Value()},
      {"nothing.x", false, Value()},
      {"x.y", false, Value()},  // no joined retry for the first part
      {"missing", false, Value()},
  };
  for (const auto& c : kCases) {
    base::Error err;
    ConfigValue got = LookupPath(config, c.path, &err);
    EXPECT_EQ(got.found, c.found) << c.path << " gave " << GoString(got.value);
    EXPECT_EQ(got.value, c.want) << c.path << " gave " << GoString(got.value);
    // Misses are checked for errors too: a missing key, a bad index or a step into a text or null
    // is an ordinary "not found", not a fault.
    EXPECT_FALSE(err) << c.path << ": " << err.Text();
  }

  // The empty path names the root map itself, although SplitKey would give one empty part for it.
  ConfigValue whole = LookupPath(config, "");
  EXPECT_TRUE(whole.found);
  EXPECT_EQ(whole.value, Value(config));
}

TEST(LookupPathTest, PathsThroughScalarsAreInternalErrors) {
  const Map config = {
      {"n", Value(int64_t{5})},
      {"f", Value(1.5)},
      {"b", Value(true)},
      {"l", Value(List{Value("p")})},
  };
  const std::pair<const char*, const char*> kCases[] = {
      {"n.x", "Unknown kind: int"},
      {"f.x", "Unknown kind: float64"},
      {"b.x", "Unknown kind: bool"},
      {"l.#.x", "Unknown kind: int"},
  };
  for (const auto& [path, want] : kCases) {
    base::Error err;
    ConfigValue got = LookupPath(config, path, &err);
    EXPECT_FALSE(got.found) << path;
    EXPECT_EQ(err.Text(), want) << path;
  }
}

// Collects what is written to it in `text`, so a test can search the log output.
class CaptureWriter : public base::Writer {
 public:
  base::Error Write(std::string_view data) override {
    text += data;
    return {};
  }
  std::string text;
};

TEST(ResourceConfigTest, PathThroughScalarReadsAsNotFoundAndIsLogged) {
  auto capture = std::make_shared<CaptureWriter>();
  // The log output is shared by the whole program, so the old writer is kept and put back before
  // the checks. Otherwise later tests would write into this capture.
  auto previous = base::Log().Output();
  base::Log().SetOutput(capture);
  ResourceConfig c;
  c.Config = {{"n", Value(int64_t{5})}};
  ConfigValue got = c.Get("n.x");
  base::Log().SetOutput(previous);
  EXPECT_FALSE(got.found);
  EXPECT_NE(capture->text.find("[ERR] core: config path n.x: Unknown kind: int"),
            std::string::npos)
      << capture->text;
}

TEST(LookupPathTest, CountOfListWithUnknownElement) {
  const Map config = {
      {"l", Value(List{Value("a"), Value(UnknownValue)})},
      {"nested", Value(List{Value(List{Value(UnknownValue)}), Value("b")})},
  };
  // An unknown element may stand for any number of values, so the length itself is reported as
  // unknown.
  EXPECT_EQ(LookupPath(config, "l.#").value, Value(UnknownValue));
  EXPECT_EQ(LookupPath(config, "nested.#").value, Value(int64_t{2}))
      << "a marker deeper inside an element does not make the count unknown";
}

TEST(ResourceConfigTest, ComputedValuesReadTheirWrittenForm) {
  ResourceConfig c;
  // Raw holds just two of the names in Config. The others show what happens when the written form
  // has nothing at a path.
  c.Raw = {{"name", Value("${var.name}")}, {"plain", Value("p")}};
  c.Config = {
      {"name", Value(UnknownValue)},
      {"plain", Value("p")},
      {"keyed", Value(Map{{UnknownValue, Value("v")}})},
      {"blocks", Value(List{Value(Map{{"a", Value("1")}}),
                            Value(Map{{"b", Value(List{Value(UnknownValue)})}})})},
      {"embedded", Value("prefix-74D93920-ED26-11E3-AC10-0800200C9A66")},
      {"nothing", Value()},
  };
  struct Case {
    const char* path;
    bool computed;
    bool set;
  };
  // "blocks" is computed because of a marker three levels down, while "blocks.0" is not, since the
  // search covers only the value at the path. "nothing" is null, which is never computed but does
  // count as set.
  const Case kCases[] = {
      {"name", true, true},
      {"plain", false, true},
      {"keyed", true, true},   // the marker as a map key
      {"blocks", true, true},  // the marker nested in a list of maps
      {"blocks.0", false, true},
      {"blocks.1.b.0", true, true},  // computed although Raw has nothing there
      {"embedded", false, true},     // only the whole marker text counts
      {"nothing", false, true},
      {"missing", false, false},
  };
  for (const auto& c2 : kCases) {
    EXPECT_EQ(c.IsComputed(c2.path), c2.computed) << c2.path;
    EXPECT_EQ(c.IsSet(c2.path), c2.set) << c2.path;
  }
  // Config holds the marker here, so the value comes from Raw; "plain" below is known and comes
  // from Config.
  EXPECT_EQ(c.Get("name").value, Value("${var.name}"));
  EXPECT_TRUE(c.Get("name").found);
  EXPECT_EQ(c.Get("plain").value, Value("p"));
  EXPECT_EQ(c.GetRaw("plain").value, Value("p"));
  // GetRaw never falls back to Config, so a key that exists only there is not found.
  EXPECT_FALSE(c.GetRaw("keyed").found);
  EXPECT_FALSE(c.Get("blocks.1.b.0").found) << "the written form has nothing there";
  EXPECT_FALSE(IsSet(ResourceConfigPtr(), "name"));
}

TEST(ResourceConfigTest, CheckSetReportsEveryMissingPathInOrder) {
  ResourceConfig c;
  c.Config = {{"present", Value("x")}, {"later", Value(UnknownValue)}};
  // The missing names are out of alphabetical order, so the check below would notice if errors
  // were sorted. "later" is not reported, because a value that is still unknown counts as set.
  std::vector<base::Error> errs = c.CheckSet({"z_missing", "present", "a_missing", "later", "m"});
  std::vector<std::string> texts;
  for (const auto& e : errs) texts.push_back(e.Text());
  EXPECT_EQ(texts, (std::vector<std::string>{"z_missing must be set", "a_missing must be set",
                                             "m must be set"}));
  EXPECT_TRUE(c.CheckSet({"present", "later"}).empty());
}

TEST(ResourceConfigTest, EqualSortsComputedKeys) {
  // Records made this way differ only in their keys, so each later case can change one field and
  // show that this field alone makes them unequal.
  auto make = [](std::vector<std::string> keys) {
    auto c = std::make_shared<ResourceConfig>();
    c->ComputedKeys = std::move(keys);
    c->Raw = {{"n", Value(int64_t{1})}};
    c->Config = {{"n", Value(int64_t{1})}};
    return c;
  };
  auto a = make({"b", "a", "c"});
  auto b = make({"c", "b", "a"});
  EXPECT_TRUE(Equal(a, b));
  const std::vector<std::string> sorted = {"a", "b", "c"};
  // The sort is a visible side effect on both arguments, so callers must not rely on the key order
  // after a comparison.
  EXPECT_EQ(a->ComputedKeys, sorted);
  EXPECT_EQ(b->ComputedKeys, sorted);

  auto other_raw = make({"a"});
  other_raw->Raw["n"] = Value(1.0);
  auto other_config = make({"a"});
  other_config->Config["extra"] = Value(List{});
  auto other_keys = make({"a", "b"});
  auto no_keys = make({});
  EXPECT_FALSE(Equal(make({"a"}), other_raw)) << "integer 1 and float 1.0 differ";
  EXPECT_FALSE(Equal(make({"a"}), other_config));
  EXPECT_FALSE(Equal(make({"a"}), other_keys));
  EXPECT_FALSE(Equal(make({"a"}), no_keys));
  EXPECT_FALSE(Equal(make({"a"}), nullptr));
  // The absent side is tried on the left as well, which works only through the free function, as
  // there is no record to call the member on.
  EXPECT_FALSE(Equal(nullptr, make({"a"})));
  EXPECT_TRUE(Equal(ResourceConfigPtr(), ResourceConfigPtr()));
}

TEST(ResourceConfigTest, DeepCopyIsIndependent) {
  auto c = std::make_shared<ResourceConfig>();
  c->ComputedKeys = {"k"};
  c->Raw = {{"l", Value(List{Value("a")})}};
  c->Config = {{"m", Value(Map{{"x", Value(int64_t{1})}})}};
  ResourceConfigPtr copy = DeepCopy(c);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(Equal(c, copy));
  // Both edits reach into nested values, a list in Raw and a map in Config. A copy that shared
  // inner storage would change the original and fail the checks below.
  copy->Raw["l"].AsList().push_back(Value("b"));
  copy->Config["m"].AsMap()["x"] = Value(int64_t{2});
  EXPECT_EQ(c->Raw["l"], Value(List{Value("a")}));
  EXPECT_EQ(c->Config["m"], Value(Map{{"x", Value(int64_t{1})}}));
  EXPECT_FALSE(DeepCopy(ResourceConfigPtr()));
}

}  // namespace
}  // namespace core
