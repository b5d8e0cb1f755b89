#pragma once
// The single entry point of the page's commands. The host (the window shell or the headless driver)
// hands every command to `dispatch` on its main thread; the dispatcher answers `get_app_info` and
// `open_in_browser` itself and starts every other command as a task on the runtime.
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/args.h"
#include "app/commands_table.h"
#include "json/writer.h"
#include "runtime/result.h"
#include "runtime/runtime.h"

namespace vellora::app {

using Json = nlohmann::ordered_json;

struct AppState;

// Delivers exactly one answer; may be called from any thread (the host marshals it to its loop).
// A large answer arrives already written as JSON text (`json::text_of` gives its bytes); the host
// writes those bytes as they are (`json::append_text` does either).
using Responder = std::function<void(Result<Json>)>;

// The answer a command wrote with `out`: its text, or the size error when it outgrew the limit.
Result<Json> text_answer(json::Writer& out);

// What the dispatcher needs from its host.
struct Host {
  // Sends an event to every listener of that name on the page; callable from any thread.
  std::function<void(const std::string& event, Json payload)> emit;
  // Sends a live value already written as JSON text to every listener of `event`; callable from
  // any thread. `key` names the value's node: a host that shows only the newest value of a node
  // may replace one of the same key still waiting.
  std::function<void(const std::string& event, std::string key, std::string payload)> emit_value;
  // Completes once the host takes more live values. Producers await it before each batch, so a
  // reader that falls behind holds them back without blocking a worker. None: the host takes them
  // all (the window keeps only the newest value of each node).
  std::function<asio::awaitable<void>()> value_room;
  // Opens an http(s) URL with the desktop's opener without blocking the host's loop; `done` is
  // called on the host's main thread once the opener has exited.
  std::function<void(const std::string& url, std::function<void(Result<void>)> done)> open_url;
  // Ends the process in an orderly way with this exit code; callable from any thread.
  std::function<void(int code)> request_exit;
};

class Dispatcher;

// The arguments of one command, already read and checked against the command table: the getters
// only convert. Each getter takes its key's value out of the arguments, so a command reads a key
// once, and what it keeps while it waits is its own copy, not the request's as well. A key that is
// not the command's, or one read twice, is an error of the caller (it throws).
class Args {
 public:
  Args(std::shared_ptr<JsonDoc> doc) : doc_(std::move(doc)) {}
  std::string text(std::string_view key);
  bool boolean(std::string_view key);
  std::uint16_t u16(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  Json take_json(std::string_view key) { return doc_->take(key); }
  // Looked at in place, for a record read with its document's duplicates.
  const Json& json(std::string_view key) const;
  const JsonDoc& doc() const { return *doc_; }

 private:
  std::shared_ptr<JsonDoc> doc_;
};

struct CommandContext {
  std::string_view name;
  std::shared_ptr<AppState> state;  // null for the commands that take no state
  Args args;
  Dispatcher& dispatcher;
};

using Handler = std::function<asio::awaitable<Result<Json>>(CommandContext&)>;

// The executor of a command that names the connection `conn_id` (its `connId` argument), or none
// to leave it on the worker that took it.
using Placement =
    std::function<std::optional<runtime::Executor>(AppState& state, const std::string& conn_id)>;

// Checks a record argument (`settings`, `entries`): answers the reader's text or nothing.
using RecordReader = std::function<std::optional<std::string>(
    const JsonDoc& doc, const std::string& pointer, const Json& value)>;

class Dispatcher {
 public:
  Dispatcher(runtime::Runtime& rt, Host host);
  ~Dispatcher();

  // Registers the managed state; commands that need it fail until it is set.
  void set_state(std::shared_ptr<AppState> state);

  // `args_json` is the JSON text of the arguments object as the page sent it. Returns false,
  // without calling `respond`, when the name has no handler: the host then answers "Command {} not
  // found".
  bool dispatch(std::string_view name, std::string_view args_json, Responder respond);
  // The same for arguments that are already parsed.
  bool dispatch(std::string_view name, JsonDoc args, Responder respond);

  // Waits until every command task in flight has answered (used by the driver at end of input).
  void wait_idle();

  // Wiring, before the first dispatch: handlers by command name and the readers of record
  // arguments.
  void add_handler(std::string_view name, Handler handler);
  void add_record_reader(ArgType type, RecordReader reader);
  void set_placement(Placement placement);

  runtime::Runtime& runtime();
  const Host& host() const;

 private:
  void answer_on_main(const CommandSpec& command, JsonDoc args, const Responder& respond);

  struct Impl;
  // Shared with the command tasks, which may end after the dispatcher is gone.
  std::shared_ptr<Impl> impl_;
};

// The fixed identity answered by `get_app_info`.
Json app_info();

}  // namespace vellora::app
