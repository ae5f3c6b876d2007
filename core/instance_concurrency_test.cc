// Shared records used from several threads at once: every operation must be free of data
// races (the ThreadSanitizer build checks that) and two-record operations must not deadlock
// when run on the same pair in opposite orders.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/instance.h"
#include "core/test_builders.h"

namespace core {
namespace {

using testing::Attr;
using testing::Diff;

constexpr int kRounds = 300;

TEST(InstanceConcurrencyTest, SharedStatesAndDiffs) {
  auto a = std::make_shared<InstanceState>();
  a->ID = "k1";
  a->Attributes = {{"id", "k1"}, {"name", "app"}};
  a->Meta["schema_version"] = Value("1");
  auto b = a->DeepCopy();

  // Writers replace entries but keep the same keys, so the two diffs stay the same.
  auto d1 = Diff({{"name", Attr("a", "b")}, {"tags.#", Attr("0", "1")}});
  auto d2 = Diff({{"name", Attr("a", "c")}, {"tags.#", Attr("0", "2")}});

  std::atomic<int> failures{0};
  auto check = [&](bool ok) {
    if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) a->Set(*b);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) b->Set(*a);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) check(a->Equal(b) && b->Equal(a));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      InstanceStatePtr merged = a->MergeDiff(d2);
      check(merged->Attributes.at("name") == "c" && merged->ID == "k1");
      check(!b->String().empty() && !b->Empty());
      InstanceState copy(*a);
      check(copy.ID == "k1");
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      d1->SetAttribute("name", Attr("a", std::to_string(i)));
      d2->SetAttribute("tags.#", Attr("0", std::to_string(i)));
      d1->SetDestroy(false);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) check(d1->Same(d2).same);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) check(d2->Same(d1).same);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      check(d1->ChangeType() == ChangeUpdate);
      check(d2->DeepCopy()->GetAttributesLen() == 2);
      check(!d1->Equal(d2) && !d2->Equal(d1));  // "name" always differs
      check(!d1->GoString().empty());
      check(d2->GetAttribute("name").second);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Equal(a, b));
}

}  // namespace
}  // namespace core
