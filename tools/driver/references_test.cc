/*
 * Exercises the reference code from single texts up to whole block graphs. The first tests parse
 * and resolve texts with small lookup functions in place of real state. The later ones build
 * blocks or write graphs by hand and check edges, order and error messages. Many expectations
 * compare exact sequences or messages, so a change in ordering or wording shows up here.
 */
#include "tools/driver/references.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/instance.h"

namespace driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ReferencesTest, ParsesReferencesInText) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> want;  // address, attribute
  };
  // Besides plain references, the table fixes that dots after the block's name stay in the
  // attribute ("tags.0"), that blanks just inside the braces are ignored, and that an escaped
  // reference yields none.
  const Case cases[] = {
      {"${logentries_logset.app.id}", {{"logentries_logset.app", "id"}}},
      {"${data.logentries_logset.ops.location}", {{"data.logentries_logset.ops", "location"}}},
      {"a-${t.x.name}-${t.y.tags.0}!", {{"t.x", "name"}, {"t.y", "tags.0"}}},
      {"${ t.x.id }", {{"t.x", "id"}}},
      {"$${t.x.id} is literal", {}},
      {"no references", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto [refs, err] = ReferencesIn(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    std::vector<std::pair<std::string, std::string>> got;
    for (const Reference& r : refs) got.emplace_back(r.address, r.attribute);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ReferencesTest, RejectsMalformedReferences) {
  // In turn: no attribute, no attribute after a data source's name, an empty part, no closing
  // brace, and nothing between the braces.
  for (const char* text : {"${t.x}", "${data.t.x}", "${t..id}", "${t.x.id", "x ${}"}) {
    auto [refs, err] = ReferencesIn(text);
    EXPECT_TRUE(err) << text;
  }
  auto [refs, err] = ReferencesIn("${t.x}");
  // The message must quote the reference as written, braces included, so that a user can search
  // for it.
  EXPECT_THAT(err.Text(), HasSubstr("\"${t.x}\""));
}

TEST(ReferencesTest, ResolvesKnownAndUnknownValues) {
  const core::Map attrs = {
      {"plain", core::Value("text")},
      {"whole", core::Value("${t.a.id}")},
      {"mixed", core::Value("pre-${t.a.name}-$${kept}")},
      {"later", core::Value("x-${t.b.id}")},
      {"count", core::Value(int64_t{3})},
      {"tags", core::Value(core::List{core::Value("${t.a.name}"), core::Value("${t.b.id}")})},
      {"nested", core::Value(core::Map{{"k", core::Value("${t.b.id}")}})},
  };
  // Everything of t.b is unknown. For t.a the id is "A1" and any other attribute is "alpha".
  auto lookup = [](const Reference& r) -> base::Result<RefValue> {
    if (r.address == "t.b") return {{"", true}, {}};
    return {{r.attribute == "id" ? "A1" : "alpha", false}, {}};
  };
  auto [got, err] = Resolve(attrs, lookup);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.config.at("plain"), core::Value("text"));
  EXPECT_EQ(got.config.at("whole"), core::Value("A1"));
  // The escape loses one dollar sign and its content is not looked up.
  EXPECT_EQ(got.config.at("mixed"), core::Value("pre-alpha-${kept}"));
  // One unknown reference makes the whole text unknown; the literal "x-" does not survive.
  EXPECT_EQ(got.config.at("later"), core::Value(core::UnknownValue));
  EXPECT_EQ(got.config.at("count"), core::Value(int64_t{3}));
  // Only the second element is unknown, so the list itself stays a list with its first element
  // resolved.
  EXPECT_EQ(got.config.at("tags"),
            core::Value(core::List{core::Value("alpha"), core::Value(core::UnknownValue)}));
  EXPECT_EQ(got.config.at("nested"),
            core::Value(core::Map{{"k", core::Value(core::UnknownValue)}}));
  // Listed in the map's key order, not in the order written above. "tags.1" names the element, not
  // the whole list.
  EXPECT_THAT(got.computed_keys, ElementsAre("later", "nested.k", "tags.1"));
}

TEST(ReferencesTest, ResolvePassesLookupErrorsOn) {
  auto [got, err] = Resolve({{"x", core::Value("${t.a.nope}")}}, [](const Reference& r) {
    return base::Result<RefValue>{{}, base::Errorf("no attribute {}", r.attribute)};
  });
  ASSERT_TRUE(err);
  // The lookup's message comes back unchanged, without the attribute's name added in front.
  EXPECT_EQ(err.Text(), "no attribute nope");
}

Block MakeBlock(Mode mode, const std::string& type, const std::string& name, core::Map attrs) {
  Block b;
  b.mode = mode;
  b.type = type;
  b.name = name;
  b.attributes = std::move(attrs);
  return b;
}

TEST(ReferencesTest, DependenciesNameEveryReferencedBlock) {
  const std::vector<Block> blocks = {
      MakeBlock(Mode::kData, "set", "ops", {{"name", core::Value("ops")}}),
      MakeBlock(Mode::kManaged, "set", "app", {{"name", core::Value("app")}}),
      MakeBlock(Mode::kManaged, "log", "web",
                {{"a", core::Value("${set.app.id}")}, {"b", core::Value("${data.set.ops.id}")}}),
  };
  auto [graph, err] = BlockDependencies(blocks);
  ASSERT_FALSE(err) << err.Text();
  // The edges are a sorted set, so data.set.ops comes first although attribute "a" refers to
  // set.app.
  EXPECT_THAT(graph.at("log.web"), ElementsAre("data.set.ops", "set.app"));
  EXPECT_TRUE(graph.at("set.app").empty());

  auto [order, oerr] = TopologicalOrder(graph);
  ASSERT_FALSE(oerr) << oerr.Text();
  // Neither set block depends on anything, so their names decide between them; log.web waits for
  // both.
  EXPECT_THAT(order, ElementsAre("data.set.ops", "set.app", "log.web"));
}

TEST(ReferencesTest, ReferenceToAMissingBlockIsAnError) {
  const std::vector<Block> blocks = {
      MakeBlock(Mode::kManaged, "log", "web", {{"a", core::Value("${set.gone.id}")}}),
      // A data source and a resource of the same type and name are different blocks.
      MakeBlock(Mode::kManaged, "set", "ops", {}),
      MakeBlock(Mode::kManaged, "log", "db", {{"a", core::Value("${data.set.ops.id}")}}),
  };
  // Each call gets a list with one bad reference, because the first error ends the check and would
  // hide a second.
  auto [graph, err] = BlockDependencies({blocks[0]});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "log.web: the reference \"${set.gone.id}\" names set.gone, which is not in the "
            "configuration");
  auto [graph2, err2] = BlockDependencies({blocks[1], blocks[2]});
  ASSERT_TRUE(err2);
  EXPECT_THAT(err2.Text(), HasSubstr("names data.set.ops"));
}

TEST(ReferencesTest, OrdersDependenciesFirstAndTiesByName) {
  const Graph graph = {
      {"c", {"a"}}, {"b", {"a"}}, {"a", {}}, {"d", {"c", "b"}}, {"e", {}},
  };
  auto [order, err] = TopologicalOrder(graph);
  ASSERT_FALSE(err) << err.Text();
  // e is free from the start but comes last: placing a frees b and c, and placing those frees d,
  // all of which sort before e.
  EXPECT_THAT(order, ElementsAre("a", "b", "c", "d", "e"));
}

TEST(ReferencesTest, CyclesAreNamed) {
  struct Case {
    Graph graph;
    const char* want;
  };
  // The search starts at the smallest node still waiting. In the third case that is a, which must
  // be missing from the message, while z has already been placed and plays no part.
  const Case cases[] = {
      {{{"a", {"b"}}, {"b", {"a"}}}, "dependency cycle: a -> b -> a"},
      {{{"a", {"a"}}}, "dependency cycle: a -> a"},
      // A node that only waits on a cycle is not part of it.
      {{{"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}, {"z", {}}}, "dependency cycle: b -> c -> b"},
  };
  for (const Case& c : cases) {
    auto [order, err] = TopologicalOrder(c.graph);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Text(), c.want);
  }
}

}  // namespace
}  // namespace driver
