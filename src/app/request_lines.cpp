/*
 * Carries request lines from a descriptor to the dispatcher and writes the answer lines back.
 * read_lines_on_runtime (pipes and sockets, on the runtime's input worker) or read_lines_blocking
 * (anything else) reads the bytes, and a LineSplitter cuts them into lines. Each line then goes to
 * dispatch_line, or to refuse_long_line when it passed the limit. write_answer and event_line
 * build the outgoing lines.
 */
#include "app/request_lines.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <vector>

#include "json/writer.h"

namespace vellora::app {

void write_answer(LineWriter& out, const Json& id, Result<Json> r) {
  std::string head = "{\"id\":";
  json::append_text(head, id);
  if (!r.ok()) {
    head += ",\"err\":";
    json::append_text(head, Json(r.error()));
    head += "}\n";
    out.answer(std::move(head));
  } else if (auto* text = json::text_of(r.value())) {
    head += ",\"ok\":";
    out.answer(std::move(head), std::move(*text), "}\n");
  } else {
    head += ",\"ok\":";
    json::append_text(head, r.value());
    head += "}\n";
    out.answer(std::move(head));
  }
}

std::string event_line(const std::string& event, std::string_view payload) {
  std::string line = "{\"event\":";
  json::append_text(line, Json(event));
  line += ",\"payload\":";
  line += payload;
  line += "}\n";
  return line;
}

void dispatch_line(Dispatcher& dispatcher, std::string_view line, const LineAnswer& answer) {
  // A line of only spaces, tabs or carriage returns gets no answer at all, not even an error.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto doc = JsonDoc::parse(line);
  const Json& req = doc.root();
  // A line that fails after its id was read is still answered under that id.
  const Json* read_id = doc.member_read("id");
  Json id = read_id ? *read_id : Json(nullptr);
  if (!doc.valid() || !req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
    answer(id, Error{doc.valid() ? "invalid request: expected {\"id\", \"cmd\", \"args\"}"
                                 : "invalid request: " + doc.parse_error()});
    return;
  }
  // A key given twice would leave it to the parser which of the two runs. Inside the arguments
  // the dispatcher refuses it, naming the argument.
  if (const auto* dup = doc.duplicate_at("")) {
    answer(id, Error{"invalid request: " + reader_text::duplicate_field(dup->key)});
    return;
  }
  std::string cmd = req["cmd"].get<std::string>();
  // dispatch returns false when no handler takes cmd. The callback holds copies of id and answer
  // because it may run later, on another thread.
  bool taken = dispatcher.dispatch(cmd, std::move(doc).member("args"),
                                   [id, answer](Result<Json> r) { answer(id, std::move(r)); });
  if (!taken) answer(id, Error{"Command " + cmd + " not found"});
}

LineSplitter::LineSplitter(std::size_t limit, std::function<void(std::string_view)> on_line,
                           std::function<void(std::string_view)> on_too_long)
    : limit_(limit), on_line_(std::move(on_line)), on_too_long_(std::move(on_too_long)) {}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view piece = nl == std::string_view::npos ? bytes : bytes.substr(0, nl);
    const std::size_t rest = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (skipping_) {
      if (nl != std::string_view::npos) skipping_ = false;
    } else if (partial_.size() + piece.size() > limit_) {
      partial_.append(piece.substr(0, limit_ - partial_.size()));
      on_too_long_(partial_);
      // Swapping with an empty string frees the buffer's capacity, which clear() would keep at up
      // to limit bytes.
      std::string().swap(partial_);
      skipping_ = nl == std::string_view::npos;
    } else if (nl == std::string_view::npos) {
      partial_.append(piece);
    } else if (partial_.empty()) {
      on_line_(piece);  // the whole line in this piece of input: no copy
    } else {
      partial_.append(piece);
      on_line_(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(rest);
  }
}

void LineSplitter::end() {
  if (!partial_.empty()) on_line_(partial_);  // a last line without its line end
  std::string().swap(partial_);
  skipping_ = false;
}

void refuse_long_line(std::string_view head, const LineAnswer& answer) {
  // A number at the cut may have lost digits: it is left out, so a cut id is never taken whole.
  const auto kept = head.find_last_not_of("0123456789.eE+-");
  if (kept != std::string_view::npos) head = head.substr(0, kept + 1);
  const auto doc = JsonDoc::parse(head);
  const Json* read_id = doc.member_read("id");
  answer(
      read_id ? *read_id : Json(nullptr),
      Error{fmt::format("invalid request: the line is longer than {} MiB", kMaxRequestLine >> 20)});
}

namespace {

constexpr std::size_t kReadPiece = 64 * 1024;

asio::awaitable<void> read_lines(asio::posix::stream_descriptor& in, LineSplitter& lines) {
  std::vector<char> buffer(kReadPiece);
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buffer),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    // Bytes are fed before the error is checked, so data that came with the last completion is not
    // lost.
    if (n > 0) lines.feed(std::string_view(buffer.data(), n));
    if (ec) break;
  }
  lines.end();
}

}  // namespace

void read_lines_blocking(int fd, LineSplitter& lines) {
  std::vector<char> buffer(kReadPiece);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried; end of file (0) or any other error ends the
    // input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  lines.end();
}

bool read_lines_on_runtime(runtime::Runtime& rt, int fd, LineSplitter& lines) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  const auto reader = rt.input_executor();
  asio::posix::stream_descriptor in(reader);
  std::error_code ec;
  // A duplicate is assigned so that closing the stream descriptor leaves the caller's fd open.
  in.assign(::dup(fd), ec);
  if (ec) return false;
  // get() blocks the calling thread until the coroutine on the input executor has finished,
  // lines.end() included.
  asio::co_spawn(reader, read_lines(in, lines), asio::use_future).get();
  in.close();
  // The descriptor was made non-blocking for the wait; whoever else reads the same pipe gets it
  // back as it was.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags);
  return true;
}

}  // namespace vellora::app
