#include "app/request_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "runtime/task.h"

namespace vellora::app {
namespace {

using namespace std::chrono_literals;

void write_line(int fd, const std::string& line) {
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::promise<void> started;
};

// Events as the monitoring sends them (the values of one Read, say), a batch after each wait for
// room until told to stop. One batch is more than the output pipe and the writer's backlog hold.
asio::awaitable<void> flood(LineWriter& out, std::shared_ptr<Flood> f) {
  f->started.set_value();
  while (!f->stop) {
    co_await out.room();
    for (int i = 0; i < 8192; ++i) {
      const std::uint64_t n = f->sent.load();
      out.event(event_line("flood", "{\"n\":" + std::to_string(n) + "}"));
      f->sent.store(n + 1);
    }
  }
}

// While nobody reads the driver's output and events fill it, the next request line is still read,
// dispatched and answered, and no event is lost. The producer is placed as a session is, by a
// command the reader took. As the only session (or on a runtime of one worker) it shares the
// reader's worker, which the reader gets back only once the producer waits for room; as a later
// one it must sit elsewhere.
TEST(RequestLines, ARequestIsAnsweredWhileEventsFillTheStalledOutput) {
  struct Case {
    unsigned workers;
    bool first;  // the first session
  };
  for (const Case c : {Case{1, true}, Case{3, true}, Case{3, false}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << (c.first ? "first" : "later"));
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    auto f = std::make_shared<Flood>();
    std::promise<void> probed;
    std::string text;
    {
      runtime::Runtime rt(c.workers);
      LineWriter writer(out[1], 16 * 1024);
      Dispatcher d(rt, Host{});
      d.set_state(std::shared_ptr<AppState>(reinterpret_cast<AppState*>(new int(0)),
                                            [](AppState* p) { delete reinterpret_cast<int*>(p); }));
      runtime::TaskHandle producer;
      // Opens the flood where a command opens a session: a resident placed from its worker.
      d.add_handler("list_groups", [&](CommandContext&) -> asio::awaitable<Result<Json>> {
        std::vector<runtime::Executor> sessions;
        if (!c.first) sessions.push_back(rt.local_executor());
        producer = runtime::spawn(rt.resident_executor(sessions), flood(writer, f));
        co_return Json("flooding");
      });
      d.add_handler("list_connections", [&](CommandContext&) -> asio::awaitable<Result<Json>> {
        probed.set_value();
        co_return Json("here");
      });
      std::thread reader([&] {
        EXPECT_TRUE(read_lines_on_runtime(rt, in[0], [&](std::string_view line) {
          dispatch_line(d, line, [&](const Json& id, Result<Json> r) {
            write_answer(writer, id, std::move(r));
          });
        }));
      });
      write_line(in[1], R"({"id":1,"cmd":"list_groups","args":{}})"
                        "\n");
      ASSERT_EQ(f->started.get_future().wait_for(60s), std::future_status::ready);
      // Nobody reads the output yet: the producer soon has the pipe and the backlog full.
      write_line(in[1], R"({"id":2,"cmd":"list_connections","args":{}})"
                        "\n");
      EXPECT_EQ(probed.get_future().wait_for(60s), std::future_status::ready)
          << "the request was not read while the output was stalled";

      // Now the output is read: the rest goes out, the producer stops, the input ends.
      std::thread drain([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
          text.append(buf, static_cast<std::size_t>(n));
      });
      f->stop = true;
      ::close(in[1]);
      reader.join();
      d.wait_idle();
      asio::co_spawn(rt.executor(), producer.wait(), asio::use_future).get();
      writer.close();
      ::close(out[1]);
      drain.join();
    }
    ::close(in[0]);
    ::close(out[0]);

    std::uint64_t next = 0;
    std::set<std::string> answers;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = text.substr(at, nl - at);
      if (line.starts_with("{\"id\":"))
        answers.insert(line);
      else
        ASSERT_EQ(line, R"({"event":"flood","payload":{"n":)" + std::to_string(next++) + "}}");
    }
    EXPECT_EQ(next, f->sent.load()) << "events were lost";
    EXPECT_EQ(answers,
              (std::set<std::string>{R"({"id":1,"ok":"flooding"})", R"({"id":2,"ok":"here"})"}));
  }
}

}  // namespace
}  // namespace vellora::app
