#include "app/live_connection.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>

#include "runtime/runtime.h"
#include "runtime/task.h"

using namespace vellora;
using namespace std::chrono_literals;

namespace {

// A handle that stands for a session or its subscriptions: the live connection only keeps and
// compares them, it never calls them.
template <class T>
std::shared_ptr<T> stand_in() {
  auto keep = std::make_shared<int>(0);
  return std::shared_ptr<T>(keep, reinterpret_cast<T*>(keep.get()));
}

using Items = std::vector<std::pair<std::string, std::uint32_t>>;

}  // namespace

// Monitoring that answers after its session was replaced keeps nothing in the new one.
TEST(LiveConnection, ASubscriptionOfAnEarlierSessionIsNeverKept) {
  app::LiveConnection live;
  const auto s1 = stand_in<opcua::Session>(), s2 = stand_in<opcua::Session>();
  const auto subs1 = stand_in<opcua::Subscriptions>(), subs2 = stand_in<opcua::Subscriptions>();

  live.open(s1, subs1, runtime::TaskHandle{});
  live.set_subscription_id(subs1, 7);
  const auto first = live.subscription();
  ASSERT_EQ(first.id, std::optional<std::uint32_t>(7));
  EXPECT_TRUE(live.keep_items(first, Items{{"ns=1;s=A", 1}}));
  EXPECT_EQ(live.item("ns=1;s=A"), std::optional<std::uint32_t>(1));
  EXPECT_EQ(live.without_item({"ns=1;s=A", "ns=1;s=B"}), std::vector<std::size_t>{1});

  live.open(s2, subs2, runtime::TaskHandle{});
  EXPECT_EQ(live.subscription().id, std::nullopt);
  EXPECT_EQ(live.item_count(), 0u);
  // Late answers for the first session: neither its subscription id nor its items are kept.
  live.set_subscription_id(subs1, 8);
  EXPECT_FALSE(live.keep_items(first, Items{{"ns=1;s=B", 2}}));
  EXPECT_EQ(live.subscription().id, std::nullopt);
  EXPECT_EQ(live.item_count(), 0u);

  // A mode switch forgets the subscription and hands it out for deleting while there is a session;
  // a closed connection has none to delete it on.
  live.set_subscription_id(subs2, 9);
  const auto had = live.forget_subscription();
  EXPECT_EQ(had.subscriptions, subs2);
  EXPECT_EQ(had.id, std::optional<std::uint32_t>(9));
  EXPECT_EQ(live.subscription().id, std::nullopt);
  live.set_subscription_id(subs2, 10);
  live.close("disconnected");
  EXPECT_EQ(live.forget_subscription().subscriptions, nullptr);
}

// A session that ends by itself closes the connection only while the connection still holds it.
TEST(LiveConnection, ALostSessionClosesOnlyWhileItIsStillHeld) {
  app::LiveConnection live;
  EXPECT_EQ(live.status(), "disconnected");
  const auto lost = stand_in<opcua::Session>(), current = stand_in<opcua::Session>();
  const auto subs = stand_in<opcua::Subscriptions>();

  live.open(current, subs, runtime::TaskHandle{});
  live.set_subscription_id(subs, 3);
  EXPECT_FALSE(live.close_if_holds(lost, "error: connection lost"));
  EXPECT_EQ(live.connected_session(), std::make_pair(true, current));
  EXPECT_EQ(live.status(), "connected");

  EXPECT_TRUE(live.close_if_holds(current, "error: connection lost"));
  EXPECT_EQ(live.connected_session(), std::make_pair(false, std::shared_ptr<opcua::Session>()));
  EXPECT_EQ(live.status(), "error: connection lost");
  EXPECT_EQ(live.subscription().subscriptions, nullptr);
  EXPECT_EQ(live.subscription().id, std::nullopt);
  EXPECT_FALSE(live.event_loop_task());
}

// Overlapping starts make one poll task; a stop reaches it through its signal and ends it, and
// the next start makes a new one.
TEST(LiveConnection, OnePollTaskAtATimeAndAStopEndsIt) {
  runtime::Runtime rt(2);
  auto live = std::make_shared<app::LiveConnection>();
  std::atomic<int> spawned{0};
  std::shared_ptr<app::PollSignal> last;
  auto spawn = [&](std::shared_ptr<app::PollSignal> signal) {
    ++spawned;
    last = signal;
    auto cycle = [](std::shared_ptr<app::PollSignal> s) -> asio::awaitable<void> {
      while (!s->stopped()) co_await s->sleep(1h, s->wakes());
    };
    return runtime::spawn(rt.executor(), cycle(std::move(signal)));
  };
  auto start = [&] {
    asio::co_spawn(rt.executor(), live->start_polling(spawn), asio::use_future).get();
  };
  start();
  start();
  EXPECT_EQ(spawned.load(), 1);
  auto task = live->poll_task();
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->is_finished());
  live->wake_polling();  // a wake only ends the sleep
  EXPECT_FALSE(last->stopped());

  asio::co_spawn(rt.executor(), live->stop_polling(), asio::use_future).get();
  EXPECT_TRUE(last->stopped());
  asio::co_spawn(rt.executor(), task->wait(), asio::use_future).get();
  EXPECT_TRUE(task->is_finished());
  EXPECT_FALSE(live->poll_task());

  start();
  EXPECT_EQ(spawned.load(), 2);
  asio::co_spawn(rt.executor(), live->stop_polling(), asio::use_future).get();
}
