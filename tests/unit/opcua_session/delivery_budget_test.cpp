// A subscription's values against an output that is not read: a gap of many large notification
// messages that Republish fills, and one Publish of very many small values. The values go to the
// data-change events of the driver's output writer (app::LineWriter on a pipe), and the pipe is
// read only once the pump asks the writer for room after values went out: a pump that hands on
// message after message without asking keeps every one of them queued. Every value arrives once
// and in order, and the client's heap (counted by this binary's own operator new, counted_heap.h)
// grows by a small multiple of one message at most.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/line_writer.h"
#include "commands/monitor/data_change.h"
#include "counted_heap.h"
#include "fake_server.h"
#include "opcua/session.h"
#include "opcua/subscription.h"
#include "opcua/url.h"
#include "runtime/runtime.h"

namespace vellora::opcua::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kServerSubscription = 7;

// What the server sends, made before the heap is counted: the answer to the one Publish it
// answers, the message numbered `last`, with every message from 1 on available for Republish, and
// those answers. The client's item handles are its ids, from 2 on (1 is the subscription's).
struct Messages {
  Bytes published;
  std::vector<Bytes> republished;  // message n at n - 1
};

NotificationMessage message(std::uint32_t n, std::vector<DataValue> values, std::size_t items) {
  DataChangeNotification change;
  change.monitored_items.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    change.monitored_items.push_back(
        {static_cast<std::uint32_t>(2 + i % items), std::move(values[i])});
  NotificationMessage m;
  m.sequence_number = n;
  m.publish_time = DateTime{DateTime::kUnixEpochTicks};
  m.notification_data.push_back(make_extension_object(std::move(change)));
  return m;
}

Messages messages(std::uint32_t last, std::size_t items,
                  const std::function<std::vector<DataValue>(std::uint32_t n)>& values) {
  Messages out;
  for (std::uint32_t n = 1; n < last; ++n) {
    RepublishResponse r;
    r.notification_message = message(n, values(n), items);
    out.republished.push_back(encoded_message(r));
  }
  PublishResponse p;
  p.subscription_id = kServerSubscription;
  for (std::uint32_t n = 1; n <= last; ++n) p.available_sequence_numbers.push_back(n);
  p.notification_message = message(last, values(last), items);
  out.published = encoded_message(p);
  return out;
}

// Serves the subscription until the client leaves: Publish is answered once, after the items are
// made (later Publish requests are left waiting), Republish for every message of the script.
// False on a request it has no answer for.
bool serve(FakeServer& server, const Messages& m) {
  bool made_items = false;
  std::deque<std::uint32_t> waiting;  // Publish requests not answered yet
  bool answered_publish = false;
  auto answer_publish = [&]() {
    if (answered_publish || !made_items || waiting.empty()) return true;
    answered_publish = true;
    const bool sent = server.send_message(waiting.front(), m.published);
    waiting.pop_front();
    return sent;
  };
  while (auto c = server.read(std::chrono::seconds(300))) {
    if (c->is("CLO")) return true;
    if (!c->is("MSG")) return false;
    const std::uint32_t id = c->sequence.request_id;
    if (c->decode_as<PublishRequest>()) {
      waiting.push_back(id);
      if (!answer_publish()) return true;
      continue;
    }
    Bytes answer;
    if (c->decode_as<CreateSubscriptionRequest>()) {
      CreateSubscriptionResponse r;
      r.subscription_id = kServerSubscription;
      r.revised_publishing_interval = 1000;
      r.revised_lifetime_count = 30;
      r.revised_max_keep_alive_count = 10;
      answer = encoded_message(r);
    } else if (auto items = c->decode_as<CreateMonitoredItemsRequest>()) {
      CreateMonitoredItemsResponse r;
      for (const auto& item : items->items_to_create) {
        MonitoredItemCreateResult made;
        made.monitored_item_id = item.requested_parameters.client_handle + 100;
        r.results.push_back(std::move(made));
      }
      made_items = true;
      answer = encoded_message(r);
    } else if (auto again = c->decode_as<RepublishRequest>()) {
      const std::uint32_t n = again->retransmit_sequence_number;
      if (n == 0 || n > m.republished.size()) return false;
      if (!server.send_message(id, m.republished[n - 1])) return true;
      continue;
    } else {
      return false;
    }
    if (!server.send_message(id, answer)) return true;  // the client left
    if (!answer_publish()) return true;
  }
  return true;
}

// The reading end of the writer's pipe: reads nothing until `open()`, then everything, counting
// the lines.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Reader() {
    open();
    thread_.join();
  }
  void open() {
    {
      std::lock_guard lk(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool opened() {
    std::lock_guard lk(m_);
    return open_;
  }
  // Waits (bounded) until `lines` lines were read.
  bool wait_lines(std::size_t lines, std::chrono::seconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return lines_ >= lines; });
  }
  std::size_t lines() {
    std::lock_guard lk(m_);
    return lines_;
  }

 private:
  void run() {
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [&] { return open_; });
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) break;
      std::size_t got = 0;
      for (ssize_t i = 0; i < n; ++i) got += buf[i] == '\n';
      {
        std::lock_guard lk(m_);
        lines_ += got;
      }
      cv_.notify_all();
    }
  }

  int fd_;
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  std::size_t lines_ = 0;
  std::thread thread_;
};

// Made outside the coroutines: g++ 12 mishandles a braced list around a co_await.
std::vector<MonitoredItemRequest> item_requests(std::size_t n) {
  std::vector<MonitoredItemRequest> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i].node_id = NodeId(2, std::to_string(i + 1));
  return out;
}

asio::awaitable<bool> subscribe(std::shared_ptr<Subscriptions> subs, std::size_t items,
                                DataChangeHandler handler, DeliveryRoom room) {
  auto made = co_await subs->create_subscription(SubscriptionParameters{}, std::move(handler),
                                                 std::move(room));
  if (!made) co_return false;
  auto created = co_await subs->create_monitored_items(made->id, item_requests(items));
  co_return created && created->size() == items;
}

asio::awaitable<void> room_of(app::LineWriter* writer, Reader* reader,
                              const std::atomic<std::size_t>* sent) {
  // The consumer reads once the pump waits for it after values went out.
  if (sent->load() > 0) reader->open();
  co_await writer->room();
}

struct Case {
  const char* what;
  std::uint32_t last;  // the number of the message published; the earlier ones are missing
  std::size_t items;
  std::function<std::vector<DataValue>(std::uint32_t n)> values;
  std::size_t wire_message;  // bytes of one message on the wire, about
  std::size_t bound;         // of the heap's growth
  // Whether value `k` (counted from 0 over the whole run) is the one expected there.
  std::function<bool(std::size_t k, const DataValue& v)> in_order;
};

// 24 messages missing before the 25th, each of 4 byte strings of 1 MiB (filled with the message's
// number, also their source timestamp): 130 MiB of events when all are taken without waiting.
constexpr std::uint32_t kGap = 25;
constexpr std::size_t kGapItems = 4;
constexpr std::size_t kGapValue = std::size_t{1} << 20;

std::vector<DataValue> gap_values(std::uint32_t n) {
  std::vector<DataValue> out(kGapItems);
  for (auto& v : out) {
    v.value = Variant(ByteString(Bytes(kGapValue, static_cast<std::uint8_t>(n))));
    v.source_timestamp = DateTime{DateTime::kUnixEpochTicks + n};
  }
  return out;
}

// One Publish of 600,000 Int32 values (about 6 MB on the wire), decoded about 70 MiB, which the
// client holds until the last value is handed on: 60 MiB of events and more for the calls made of
// them on top of that when all are handed on at once.
constexpr std::size_t kWide = 600'000;

std::vector<DataValue> wide_values(std::uint32_t) {
  std::vector<DataValue> out(kWide);
  for (std::size_t i = 0; i < kWide; ++i) out[i].value = Variant(static_cast<std::int32_t>(i));
  return out;
}

TEST(DeliveryBudget, ValuesWaitForTheOutputMessageByMessageAndSliceBySlice) {
  const Case cases[] = {
      {"a gap of 24 messages filled by Republish", kGap, kGapItems, gap_values,
       kGapItems * kGapValue, 16 * kGapItems * kGapValue,
       [](std::size_t k, const DataValue& v) {
         return v.source_timestamp &&
                v.source_timestamp->ticks ==
                    DateTime::kUnixEpochTicks + static_cast<std::int64_t>(k / kGapItems + 1);
       }},
      {"one Publish of 600,000 values", 1, 1, wide_values, kWide * 10,
       2 * kWide * sizeof(MonitoredItemNotification),
       [](std::size_t k, const DataValue& v) {
         const auto* i = v.value ? v.value->get_if<std::int32_t>() : nullptr;
         return i && static_cast<std::size_t>(*i) == k;
       }},
  };
  runtime::Runtime rt{2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Messages answers = messages(c.last, c.items, c.values);
    std::size_t values = 0;
    for (std::uint32_t n = 1; n <= c.last; ++n) values += c.values(n).size();

    FakeServer server;
    ClientConfig config = default_client_config();
    config.request_timeout = std::chrono::seconds(300);
    config.keep_alive_interval = std::chrono::seconds(600);  // no keep-alive read between
    const EndpointDescription endpoint = server.endpoint();
    auto session =
        std::make_shared<Session>(rt.executor(), config, *parse_opc_tcp_url(server.url()), endpoint,
                                  make_none_policy(), UserIdentity::anonymous());
    auto subs = Subscriptions::attach(session);
    session->start();
    ASSERT_TRUE(server.accept_channel());
    ASSERT_TRUE(server.answer_session(endpoint));
    auto settled = asio::co_spawn(rt.executor(), session->wait_until_settled(), asio::use_future);
    ASSERT_EQ(settled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(settled.get());

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    std::atomic<bool> served = false;
    std::thread serving([&] { served = serve(server, answers); });
    {
      Reader reader(pipe_fds[0]);
      app::LineWriter writer(pipe_fds[1]);
      std::atomic<std::size_t> sent = 0;
      std::atomic<bool> in_order = true;
      commands::EventSink sink{[&](std::string, std::string payload) {
                                 payload += '\n';
                                 writer.event(std::move(payload));
                               },
                               nullptr};
      DataChangeHandler handler = [&](const MonitoredItem& item, const DataValue& v) {
        if (!c.in_order(sent.load(), v)) in_order = false;
        ++sent;
        commands::emit_data_change(sink, "c1", item.node_id, v);
      };
      DeliveryRoom room = [&] { return room_of(&writer, &reader, &sent); };

      const std::size_t before = vellora::testing::heap_live_bytes();
      vellora::testing::reset_heap_peak();
      auto made =
          asio::co_spawn(rt.executor(), subscribe(subs, c.items, handler, room), asio::use_future);
      const bool subscribed =
          made.wait_for(std::chrono::seconds(60)) == std::future_status::ready && made.get();
      EXPECT_TRUE(subscribed);
      const bool all = subscribed && reader.wait_lines(values, std::chrono::seconds(300));
      const std::size_t grew = vellora::testing::heap_peak_bytes() - before;
      EXPECT_TRUE(all) << reader.lines() << " of " << values << " values, "
                       << (reader.opened() ? "the output read" : "the output never read");
      EXPECT_EQ(sent.load(), values);
      EXPECT_TRUE(in_order);
      // A value missed would have been fetched again or counted.
      EXPECT_EQ(subs->counters().missed, 0u);
      // The messages in hand and a backlog of about one message (of one slice of a wide one):
      // without the waits every message's events stay queued, 276 and 366 MiB here.
      EXPECT_LT(grew, c.bound) << grew << " bytes at the peak, " << c.wire_message
                               << " bytes a message on the wire";
      std::printf("[ %s ] the heap grew by %.1f MiB at the peak\n", c.what, grew / 1048576.0);
      session->abort();
      serving.join();
      writer.close();
      ::close(pipe_fds[1]);
    }
    ::close(pipe_fds[0]);
    EXPECT_TRUE(served);
  }
}

}  // namespace
}  // namespace vellora::opcua::testing
