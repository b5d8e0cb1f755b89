#pragma once
// The driver's line protocol: one JSON request per line in,
//   {"id": N, "cmd": "name", "args": {...}},
// and out through a LineWriter one line per answer and per event:
//   {"id": N, "ok": value} or {"id": N, "err": "text"}; {"event": "name", "payload": {...}}.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "app/line_writer.h"
#include "runtime/runtime.h"

namespace vellora::app {

// Answers a request: called once per request line, from whichever thread has its result.
using LineAnswer = std::function<void(const Json& id, Result<Json> result)>;

// Writes the answer line of the request `id`; a large answer's text is written as it is.
void write_answer(LineWriter& out, const Json& id, Result<Json> result);
// The line of one event whose payload is already JSON text.
std::string event_line(const std::string& event, std::string_view payload);

// No request line is longer than this (its line end not counted); a longer one is refused.
inline constexpr std::size_t kMaxRequestLine = std::size_t{64} << 20;

// Cuts a stream of bytes into lines. A line longer than the limit is not kept: its first `limit`
// bytes go to `on_too_long` and the rest of it is passed over, so memory stays bounded by the
// limit whatever the input.
class LineSplitter {
 public:
  LineSplitter(std::size_t limit, std::function<void(std::string_view line)> on_line,
               std::function<void(std::string_view head)> on_too_long);
  void feed(std::string_view bytes);
  // The input has ended: a last line without its line end is handed over.
  void end();

 private:
  const std::size_t limit_;
  std::function<void(std::string_view)> on_line_, on_too_long_;
  std::string partial_;    // the start of a line whose end has not come yet
  bool skipping_ = false;  // passing over the rest of a line that was too long
};

// Answers the line that was too long (its first bytes in `head`): under its id when the id was
// read whole before the cut.
void refuse_long_line(std::string_view head, const LineAnswer& answer);

// Hands one request line to the dispatcher; a blank line is passed over, one that is no request
// is answered with the reason (under its id when that could be read).
void dispatch_line(Dispatcher& dispatcher, std::string_view line, const LineAnswer& answer);

// Reads request lines from `fd` until its end and hands them to `lines`, on the runtime's input
// worker: a command that needs no server answers there, without a hand-off, and of the sessions
// only the first shares that worker (see Runtime::input_executor). Returns once the input has ended
// (`lines.end()` called); false at once when `fd` cannot be waited on (not a pipe or a socket) and
// the caller must read it itself. The descriptor's flags are as before afterwards.
bool read_lines_on_runtime(runtime::Runtime& rt, int fd, LineSplitter& lines);
// The same for input that cannot be waited on (a file), on the calling thread.
void read_lines_blocking(int fd, LineSplitter& lines);

}  // namespace vellora::app
