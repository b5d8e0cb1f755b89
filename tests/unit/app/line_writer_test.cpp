#include "app/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vellora::app {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

// An answer queued behind a backlog of events that the reader has not taken yet goes out before
// the rest of that backlog; every line arrives whole and the events keep their order.
TEST(LineWriter, AnswersOvertakeQueuedEventsAndLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kEvents = 20'000;  // about 2 MB: far more than the pipe holds
  {
    LineWriter out(fds[1], std::size_t{64} << 20);
    for (int i = 0; i < kEvents; ++i)
      out.event("{\"event\":" + std::to_string(i) + ",\"pad\":\"" + std::string(90, 'x') + "\"}\n");
    // The answers come from a thread of their own, as from a worker: when the writer is idle the
    // answering thread writes its line itself and may block until the reader below takes it.
    std::thread answerer([&] {
      std::vector<std::uint8_t> body(300'000, 'a');
      body.front() = body.back() = '"';
      out.answer("{\"id\":1,\"ok\":", std::move(body), "}\n");
      out.answer("{\"id\":2,\"ok\":null}\n");
    });
    std::string text;
    std::thread reader([&] { text = read_all(fds[0]); });
    answerer.join();
    out.flush();
    out.close();
    ::close(fds[1]);
    reader.join();

    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kEvents + 2));
    int next_event = 0;
    std::size_t first_answer = 0, second_answer = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with("{\"id\":1,")) {
        first_answer = i;
        EXPECT_EQ(lines[i].size(), 300'000u + 14);
      } else if (lines[i].starts_with("{\"id\":2,")) {
        second_answer = i;
      } else {
        ASSERT_EQ(lines[i], "{\"event\":" + std::to_string(next_event) + ",\"pad\":\"" +
                                std::string(90, 'x') + "\"}");
        ++next_event;
      }
    }
    EXPECT_EQ(next_event, kEvents);
    EXPECT_LT(first_answer, second_answer);
    EXPECT_LT(second_answer, lines.size() - 1000) << "the answers waited for the whole backlog";
  }
  ::close(fds[0]);
}

// With a backlog smaller than a few lines, producers take turns with the writer: nothing is lost
// and nobody waits forever.
TEST(LineWriter, ASmallBacklogLosesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text;
  std::thread reader;
  {
    LineWriter out(fds[1], 1024);
    std::thread producer([&] {
      for (int i = 0; i < 5000; ++i) out.event(std::string(99, 'e') + "\n");
    });
    reader = std::thread([&] { text = read_all(fds[0]); });
    producer.join();
    out.flush();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(text.size(), 5000u * 100);
}

// Waits (bounded) until the pipe of `read_end` is full: the writer sits in its write.
bool pipe_full(int read_end) {
  const int size = ::fcntl(read_end, F_GETPIPE_SZ);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int queued = 0; std::chrono::steady_clock::now() < until; std::this_thread::yield())
    if (::ioctl(read_end, FIONREAD, &queued) == 0 && queued >= size) return true;
  return false;
}

// With the reader stalled: a producer that asks for room while the backlog is full waits until the
// reader takes the output again, and an answer given meanwhile goes out at the end of the piece
// being written, ahead of the rest of that batch and of every event queued after it.
TEST(LineWriter, ProducersWaitForRoomAndAnswersGoAheadOfQueuedEvents) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  constexpr int kBatchLines = 200;  // about 200 KB in one batch: a few pieces
  std::string text;
  std::thread reader;
  bool roomed = false;
  {
    LineWriter out(fds[1], 4096);
    std::string batch;
    for (int i = 0; i < kBatchLines; ++i)
      batch += "batch " + std::to_string(i) + " " + std::string(990, 'b') + "\n";
    out.event(batch);
    ASSERT_TRUE(pipe_full(fds[0]));
    // The writer is held in its write: these stay queued, past the backlog.
    out.event("queued " + std::string(5000, 'q') + "\n");

    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await out.room();
          roomed = true;
          work.reset();
        },
        asio::detached);
    ctx.poll();
    EXPECT_FALSE(roomed) << "the producer went on with the backlog full";

    out.answer("{\"id\":1,\"ok\":null}\n");
    out.event("after\n");
    reader = std::thread([&] { text = read_all(fds[0]); });
    ctx.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(roomed) << "the producer was not let go once the output was read";
    out.flush();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kBatchLines + 3));
  const auto answer =
      std::find(lines.begin(), lines.end(), "{\"id\":1,\"ok\":null}") - lines.begin();
  // One piece of the batch (64 KiB, about 65 lines) was under way when the answer came.
  EXPECT_LT(answer, kBatchLines / 2) << "the answer waited for the rest of the batch";
  EXPECT_TRUE(lines[kBatchLines + 1].starts_with("queued ")) << lines[kBatchLines + 1];
  EXPECT_EQ(lines[kBatchLines + 2], "after");
}

}  // namespace
}  // namespace vellora::app
