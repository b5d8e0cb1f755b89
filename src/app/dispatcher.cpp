/*
 * Routes the page's named commands. A command marked to run on main is answered on the caller's
 * thread: app info, or opening a web address. Every other command has its arguments trimmed to the
 * keys it declares and runs as a coroutine on an executor chosen by the placement hook. `Impl`
 * holds the wiring (state, handlers, record readers, placement) and the in-flight count under one
 * mutex, and is shared by the dispatcher and every task. A task counts itself in through `begin`
 * and out through `end`, which wakes `wait_idle` when the count falls to zero.
 */
#include "app/dispatcher.h"

#include "vellora/commit.h"
#include "vellora/identity.h"
#include "runtime/task.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vellora::app {

namespace {

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

// The member of the arguments object under which a duplicate was found: the duplicate's own key
// at the top, else the first step of its object's JSON pointer.
std::string argument_of(const std::string& pointer, const std::string& key) {
  // An empty pointer means the duplicate sits in the arguments object itself.
  if (pointer.empty()) return key;
  std::string step;
  // This takes the first pointer step, up to the next '/' or to the end when `find` gives npos.
  // For example, "/a~1b/c" gives "a~1b", which the loop unescapes to "a/b".
  const std::string_view first = std::string_view(pointer).substr(1, pointer.find('/', 1) - 1);
  for (std::size_t i = 0; i < first.size(); ++i) {
    // "~1" becomes '/', and '~' followed by any other character becomes '~'. A lone trailing '~'
    // is kept as it is.
    if (first[i] == '~' && i + 1 < first.size()) {
      step += first[++i] == '1' ? '/' : '~';
      continue;
    }
    step += first[i];
  }
  return step;
}

bool is_web_url(std::string_view url) {
  auto lower_starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return (lower_starts("http://") && url.size() > 7) || (lower_starts("https://") && url.size() > 8);
}

}  // namespace

Json app_info() {
  Json j = Json::object();
  j["name"] = kAppName;
  j["version"] = kAppVersion;
  j["identifier"] = kAppIdentifier;
  j["commit"] = kAppCommit;
  return j;
}

Result<Json> text_answer(json::Writer& out) {
  // The size limit is checked before the bytes are taken, so an oversized text is never wrapped.
  if (out.too_large()) return Error{json::too_large_text()};
  return json::text_value(out.take());
}

// ---- Args ------------------------------------------------------------------------------------

const Json& Args::json(std::string_view key) const {
  return doc_->root().at(std::string(key));
}
std::string Args::text(std::string_view key) {
  Json v = doc_->take(key);
  // Moves the string out of the taken value instead of copying it. `get_ref` throws when the value
  // is not a string.
  return std::move(v.get_ref<std::string&>());
}
bool Args::boolean(std::string_view key) { return doc_->take(key).get<bool>(); }
std::uint16_t Args::u16(std::string_view key) {
  // Narrows without a check. It relies on `check_args` having run `read_u16` on this key before
  // any handler gets the arguments.
  return static_cast<std::uint16_t>(doc_->take(key).get<std::uint64_t>());
}
std::vector<std::string> Args::texts(std::string_view key) {
  return doc_->take(key).get<std::vector<std::string>>();
}

// ---- Dispatcher ------------------------------------------------------------------------------

struct Dispatcher::Impl {
  Impl(runtime::Runtime& r, Host h) : rt(r), host(std::move(h)) {}
  runtime::Runtime& rt;
  Host host;
  std::mutex m;
  std::condition_variable idle;
  // Counts commands from `begin` until their task's guard calls `end`.
  std::size_t in_flight = 0;
  std::shared_ptr<AppState> state;
  std::unordered_map<std::string, Handler> handlers;
  // Only `Settings` and `Entries` arguments are looked up here.
  std::unordered_map<ArgType, RecordReader> readers;
  Placement placement;

  // Reads every key of the command in table order; answers the shell's argument error for the first key
  // that is missing or cannot be read.
  std::optional<std::string> check_args(const CommandSpec& command, const JsonDoc& doc) {
    // A key given twice, at any depth, would leave it to the parser which of the two runs.
    if (const auto dup = doc.first_duplicate()) {
      // Duplicates are reported before any missing or unreadable key.
      const std::string& key = dup->duplicate->key;
      return invalid_args(argument_of(*dup->pointer, key), command.name,
                          reader_text::duplicate_field(key));
    }
    for (const auto& a : command.args) {
      const Json& root = doc.root();
      auto it = root.is_object() ? root.find(std::string(a.key)) : root.end();
      // A root that is not an object reports the command's first key as missing.
      if (!root.is_object() || it == root.end()) {
        return invalid_args(a.key, command.name,
                            fmt::format("command {} missing required key {}", command.name, a.key));
      }
      const Json& v = *it;
      std::optional<std::string> reason;
      auto take = [&](auto r) {
        if (auto* e = std::get_if<ReadError>(&r)) reason = e->text;
      };
      switch (a.type) {
        case ArgType::Text: take(read_text(v)); break;
        case ArgType::Bool: take(read_bool(v)); break;
        case ArgType::Port: take(read_u16(v)); break;
        case ArgType::Texts: take(read_texts(v)); break;
        case ArgType::Settings:
        case ArgType::Entries: {
          // The lock is held while the reader runs. Because the mutex is not recursive, a reader
          // must not call any locking member of the dispatcher.
          std::lock_guard lk(m);
          auto r = readers.find(a.type);
          // With no reader registered for the type, `reason` stays empty and the value is
          // accepted.
          if (r != readers.end()) reason = r->second(doc, fmt::format("/{}", a.key), v);
          break;
        }
      }
      if (reason) return invalid_args(a.key, command.name, *reason);
    }
    return std::nullopt;
  }

  // Counts the command in and answers where it runs: beside the session of the connection it
  // names, where its service calls go out and come back without a hand-off between threads;
  // otherwise on the worker that took it, where one that needs no server answers at once.
  runtime::Executor begin(const JsonDoc& doc) {
    std::shared_ptr<AppState> s;
    Placement place;
    {
      std::lock_guard lk(m);
      // The count is raised before the task is spawned, so `wait_idle` cannot return between the
      // dispatch and the task's start.
      ++in_flight;
      s = state;
      place = placement;
    }
    const Json& root = doc.root();
    // Placement is tried only when both state and placement are set and `connId` is a string. A
    // hook answering nullopt falls back to the local executor.
    if (s && place && root.is_object()) {
      auto conn = root.find("connId");
      if (conn != root.end() && conn->is_string())
        if (auto ex = place(*s, conn->get_ref<const std::string&>())) return *ex;
    }
    return rt.local_executor();
  }
  void end() {
    std::lock_guard lk(m);
    if (--in_flight == 0) idle.notify_all();
  }
};

Dispatcher::Dispatcher(runtime::Runtime& rt, Host host)
    : impl_(std::make_shared<Impl>(rt, std::move(host))) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::set_state(std::shared_ptr<AppState> state) {
  std::lock_guard lk(impl_->m);
  impl_->state = std::move(state);
}

void Dispatcher::add_handler(std::string_view name, Handler handler) {
  std::lock_guard lk(impl_->m);
  impl_->handlers[std::string(name)] = std::move(handler);
}

void Dispatcher::add_record_reader(ArgType type, RecordReader reader) {
  std::lock_guard lk(impl_->m);
  impl_->readers[type] = std::move(reader);
}

void Dispatcher::set_placement(Placement placement) {
  std::lock_guard lk(impl_->m);
  impl_->placement = std::move(placement);
}

runtime::Runtime& Dispatcher::runtime() { return impl_->rt; }
const Host& Dispatcher::host() const { return impl_->host; }

void Dispatcher::wait_idle() {
  std::unique_lock lk(impl_->m);
  impl_->idle.wait(lk, [&] { return impl_->in_flight == 0; });
}

bool Dispatcher::dispatch(std::string_view name, std::string_view args_json, Responder respond) {
  // Unknown names return false before any parsing happens.
  if (!find_command(name)) return false;
  return dispatch(name, JsonDoc::parse(args_json), std::move(respond));
}

// The commands the table marks as answered on the caller's thread: no task, no state.
void Dispatcher::answer_on_main(const CommandSpec& command, JsonDoc args,
                                const Responder& respond) {
  // Answered before the validity check, so even malformed arguments still get the app info.
  if (command.name == "get_app_info") {
    respond(app_info());
    return;
  }
  if (!args.valid()) {
    respond(
        Error{fmt::format("invalid args for command {}: {}", command.name, args.parse_error())});
    return;
  }
  if (auto err = impl_->check_args(command, args)) {
    respond(Error{*err});
    return;
  }
  if (command.name == "open_in_browser") {
    // `check_args` has already confirmed that `url` is present and reads as text.
    std::string url = args.root().at("url").get<std::string>();
    if (!is_web_url(url)) {
      respond(Error{fmt::format("failed to open {}: {}", url,
                                "only http and https addresses are opened")});
      return;
    }
    if (!impl_->host.open_url) {
      respond(Error{fmt::format("failed to open {}: {}", url, "no opener available")});
      return;
    }
    // `url` and `respond` are captured by value because `done` runs later, on the host's main
    // thread.
    impl_->host.open_url(url, [url, respond](Result<void> r) {
      if (r.ok())
        respond(Json(nullptr));
      else
        respond(Error{fmt::format("failed to open {}: {}", url, r.error())});
    });
    return;
  }
  // Any other main-thread command has no answer here.
  respond(Error{not_found(command.name)});
}

bool Dispatcher::dispatch(std::string_view name, JsonDoc args, Responder respond) {
  const CommandSpec* command = find_command(name);
  if (!command) return false;

  if (command->runs == RunsOn::Main) {
    answer_on_main(*command, std::move(args), respond);
    return true;
  }
  if (!args.valid()) {
    respond(
        Error{fmt::format("invalid args for command {}: {}", command->name, args.parse_error())});
    return true;
  }
  // What the command does not read goes at once: a command waiting for its turn holds its own
  // arguments only, not whatever else the request carried.
  std::vector<std::string_view> keys;
  for (const auto& a : command->args) keys.push_back(a.key);
  args.keep_members(keys);
  auto doc = std::make_shared<JsonDoc>(std::move(args));

  // Counts the command in; the task's guard counts it out.
  const runtime::Executor executor = impl_->begin(*doc);
  // `keep` holds `Impl` alive even if the dispatcher is destroyed while the task waits. `self` is
  // only handed on to the handler's context.
  auto task = [](Dispatcher* self, std::shared_ptr<Impl> keep, const CommandSpec* command,
                 std::shared_ptr<JsonDoc> doc,
                 Responder respond) -> asio::awaitable<void> {
    Impl& d = *keep;
    // The destructor calls `end` on every exit from the coroutine: each `co_return`, a normal
    // finish, or an escaping exception.
    struct Done {
      Impl& d;
      ~Done() { d.end(); }
    } done{d};
    std::shared_ptr<AppState> state;
    Handler handler;
    {
      std::lock_guard lk(d.m);
      state = d.state;
      auto h = d.handlers.find(std::string(command->name));
      if (h != d.handlers.end()) handler = h->second;
    }
    // The checks run in a fixed order: state, then arguments, then handler. A command without
    // state therefore reports that before any argument error.
    if (command->needs_state && !state) {
      respond(Error{fmt::format(
          "state not managed for field `state` on command `{}`. You must register the state "
          "before using this command",
          command->name)});
      co_return;
    }
    // Argument checking runs on the chosen executor, not on the host's thread.
    if (auto err = d.check_args(*command, *doc)) {
      respond(Error{*err});
      co_return;
    }
    if (!handler) {
      respond(Error{not_found(command->name)});
      co_return;
    }
    CommandContext ctx{command->name, state, Args(doc), *self};
    try {
      respond(co_await handler(ctx));
    } catch (const std::exception& e) {
      // A handler that fails abnormally still answers, so the page never waits forever.
      respond(Error{fmt::format("command {} failed: {}", command->name, e.what())});
    }
  };
  // Ownership of the document and the responder passes to the coroutine.
  runtime::spawn(executor, task(this, impl_, command, std::move(doc), std::move(respond)));
  return true;
}

}  // namespace vellora::app
