#include "app/request_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/use_future.hpp>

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
  std::string cmd = req["cmd"].get<std::string>();
  bool taken = dispatcher.dispatch(cmd, std::move(doc).member("args"),
                                   [id, answer](Result<Json> r) { answer(id, std::move(r)); });
  if (!taken) answer(id, Error{"Command " + cmd + " not found"});
}

namespace {

asio::awaitable<void> read_lines(asio::posix::stream_descriptor& in,
                                 const std::function<void(std::string_view)>& on_line) {
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(
        in, asio::dynamic_buffer(buffer), '\n', asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    on_line(std::string_view(buffer).substr(0, n - 1));
    buffer.erase(0, n);
  }
  if (!buffer.empty()) on_line(buffer);  // a last line without its line end
}

}  // namespace

bool read_lines_on_runtime(runtime::Runtime& rt, int fd,
                           const std::function<void(std::string_view line)>& on_line) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  const auto reader = rt.input_executor();
  asio::posix::stream_descriptor in(reader);
  std::error_code ec;
  in.assign(::dup(fd), ec);
  if (ec) return false;
  asio::co_spawn(reader, read_lines(in, on_line), asio::use_future).get();
  in.close();
  // The descriptor was made non-blocking for the wait; whoever else reads the same pipe gets it
  // back as it was.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags);
  return true;
}

}  // namespace vellora::app
