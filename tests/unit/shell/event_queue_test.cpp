// The queue of events to the page: the newest value of a node replaces the waiting one, nothing
// else is merged or reordered.
#include "shell/event_queue.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using vellora::shell::EventQueue;
using Json = nlohmann::ordered_json;

namespace {

// One step: push an event (a key of "" means none), or take at most `take` events.
struct Step {
  // Name, key and payload describe a push; a nonzero take makes the step a take, and the other
  // fields are then ignored.
  std::string name;
  std::string key;
  Json payload;
  std::size_t take = 0;
};

Step push(std::string name, std::string key, Json payload) {
  return {std::move(name), std::move(key), std::move(payload), 0};
}
// A count of 0 would not be a take: run reads such a step as a keyless push.
Step take(std::size_t n) { return {{}, {}, nullptr, n}; }

// Builds a payload shaped like a node value; ordered_json keeps the members in this order, so the
// dumped text is the same each time and can be compared as a string.
Json value(const char* conn, const char* node, int v, const char* status = "Good",
           const char* at = nullptr) {
  return Json{{"connection_id", conn},
              {"node_id", node},
              {"value", v},
              {"status", status},
              {"source_timestamp", at ? Json(at) : Json(nullptr)}};
}

// Runs the steps and a final take of everything; answers each taken event as "name payload".
std::vector<std::string> run(const std::vector<Step>& steps) {
  EventQueue q;
  std::vector<std::string> out;
  // Each taken event is rendered as its name, a space and its payload text, the same form shown()
  // builds for the expected lists.
  auto drain = [&](std::size_t n) {
    for (auto& e : q.take(n)) out.push_back(e.name + " " + e.payload);
  };
  for (const auto& s : steps) {
    // A take step drains; a push with an empty key goes in unkeyed and can never be merged.
    if (s.take > 0)
      drain(s.take);
    else if (s.key.empty())
      q.push(s.name, s.payload.dump());
    else
      q.push(s.name, s.payload.dump(), s.key);
  }
  // The final take of SIZE_MAX takes whatever is left, after which the queue must report empty.
  drain(SIZE_MAX);
  EXPECT_TRUE(q.empty());
  return out;
}

std::string shown(const std::string& name, const Json& payload) {
  return name + " " + payload.dump();
}

}  // namespace

TEST(EventQueue, KeepsTheNewestValuePerKeyAndEverythingElseInOrder) {
  const auto a1 = value("c1", "ns=1;s=A", 1);
  const auto a2 = value("c1", "ns=1;s=A", 2, "BadCommunicationError", "2026-01-02T03:04:05.678Z");
  const auto b1 = value("c1", "ns=1;s=B", 10);
  const auto b2 = value("c1", "ns=1;s=B", 11);
  const auto other_conn = value("c2", "ns=1;s=A", 7);
  const Json progress{{"phase", "downloading"}, {"percent", 10}};
  const Json resized{{"width", 800}, {"height", 600}};
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> delivered;
  };
  // Keys join connection and node with a line feed, so the same node on c1 and c2 gives two keys.
  // A keyless event acts as a barrier: in the sixth case the first a2 does not replace the a1
  // ahead of it, yet the second a2 merges into the first, giving a1, progress, a2. A replaced
  // value keeps its slot: in the seventh case b2 stays ahead of a1.
  const std::vector<Case> cases = {
      {"values of different nodes pass in order",
       {push("data-change", "c1\nA", a1), push("data-change", "c1\nB", b1)},
       {shown("data-change", a1), shown("data-change", b1)}},
      {"a newer value takes the waiting one's place, with all its members",
       {push("data-change", "c1\nA", a1), push("data-change", "c1\nB", b1),
        push("data-change", "c1\nA", a2)},
       {shown("data-change", a2), shown("data-change", b1)}},
      {"the same node id of another connection is another key",
       {push("data-change", "c1\nA", a1), push("data-change", "c2\nA", other_conn)},
       {shown("data-change", a1), shown("data-change", other_conn)}},
      {"the same key of another event is not merged",
       {push("data-change", "c1\nA", a1), push("other", "c1\nA", a2)},
       {shown("data-change", a1), shown("other", a2)}},
      {"events without a key are never merged",
       {push("update-progress", "", progress), push("update-progress", "", progress)},
       {shown("update-progress", progress), shown("update-progress", progress)}},
      {"no value is merged across an event without a key",
       {push("data-change", "c1\nA", a1), push("update-progress", "", progress),
        push("data-change", "c1\nA", a2), push("data-change", "c1\nA", a2)},
       {shown("data-change", a1), shown("update-progress", progress), shown("data-change", a2)}},
      {"values after the barrier still merge among themselves",
       {push("shell:window-resized", "", resized), push("data-change", "c1\nB", b1),
        push("data-change", "c1\nA", a1), push("data-change", "c1\nB", b2)},
       {shown("shell:window-resized", resized), shown("data-change", b2),
        shown("data-change", a1)}},
      {"a value already taken is not replaced",
       {push("data-change", "c1\nA", a1), take(1), push("data-change", "c1\nA", a2)},
       {shown("data-change", a1), shown("data-change", a2)}},
      {"what a partial take leaves behind still merges",
       {push("data-change", "c1\nA", a1), push("data-change", "c1\nB", b1), take(1),
        push("data-change", "c1\nB", b2), push("data-change", "c1\nA", a2)},
       {shown("data-change", a1), shown("data-change", b2), shown("data-change", a2)}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.delivered) << c.what;
}

TEST(EventQueue, WaitingValuesStayBoundedByTheNumberOfKeys) {
  EventQueue q;
  // Pushes 100000 values over 250 keys (i % 250); since each newer value replaces the waiting one
  // of its key, only 250 are left waiting.
  for (int i = 0; i < 100000; ++i)
    q.push("data-change", value("c1", "n", i).dump(), "c1\n" + std::to_string(i % 250));
  EXPECT_EQ(q.size(), 250u);
  const auto first = q.take(1);
  ASSERT_EQ(first.size(), 1u);
  // Key 0 was pushed first and keeps its place; its last value is the largest multiple of 250
  // below 100000, which is 99750.
  EXPECT_EQ(Json::parse(first[0].payload)["value"], 100000 - 250);  // the newest of key 0
}
