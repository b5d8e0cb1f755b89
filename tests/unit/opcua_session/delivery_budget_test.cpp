// A subscription's values against an output that is not read: a gap of many large notification
// messages that Republish fills, and one Publish of very many small values. The values go to the
// data-change events of the driver's output writer (app::LineWriter on a pipe), and the pipe is
// read only once the pump asks the writer for room after values went out: a pump that hands on
// message after message without asking keeps every one of them queued. Every value arrives once
// and in order, and the client's heap (counted by this binary's own operator new, counted_heap.h)
// grows by a small multiple of one message at most.
#include <gtest/gtest.h>

#include "counted_heap.h"
#include "scripted_subscription.h"

namespace vellora::opcua::testing {
namespace {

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

// 16 messages missing before the 17th, each of 4 byte strings of 1 MiB (filled with the message's
// number, also their source timestamp): 90 MiB of events, and more, when all are taken at once.
constexpr std::uint32_t kGap = 17;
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

// One Publish of 400,000 Int32 values (about 4 MB on the wire), decoded about 46 MiB, which the
// client holds until the last value is handed on: 40 MiB of events and more for the calls made of
// them on top of that when all are handed on at once.
constexpr std::size_t kWide = 400'000;

std::vector<DataValue> wide_values(std::uint32_t) {
  std::vector<DataValue> out(kWide);
  for (std::size_t i = 0; i < kWide; ++i) out[i].value = Variant(static_cast<std::int32_t>(i));
  return out;
}

TEST(DeliveryBudget, ValuesWaitForTheOutputMessageByMessageAndSliceBySlice) {
  const Case cases[] = {
      {"a gap of 16 messages filled by Republish", kGap, kGapItems, gap_values,
       kGapItems * kGapValue, 16 * kGapItems * kGapValue,
       [](std::size_t k, const DataValue& v) {
         return v.source_timestamp &&
                v.source_timestamp->ticks ==
                    DateTime::kUnixEpochTicks + static_cast<std::int64_t>(k / kGapItems + 1);
       }},
      {"one Publish of 400,000 values", 1, 1, wide_values, kWide * 10,
       kWide * sizeof(MonitoredItemNotification) + (std::size_t{32} << 20),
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
      // without the waits every message's events stay queued (about 270 and 200 MiB here; 120 MiB
      // for the wide one when only the waits between its slices are left out).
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
