#pragma once
// The driver's output: lines written to a file descriptor by a thread of its own. Answers go out
// ahead of events that are still queued, so a command is answered promptly during a flood of
// values; events go out in batches (one write for many lines). A producer of events awaits room()
// before each batch: while the backlog is full it is suspended, its worker free to read and run
// commands, and the backlog grows no further than one batch per producer past its limit. An
// answer that finds nobody writing is written by the thread that has it, without a hand-off.
#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/wait_list.h"

namespace vellora::app {

class LineWriter {
 public:
  // Events waiting beyond this many bytes hold their producers back.
  static constexpr std::size_t kDefaultEventBacklog = std::size_t{1} << 20;

  explicit LineWriter(int fd, std::size_t event_backlog = kDefaultEventBacklog);
  // Writes what is queued, then ends the thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // One answer line made of `head`, `body` and `tail` (written as they are, without joining them:
  // the body may be a large answer's text).
  void answer(std::string head, std::vector<std::uint8_t> body = {}, std::string tail = {});
  // One event line (with its newline), queued without waiting.
  void event(std::string line);
  // Completes once the event backlog is below its limit (at once when it is, or once closing).
  asio::awaitable<void> room();
  // Returns once everything queued before the call is written (or could not be).
  void flush();
  // As flush, but gives up at `deadline` (a reader that stopped reading holds the writer in its
  // write for good); true when everything was written.
  bool flush_until(std::chrono::steady_clock::time_point deadline);
  // Forgets the events not written yet and drops every later one; a batch being written stops at
  // its next piece. Answers still go out. For the way out, where values are no use to anyone.
  void drop_events();
  // Writes what is queued and ends the thread; later lines are dropped.
  void close();

 private:
  struct Answer {
    std::string head;
    std::vector<std::uint8_t> body;
    std::string tail;
  };
  void run();
  // Takes the queued answers (the lock held) and writes them (the lock released meanwhile).
  void write_answers(std::unique_lock<std::mutex>& lk, std::deque<Answer>& answers);
  void write_answer(Answer& a);
  void write_all(const void* data, std::size_t size);
  // Resumes the producers awaiting room (called without m_ held).
  void wake_producers();

  const int fd_;
  const std::size_t backlog_;
  std::mutex m_;
  std::condition_variable work_;    // the thread: something to write, or closing
  std::condition_variable space_;   // flush: written
  runtime::detail::WaitList room_;  // producers awaiting room (its lock is taken before m_)
  std::deque<Answer> answers_;
  std::string events_;
  // Counts since the start, so that `flush` knows when what it saw queued is out.
  std::uint64_t answers_queued_ = 0, answers_written_ = 0;
  std::uint64_t event_bytes_queued_ = 0, event_bytes_written_ = 0;
  bool closing_ = false;
  bool dropping_events_ = false;
  // Someone writes to the descriptor: the thread, or an answering thread that found it idle.
  bool busy_ = false;
  bool stopped_ = false;  // the thread has ended
  bool failed_ = false;   // the descriptor refused a write: the rest is dropped
  std::thread thread_;
};

}  // namespace vellora::app
