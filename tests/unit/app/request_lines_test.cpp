#include "app/request_lines.h"

#include <fmt/format.h>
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
using namespace std::string_literals;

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
        LineSplitter lines(
            kMaxRequestLine,
            [&](std::string_view line) {
              dispatch_line(d, line, [&](const Json& id, Result<Json> r) {
                write_answer(writer, id, std::move(r));
              });
            },
            [](std::string_view) { ADD_FAILURE() << "no line is too long here"; });
        EXPECT_TRUE(read_lines_on_runtime(rt, in[0], lines));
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

// Lines are cut at their line ends however the input arrives; a line past the limit is handed over
// as its first `limit` bytes only, and the line after it is read as usual.
TEST(RequestLines, LinesPastTheLimitAreCutAndPassedOver) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> lines, too_long;
  };
  const std::string sixteen(16, 'x'), seventeen(17, 'y');
  const std::vector<Case> cases = {
      {"lines at the limit", sixteen + "\n\n" + sixteen, {sixteen, "", sixteen}, {}},
      {"one byte past it", seventeen + "\nnext\n", {"next"}, {std::string(16, 'y')}},
      {"far past it, without a line end", std::string(100'000, 'z'), {}, {std::string(16, 'z')}},
      {"two in a row",
       seventeen + "\n" + seventeen + "\nlast",
       {"last"},
       {std::string(16, 'y'), std::string(16, 'y')}},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, c.input.size()}) {
      SCOPED_TRACE(testing::Message() << c.what << ", fed " << piece << " bytes at a time");
      std::vector<std::string> lines, too_long;
      LineSplitter split(
          16, [&](std::string_view l) { lines.emplace_back(l); },
          [&](std::string_view head) { too_long.emplace_back(head); });
      for (std::size_t at = 0; at < c.input.size(); at += piece)
        split.feed(std::string_view(c.input).substr(at, piece));
      split.end();
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(too_long, c.too_long);
    }
  }
}

// Requests that must not run as they stand: a line too long (answered under its id when the id
// came whole before the cut), a key given twice at the top, a name with a NUL inside.
TEST(RequestLines, RefusedRequestsAreAnsweredUnderTheirId) {
  runtime::Runtime rt(1);
  Dispatcher d(rt, Host{});
  std::vector<std::string> ran;
  for (const char* name : {"list_groups", "create_group", "get_app_info"})
    d.add_handler(name, [&ran, name](CommandContext&) -> asio::awaitable<Result<Json>> {
      ran.emplace_back(name);
      co_return Json(nullptr);
    });
  const std::string too_long =
      fmt::format("invalid request: the line is longer than {} MiB", kMaxRequestLine >> 20);
  struct Case {
    const char* what;
    std::string line;
    bool cut;  // handed over as too long
    Json id;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"too long, id first", R"({"id":7,"cmd":"list_groups","args":{"pad":")", true, 7, too_long},
      {"too long, id cut off", R"({"cmd":"list_groups","args":{},"id":12)", true, nullptr,
       too_long},
      {"too long, id cut inside", R"({"cmd":"list_groups","args":{},"id":"ab)", true, nullptr,
       too_long},
      {"the command twice", R"({"id":1,"cmd":"list_groups","cmd":"create_group"})", false, 1,
       "invalid request: duplicate field `cmd`"},
      {"the arguments twice", R"({"id":2,"cmd":"list_groups","args":{},"args":{"a":1}})", false, 2,
       "invalid request: duplicate field `args`"},
      {"a NUL inside the name", R"({"id":3,"cmd":"get_app_info\u0000junk"})", false, 3,
       "Command get_app_info\0junk not found"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<Json, std::string>> answers;
    const LineAnswer answer = [&](const Json& id, Result<Json> r) {
      answers.emplace_back(id, r.ok() ? "ok" : r.error());
    };
    if (c.cut)
      refuse_long_line(c.line, answer);
    else
      dispatch_line(d, c.line, answer);
    d.wait_idle();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, c.id);
    EXPECT_EQ(answers[0].second, c.err);
  }
  EXPECT_TRUE(ran.empty()) << ran.front() << " ran";
}

}  // namespace
}  // namespace vellora::app
