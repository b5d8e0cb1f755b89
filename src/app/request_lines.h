#pragma once
// The driver's line protocol: one JSON request per line in,
//   {"id": N, "cmd": "name", "args": {...}},
// and out through a LineWriter one line per answer and per event:
//   {"id": N, "ok": value} or {"id": N, "err": "text"}; {"event": "name", "payload": {...}}.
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

// Hands one request line to the dispatcher; a blank line is passed over, one that is no request
// is answered with the reason (under its id when that could be read).
void dispatch_line(Dispatcher& dispatcher, std::string_view line, const LineAnswer& answer);

// Reads request lines from `fd` until its end and hands each to `on_line`, on the runtime's
// input worker: a command that needs no server answers there, without a hand-off, and of the
// sessions only the first shares that worker (see Runtime::input_executor). Returns once the input
// has ended; false at once when `fd` cannot be waited on (not a pipe or a socket) and the caller
// must read it itself. The descriptor's flags are as before afterwards.
bool read_lines_on_runtime(runtime::Runtime& rt, int fd,
                           const std::function<void(std::string_view line)>& on_line);

}  // namespace vellora::app
