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
#include <stdexcept>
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

// Plays the server of one subscription: Publish is answered once, after the items are made
// (later Publish requests are left waiting), Republish for every message of the script.
class Script {
 public:
  // `made_items`: the client made its items before (on the connection that ended).
  Script(FakeServer& server, const Messages& m, bool made_items = false)
      : server_(server), m_(m), made_items_(made_items) {}

  // Serves until the client leaves; false on a request it has no answer for.
  bool serve() {
    while (step()) {
    }
    return !failed_;
  }
  // Answers (or holds) the next request; false when the client left or sent one it has no
  // answer for (then failed()).
  bool step() {
    auto c = server_.read(std::chrono::seconds(300));
    if (!c || c->is("CLO")) return false;
    if (!c->is("MSG")) return fail();
    const std::uint32_t id = c->sequence.request_id;
    if (c->decode_as<PublishRequest>()) {
      waiting_.push_back(id);
      return answer_publish();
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
      made_items_ = true;
      answer = encoded_message(r);
    } else if (auto again = c->decode_as<RepublishRequest>()) {
      const std::uint32_t n = again->retransmit_sequence_number;
      if (n == 0 || n > m_.republished.size()) return fail();
      ++republished_;
      return server_.send_message(id, m_.republished[n - 1]);
    } else {
      return fail();
    }
    return server_.send_message(id, answer) && answer_publish();
  }
  bool failed() const { return failed_; }
  // Publish requests left waiting.
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t republished() const { return republished_; }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  bool answer_publish() {
    if (answered_publish_ || !made_items_ || waiting_.empty()) return true;
    answered_publish_ = true;
    const bool sent = server_.send_message(waiting_.front(), m_.published);
    waiting_.pop_front();
    return sent;
  }

  FakeServer& server_;
  const Messages& m_;
  bool made_items_;
  bool answered_publish_ = false;
  bool failed_ = false;
  std::deque<std::uint32_t> waiting_;  // Publish requests not answered yet
  std::size_t republished_ = 0;
};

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

// The driver's output: a LineWriter on a pipe that `reader()` reads from once it is opened. On the
// way out it is read to the end, so that the writer can finish.
class Output {
 public:
  Output() {
    if (::pipe(fds_) != 0) throw std::runtime_error("no pipe");
    reader_ = std::make_unique<Reader>(fds_[0]);
    writer_ = std::make_unique<app::LineWriter>(fds_[1]);
  }
  ~Output() {
    reader_->open();
    writer_->close();
    ::close(fds_[1]);
    reader_.reset();
    ::close(fds_[0]);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  app::LineWriter& writer() { return *writer_; }
  Reader& reader() { return *reader_; }
  // The sink of the driver's data-change events.
  commands::EventSink sink() {
    return {[w = writer_.get()](std::string, std::string payload) {
              payload += '\n';
              w->event(std::move(payload));
            },
            nullptr};
  }

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<app::LineWriter> writer_;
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

// A session on `server` with subscriptions attached, once connected; none when it did not connect.
std::shared_ptr<Session> start_session(runtime::Runtime& rt, FakeServer& server,
                                       std::shared_ptr<Subscriptions>& subs) {
  ClientConfig config = default_client_config();
  config.request_timeout = std::chrono::seconds(300);
  config.keep_alive_interval = std::chrono::seconds(600);  // no keep-alive read between
  const EndpointDescription endpoint = server.endpoint();
  auto session = std::make_shared<Session>(rt.executor(), config, *parse_opc_tcp_url(server.url()),
                                           endpoint, make_none_policy(), UserIdentity::anonymous());
  subs = Subscriptions::attach(session);
  session->start();
  if (!server.accept_channel() || !server.answer_session(endpoint)) return nullptr;
  auto settled = asio::co_spawn(rt.executor(), session->wait_until_settled(), asio::use_future);
  if (settled.wait_for(std::chrono::seconds(60)) != std::future_status::ready || !settled.get())
    return nullptr;
  return session;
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
    std::shared_ptr<Subscriptions> subs;
    auto session = start_session(rt, server, subs);
    ASSERT_TRUE(session);

    std::atomic<bool> served = false;
    std::thread serving([&] { served = Script(server, answers).serve(); });
    {
      Output output;
      Reader& reader = output.reader();
      app::LineWriter& writer = output.writer();
      std::atomic<std::size_t> sent = 0;
      std::atomic<bool> in_order = true;
      const commands::EventSink sink = output.sink();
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
    }
    EXPECT_TRUE(served);
  }
}

// A message of 4 slices of values of 2 KiB: the pump hands on a slice or two and waits for the
// output, which nobody reads; the connection ends meanwhile. Once the session is back, the server
// still holds the message (it was never acknowledged) and the client fetches it again, so every
// value of it arrives: the slices handed on before twice, then the whole message in order.
TEST(DeliveryBudget, AMessageCutShortByALostConnectionIsFetchedAgainWhole) {
  constexpr std::size_t kValues = 4 * 1024;
  std::vector<DataValue> values(kValues);
  for (std::size_t i = 0; i < kValues; ++i) {
    values[i].value = Variant(String(std::string(2048, 'v')));
    values[i].source_timestamp = DateTime{DateTime::kUnixEpochTicks + static_cast<std::int64_t>(i)};
  }
  const Messages first = messages(1, 1, [&](std::uint32_t) { return values; });
  // After the outage: a keep-alive that announces message 2 next and still holds message 1.
  Messages again;
  {
    PublishResponse keep_alive;
    keep_alive.subscription_id = kServerSubscription;
    keep_alive.available_sequence_numbers = {1};
    keep_alive.notification_message.sequence_number = 2;
    again.published = encoded_message(keep_alive);
    RepublishResponse one;
    one.notification_message = message(1, values, 1);
    again.republished.push_back(encoded_message(one));
  }

  runtime::Runtime rt{2};
  FakeServer server;
  std::shared_ptr<Subscriptions> subs;
  auto session = start_session(rt, server, subs);
  ASSERT_TRUE(session);
  bool served = false;
  std::size_t republished = 0;
  {
    Output output;
    Reader& reader = output.reader();
    app::LineWriter& writer = output.writer();
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::int64_t> seen;  // the values handed on, by their index
    const commands::EventSink sink = output.sink();
    DataChangeHandler handler = [&](const MonitoredItem& item, const DataValue& v) {
      {
        std::lock_guard lk(m);
        seen.push_back(v.source_timestamp ? v.source_timestamp->ticks - DateTime::kUnixEpochTicks
                                          : -1);
      }
      cv.notify_all();
      commands::emit_data_change(sink, "c1", item.node_id, v);
    };
    DeliveryRoom room = [&writer] { return writer.room(); };
    auto count = [&] {
      std::lock_guard lk(m);
      return seen.size();
    };
    auto wait_for_values = [&](std::size_t n) {
      std::unique_lock lk(m);
      return cv.wait_for(lk, std::chrono::seconds(120), [&] { return seen.size() >= n; });
    };

    auto made = asio::co_spawn(rt.executor(), subscribe(subs, 1, handler, room), asio::use_future);
    // The subscription, its item, the message; the pump's second Publish is left waiting.
    Script before(server, first);
    while (before.waiting() == 0 && before.step()) {
    }
    EXPECT_FALSE(before.failed());
    ASSERT_EQ(made.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(made.get());
    // A slice handed on, and the output unread: the rest of the message waits.
    ASSERT_TRUE(wait_for_values(1024));
    const std::size_t cut = count();
    EXPECT_LT(cut, kValues);

    // The connection ends; a new channel, and the same session activated on it.
    server.close_connection();
    server.next_sequence = 1;
    ASSERT_TRUE(server.accept_channel());
    auto activate = server.read();
    ASSERT_TRUE(activate && activate->decode_as<ActivateSessionRequest>());
    ASSERT_TRUE(server.send_chunk('F', activate->sequence.request_id,
                                  encoded_message(ActivateSessionResponse{})));
    reader.open();
    std::thread serving([&] {
      Script after(server, again, true);
      served = after.serve();
      republished = after.republished();
    });
    const bool whole = wait_for_values(cut + kValues);
    {
      std::lock_guard lk(m);
      EXPECT_TRUE(whole) << seen.size() << " values after " << cut << " before the outage";
      // What came before the outage, then the whole message in order.
      for (std::size_t i = 0; whole && i < kValues; ++i) {
        if (seen[cut + i] == static_cast<std::int64_t>(i)) continue;
        ADD_FAILURE() << "value " << cut + i << " is " << seen[cut + i] << ", not " << i;
        break;
      }
    }
    session->abort();
    serving.join();
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(republished, 1u);
}

}  // namespace
}  // namespace vellora::opcua::testing
