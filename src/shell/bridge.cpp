// The page bridge: commands of the page in, their answers out, the core's events out.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "json/reader.h"
#include "json/writer.h"
#include "shell/bridge_script.h"
#include "shell/event_batch.h"
#include "shell/host.h"
#include "shell/window_commands.h"

namespace vellora::shell {

namespace {

// Events go to the page in evaluations of at most this many, and the next evaluation starts only
// once the page has run the previous one, so a backlog waits here rather than in the web view.
// Every evaluation costs the page a fixed price (the message, its arguments, the call) besides its
// values, and the page parses a run of values at once: a round of a few thousand values goes in
// one, still a short task; a burst beyond that becomes a row of them.
constexpr std::size_t kEventsPerEvaluation = 4000;
// Events go in rounds: a round delivers what waited when it began, and the next round begins no
// sooner than this after it (an event without a key at once when the round is over). The page draws
// live values ten times a second; what comes meanwhile waits, merged to the newest value per node.
constexpr guint kRoundMs = 100;
// The function that hands a batch of events to the page's listeners.
constexpr const char* kDeliverBody = "window.__VELLORA__._deliverAll(batch, payloads);";

}  // namespace

// ---- events to the page ------------------------------------------------------------------------

void detail::schedule(const std::shared_ptr<Link>& link, bool urgent) {
  using State = Link::State;
  if (link->state == State::delivering) {
    link->urgent_waiting = link->urgent_waiting || urgent;
    return;
  }
  const gint64 now = g_get_monotonic_time();
  const gint64 due = link->round_start + gint64{kRoundMs} * 1000;
  if (urgent || now >= due) {
    link->state = State::delivering;
    ++link->timer;  // a timer still armed starts nothing
    // Events that arrive together reach the page in one evaluation.
    post_main([link] {
      if (link->app) link->app->deliver_events(true);
    });
    return;
  }
  if (link->state == State::waiting) return;
  link->state = State::waiting;
  struct Armed {
    std::shared_ptr<Link> link;
    unsigned timer;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>((due - now + 999) / 1000),
      [](gpointer p) -> gboolean {
        auto* armed = static_cast<Armed*>(p);
        auto& l = armed->link;
        {
          std::lock_guard lock(l->mutex);
          if (l->state != State::waiting || l->timer != armed->timer) return G_SOURCE_REMOVE;
          l->state = State::delivering;
        }
        if (l->app) l->app->deliver_events(true);
        return G_SOURCE_REMOVE;
      },
      new Armed{link, link->timer}, [](gpointer p) { delete static_cast<Armed*>(p); });
}

void AppHandle::emit(std::string event, Json payload) const {
  std::string text = json::to_text(payload);
  std::lock_guard lock(link_->mutex);
  link_->events.push(std::move(event), std::move(text));
  detail::schedule(link_, true);
}

void AppHandle::emit_latest(std::string event, std::string key, std::string payload) const {
  std::lock_guard lock(link_->mutex);
  link_->events.push(std::move(event), std::move(payload), std::move(key));
  detail::schedule(link_, false);
}

void App::Impl::deliver_events(bool starts_round) {
  std::vector<EventQueue::Event> events;
  {
    std::lock_guard lock(link->mutex);
    if (starts_round) {
      link->round_start = g_get_monotonic_time();
      link->round_left = link->events.size();
      link->urgent_waiting = false;
    }
    events = link->events.take(std::min(kEventsPerEvaluation, link->round_left));
    link->round_left -= events.size();
  }
  for (auto& w : windows) {
    EventBatch out;
    for (const auto& [event, payload] : events) {
      auto it = w->listeners.find(event);
      if (it == w->listeners.end() || it->second.empty()) continue;
      out.add(it->second, event, payload);
    }
    if (out.empty()) continue;
    out.finish();
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "batch", g_variant_new_string(out.batch().c_str()));
    g_variant_dict_insert_value(&args, "payloads", g_variant_new_string(out.payloads().c_str()));
    GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
    ++evaluations_in_flight;
    webkit_web_view_call_async_javascript_function(
        w->view, kDeliverBody, -1, arguments, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<detail::Link>> link(
              static_cast<std::shared_ptr<detail::Link>*>(data));
          GError* error = nullptr;
          if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                  WEBKIT_WEB_VIEW(view), result, &error))
            g_object_unref(value);
          if (error) g_error_free(error);
          if ((*link)->app) (*link)->app->evaluation_done();
        },
        new std::shared_ptr<detail::Link>(link));
    g_variant_unref(arguments);
  }
  if (evaluations_in_flight == 0) evaluation_done();
}

void App::Impl::evaluation_done() {
  if (evaluations_in_flight > 0 && --evaluations_in_flight > 0) return;
  {
    std::lock_guard lock(link->mutex);
    if (link->round_left == 0 || link->events.empty()) {
      link->round_left = 0;
      link->state = detail::Link::State::idle;
      if (!link->events.empty()) detail::schedule(link, link->urgent_waiting);
      return;
    }
  }
  auto l = link;
  post_main([l] {
    if (l->app) l->app->deliver_events(false);
  });
}

// ---- commands of the page ----------------------------------------------------------------------

void App::Impl::route(WindowHost& w, const std::string& name, const std::string& args,
                      Reply reply) {
  if (!name.starts_with(kShellCommandPrefix)) {
    if (!commands || !commands(name, args, reply))
      reply(Error{fmt::format("Command {} not found", name)});
    return;
  }
  // The capability grants exactly the names of the command table: a granted name has a handler.
  const WindowCommand* command = find_window_command(name);
  if (!command || !config.capability || !config.capability->allows(w.shell.label, name)) {
    reply(Error{fmt::format("Command {} not allowed by ACL", name)});
    return;
  }
  auto read = json::parse(args);
  if (read.error || !read.value.is_object()) {
    reply(Error{fmt::format("invalid args for command {}: expected an object", name)});
    return;
  }
  reply(command->run(w, read.value));
}

namespace {

// One bridge message: {cmd, args} with args as JSON text. The answer goes back as one text: "o"
// and the answer's JSON text, or "e" and the error text.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void send_reply(PendingReply* p, const Result<Json>& result) {
  // The bytes are handed over, not copied: a large answer's text is held once on this side.
  auto* text = new std::string(result ? "o" : "e" + result.error());
  if (result) json::append_text(*text, result.value());
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  JSCValue* value = jsc_value_new_string_from_bytes(p->context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(p->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
}

// Answers come from worker threads; the main loop takes every answer queued by the time it wakes,
// so answers that are ready together cost the loop one wake-up.
struct ReadyReplies {
  std::mutex mutex;
  std::vector<std::pair<PendingReply*, Result<Json>>> replies;
  bool scheduled = false;
};

ReadyReplies& ready_replies() {
  static ReadyReplies ready;
  return ready;
}

void deliver_ready() {
  auto& ready = ready_replies();
  std::vector<std::pair<PendingReply*, Result<Json>>> batch;
  {
    std::lock_guard lock(ready.mutex);
    batch.swap(ready.replies);
    ready.scheduled = false;
  }
  for (auto& [reply, answer] : batch) send_reply(reply, answer);
}

// The message being handled on the main thread right now: an answer given while it is handled
// (a shell command, `get_app_info`) goes back at once, without a turn of the main loop.
thread_local const void* answering_inline = nullptr;

void deliver(PendingReply* p, Result<Json> result) {
  if (answering_inline == p) {
    send_reply(p, result);
    return;
  }
  auto& ready = ready_replies();
  {
    std::lock_guard lock(ready.mutex);
    ready.replies.emplace_back(p, std::move(result));
    if (ready.scheduled) return;
    ready.scheduled = true;
  }
  post_main(deliver_ready);
}

// Exactly one answer, from whichever thread; it is delivered on the main loop. A reply that was
// dropped without an answer still settles the page's promise.
struct ReplyState {
  explicit ReplyState(PendingReply* p) : pending(p) {}
  ~ReplyState() {
    if (answered) return;
    deliver(pending, Error{"the command ended without an answer"});
  }
  PendingReply* pending;
  std::atomic<bool> answered{false};
};

// The whole text, a NUL inside it included: a command name is compared whole, never up to a NUL.
std::string string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    if (GBytes* bytes = jsc_value_to_string_as_bytes(v)) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      if (data) out.assign(data, size);
      g_bytes_unref(bytes);
    }
  }
  if (v) g_object_unref(v);
  return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer p) {
  auto& w = *static_cast<WindowHost*>(p);
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  if (!w.own_page) {
    send_reply(pending, Error{"the bridge answers only the application's own page"});
    return TRUE;
  }
  if (!jsc_value_is_object(message)) {
    send_reply(pending, Error{"invalid bridge message"});
    return TRUE;
  }
  auto state = std::make_shared<ReplyState>(pending);
  Reply respond = [state](Result<Json> result) {
    if (state->answered.exchange(true)) return;
    deliver(state->pending, std::move(result));
  };
  answering_inline = pending;
  w.app->route(w, string_property(message, "cmd"), string_property(message, "args"),
               std::move(respond));
  answering_inline = nullptr;
  return TRUE;
}

}  // namespace

void connect_bridge(WebKitUserContentManager* content, WindowHost& w) {
  const std::string script(bridge_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_message), &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         nullptr);
}

}  // namespace vellora::shell
