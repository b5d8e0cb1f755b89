#include "app/line_writer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellora::app {

namespace {

// Events are written in pieces of about this size, whole lines each, so that an answer that
// arrives meanwhile waits for one piece at most.
constexpr std::size_t kEventPiece = 64 * 1024;

}  // namespace

LineWriter::LineWriter(int fd, std::size_t event_backlog)
    : fd_(fd), backlog_(event_backlog), thread_([this] { run(); }) {}

LineWriter::~LineWriter() { close(); }

void LineWriter::answer(std::string head, std::vector<std::uint8_t> body, std::string tail) {
  Answer a{std::move(head), std::move(body), std::move(tail)};
  std::unique_lock lk(m_);
  if (closing_) return;
  ++answers_queued_;
  if (busy_ || !answers_.empty()) {
    answers_.push_back(std::move(a));
    lk.unlock();
    work_.notify_one();
    return;
  }
  // Nobody is writing: the answering thread writes its line itself, without a hand-off.
  busy_ = true;
  lk.unlock();
  write_answer(a);
  lk.lock();
  busy_ = false;
  ++answers_written_;
  const bool more = !answers_.empty() || !events_.empty() || closing_;
  lk.unlock();
  if (more) work_.notify_one();
  space_.notify_all();
}

void LineWriter::event(std::string line) {
  bool wake;
  {
    std::lock_guard lk(m_);
    if (closing_ || dropping_events_) return;
    wake = events_.empty();
    events_ += line;
    event_bytes_queued_ += line.size();
  }
  if (wake) work_.notify_one();
}

asio::awaitable<void> LineWriter::room() {
  return room_.wait([this] {
    std::lock_guard lk(m_);
    return closing_ || dropping_events_ || events_.size() < backlog_;
  });
}

void LineWriter::wake_producers() {
  room_.locked([this] { room_.wake_all_locked(); });
}

void LineWriter::flush() {
  std::unique_lock lk(m_);
  const std::uint64_t answers = answers_queued_, event_bytes = event_bytes_queued_;
  space_.wait(lk, [&] {
    return (answers_written_ >= answers && event_bytes_written_ >= event_bytes) || stopped_;
  });
}

bool LineWriter::flush_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(m_);
  const std::uint64_t answers = answers_queued_, event_bytes = event_bytes_queued_;
  return space_.wait_until(lk, deadline, [&] {
    return (answers_written_ >= answers && event_bytes_written_ >= event_bytes) || stopped_;
  });
}

void LineWriter::drop_events() {
  {
    std::lock_guard lk(m_);
    dropping_events_ = true;
    // Counted as written, so that a flush waits for the answers only.
    event_bytes_queued_ -= events_.size();
    std::string().swap(events_);
  }
  space_.notify_all();
  wake_producers();
}

void LineWriter::close() {
  {
    std::lock_guard lk(m_);
    if (closing_ && !thread_.joinable()) return;
    closing_ = true;
  }
  work_.notify_one();
  space_.notify_all();
  wake_producers();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  space_.notify_all();
}

void LineWriter::write_all(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0 && !failed_) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void LineWriter::write_answer(Answer& a) {
  if (a.body.empty() && a.tail.empty()) {
    write_all(a.head.data(), a.head.size());
    return;
  }
  // The three pieces in one call when the descriptor takes them whole.
  iovec parts[3] = {{a.head.data(), a.head.size()},
                    {a.body.data(), a.body.size()},
                    {a.tail.data(), a.tail.size()}};
  const std::size_t total = a.head.size() + a.body.size() + a.tail.size();
  const ssize_t n = failed_ ? -1 : ::writev(fd_, parts, 3);
  if (n >= 0 && static_cast<std::size_t>(n) == total) return;
  // A short write (a pipe that is full): the rest piece by piece.
  std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (n < 0 && errno != EINTR) failed_ = true;
  for (auto& part : parts) {
    const std::size_t skip = std::min(done, part.iov_len);
    done -= skip;
    write_all(static_cast<const char*>(part.iov_base) + skip, part.iov_len - skip);
  }
}

void LineWriter::write_answers(std::unique_lock<std::mutex>& lk, std::deque<Answer>& answers) {
  answers.swap(answers_);
  const std::uint64_t n = answers.size();
  lk.unlock();
  for (auto& a : answers) write_answer(a);
  answers.clear();
  lk.lock();
  answers_written_ += n;
}

void LineWriter::run() {
  std::deque<Answer> answers;
  std::string events;
  std::unique_lock lk(m_);
  for (;;) {
    work_.wait(lk, [&] { return !busy_ && (closing_ || !answers_.empty() || !events_.empty()); });
    if (!answers_.empty()) {
      busy_ = true;
      write_answers(lk, answers);
      busy_ = false;
      space_.notify_all();
      continue;
    }
    if (!events_.empty()) {
      events.clear();
      events.swap(events_);
      busy_ = true;
      lk.unlock();
      // The backlog is empty again: producers held back go on (their lock before ours).
      if (events.size() >= backlog_) wake_producers();
      std::size_t at = 0;
      while (at < events.size()) {
        // A piece ends at a line's end; answers that came meanwhile go out between pieces.
        std::size_t end = std::min(at + kEventPiece, events.size());
        if (end < events.size()) {
          const auto nl = events.rfind('\n', end - 1);
          end = nl != std::string::npos && nl >= at ? nl + 1 : events.find('\n', end) + 1;
          if (end == 0) end = events.size();
        }
        write_all(events.data() + at, end - at);
        lk.lock();
        event_bytes_written_ += end - at;
        at = end;
        if (dropping_events_) {
          // The rest of the batch is dropped: counted as written, for `flush`.
          event_bytes_written_ += events.size() - at;
          at = events.size();
        }
        if (!answers_.empty()) write_answers(lk, answers);
        space_.notify_all();
        lk.unlock();
      }
      lk.lock();
      busy_ = false;
      continue;
    }
    if (closing_) break;
  }
  stopped_ = true;
  space_.notify_all();
}

}  // namespace vellora::app
