#include "app/concurrent_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/saved_node_map.h"

using vellora::app::ConcurrentMap;

TEST(ConcurrentMap, ShardCountIsAPowerOfTwoAboveOne) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 2}, {1, 2},   {2, 2},
                                                                  {3, 4}, {16, 16}, {17, 32}};
  for (auto [asked, got] : cases)
    EXPECT_EQ((ConcurrentMap<int, int>(asked).shard_count()), got) << asked;
}

TEST(ConcurrentMap, SingleThreadedOperations) {
  ConcurrentMap<std::string, int> m;
  EXPECT_TRUE(m.insert("a", 1));
  EXPECT_FALSE(m.insert("a", 2));  // no replacement
  EXPECT_EQ(m.get("a"), 1);
  m.insert_or_assign("a", 3);
  EXPECT_EQ(m.get("a"), 3);
  EXPECT_TRUE(m.update("a", [](int& v) { v += 1; }));
  EXPECT_FALSE(m.update("missing", [](int& v) { v += 1; }));
  EXPECT_EQ(m.read("a", [](const int& v) { return v * 10; }), 40);
  EXPECT_EQ(m.read("missing", [](const int& v) { return v; }), std::nullopt);
  EXPECT_EQ(m.remove("a"), 4);
  EXPECT_EQ(m.remove("a"), std::nullopt);
  EXPECT_TRUE(m.empty());

  // Integer keys hash to themselves; they must still spread over the shards.
  ConcurrentMap<int, int> ints(8);
  for (int i = 0; i < 1000; ++i) ints.insert(i, i);
  EXPECT_EQ(ints.size(), 1000u);
  auto odd = ints.remove_if([](int k, int) { return k % 2 == 1; });
  EXPECT_EQ(odd.size(), 500u);
  EXPECT_EQ(ints.size(), 500u);
  auto keys = ints.collect_keys([](int k, int) { return k < 10; });
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<int>{0, 2, 4, 6, 8}));
  ints.for_each_mut([](int, int& v) { v = -v; });
  ints.for_each([](int k, int v) { EXPECT_EQ(v, -k); });
}

// Writers insert and remove their own keys while walkers read every shard and change values in
// place. Run under the sanitizer build, this catches data races and lost or duplicated entries.
TEST(ConcurrentMap, ConcurrentInsertRemoveAndWalk) {
  ConcurrentMap<std::string, std::uint64_t> m(4);
  constexpr int kWriters = 4, kRounds = 2000;
  std::atomic<bool> stop = false;
  std::atomic<int> walks = 0;

  // Writers start once every walker runs, so that the two overlap even on a busy machine.
  std::latch walkers_running(3);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      walkers_running.wait();
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = std::to_string(w) + ":" + std::to_string(i);
        EXPECT_TRUE(m.insert(key, 0));
        if (i % 3 == 0) {
          EXPECT_TRUE(m.remove(key).has_value());
        }
      }
    });
  threads.emplace_back([&] {
    walkers_running.count_down();
    do {
      std::set<std::string> seen;
      m.for_each([&](const std::string& k, std::uint64_t) { EXPECT_TRUE(seen.insert(k).second); });
      ++walks;
    } while (!stop);
  });
  threads.emplace_back([&] {
    walkers_running.count_down();
    do {
      m.for_each_mut([](const std::string&, std::uint64_t& v) { ++v; });
    } while (!stop);
  });
  threads.emplace_back([&] {
    walkers_running.count_down();
    // Collect during the walk, change after it.
    do {
      for (auto& k :
           m.collect_keys([](const std::string&k, std::uint64_t) { return k.ends_with("7"); }))
        m.update(k, [](std::uint64_t& v) { v += 1000; });
    } while (!stop);
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  std::size_t expected = 0;
  for (int i = 0; i < kRounds; ++i) expected += (i % 3 != 0);
  EXPECT_EQ(m.size(), expected * kWriters);
  EXPECT_GT(walks.load(), 0);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kRounds; ++i)
      EXPECT_EQ(m.contains(std::to_string(w) + ":" + std::to_string(i)), i % 3 != 0);
}

// The index by connection and node id follows every way a saved node enters, changes and leaves.
TEST(SavedNodeMap, FindsByConnectionAndNodeIdThroughEveryChange) {
  using vellora::app::SavedNode;
  vellora::app::SavedNodeMap m;
  auto node = [](std::string id, std::string conn, std::string node_id) {
    SavedNode n;
    n.id = std::move(id);
    n.connection_id = std::move(conn);
    n.node_id = std::move(node_id);
    return n;
  };
  auto found = [&](const std::string& conn, const std::string& node_id) {
    auto n = m.find_by_node(conn, node_id);
    return n ? n->id : std::string("-");
  };
  EXPECT_TRUE(m.insert("a", node("a", "c1", "i=85")));
  EXPECT_TRUE(m.insert("b", node("b", "c2", "i=85")));
  EXPECT_FALSE(m.insert("a", node("a", "c3", "i=1")));  // the id is taken: no index entry either
  EXPECT_EQ(found("c1", "i=85"), "a");
  EXPECT_EQ(found("c2", "i=85"), "b");
  EXPECT_EQ(found("c3", "i=1"), "-");
  // The separator keeps ("c1", "x") and ("c1x", "") apart.
  EXPECT_TRUE(m.insert("x", node("x", "c1x", "")));
  EXPECT_EQ(found("c1", "x"), "-");
  EXPECT_EQ(found("c1x", ""), "x");

  // A flag changes nothing; a changed node id moves the entry.
  EXPECT_TRUE(m.update("a", [](SavedNode& n) { n.monitored = true; }));
  EXPECT_EQ(found("c1", "i=85"), "a");
  EXPECT_EQ(m.update("a", [](SavedNode& n) { return n.node_id = "i=2253"; }),
            std::optional<std::string>("i=2253"));
  EXPECT_EQ(found("c1", "i=85"), "-");
  EXPECT_EQ(found("c1", "i=2253"), "a");

  // Two saves of one node at once: the one left behind is still found.
  EXPECT_TRUE(m.insert("b2", node("b2", "c2", "i=85")));
  EXPECT_TRUE(m.remove("b").has_value());
  EXPECT_EQ(found("c2", "i=85"), "b2");

  m.remove_if([](const std::string&, const SavedNode& n) { return n.connection_id == "c2"; });
  EXPECT_EQ(found("c2", "i=85"), "-");
  EXPECT_EQ(found("c1", "i=2253"), "a");
  EXPECT_EQ(m.size(), 2u);
}
