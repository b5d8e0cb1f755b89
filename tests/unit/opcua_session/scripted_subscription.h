#pragma once
// One subscription served by the scripted fake server into the driver's output writer, for the
// tests and benchmarks that weigh what the client holds while values wait for the output: the
// messages the server sends (made before anything is measured), the server's part, and the output
// (a LineWriter on a pipe that is read only once it is opened).
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/line_writer.h"
#include "commands/monitor/data_change.h"
#include "fake_server.h"
#include "opcua/session.h"
#include "opcua/subscription.h"
#include "opcua/url.h"
#include "runtime/runtime.h"

namespace vellora::opcua::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kServerSubscription = 7;

// What the server sends, made before the heap is counted: the answer to the one Publish it
// answers, the message numbered `last`, with every message from 1 on available for Republish, and
// those answers. The client's item handles are its ids, from 2 on (1 is the subscription's).
struct Messages {
  Bytes published;
  std::vector<Bytes> republished;  // message n at n - 1
};

inline NotificationMessage message(std::uint32_t n, std::vector<DataValue> values,
                                   std::size_t items) {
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

inline Messages messages(std::uint32_t last, std::size_t items,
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
inline std::vector<MonitoredItemRequest> item_requests(std::size_t n) {
  std::vector<MonitoredItemRequest> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i].node_id = NodeId(2, std::to_string(i + 1));
  return out;
}

inline asio::awaitable<bool> subscribe(std::shared_ptr<Subscriptions> subs, std::size_t items,
                                       DataChangeHandler handler, DeliveryRoom room) {
  auto made = co_await subs->create_subscription(SubscriptionParameters{}, std::move(handler),
                                                 std::move(room));
  if (!made) co_return false;
  auto created = co_await subs->create_monitored_items(made->id, item_requests(items));
  co_return created && created->size() == items;
}

inline asio::awaitable<void> room_of(app::LineWriter* writer, Reader* reader,
                                     const std::atomic<std::size_t>* sent) {
  // The consumer reads once the pump waits for it after values went out.
  if (sent->load() > 0) reader->open();
  co_await writer->room();
}

// A session on `server` with subscriptions attached, once connected; none when it did not connect.
inline std::shared_ptr<Session> start_session(runtime::Runtime& rt, FakeServer& server,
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

}  // namespace vellora::opcua::testing
