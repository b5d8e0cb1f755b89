#include "commands/connection/connections.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "app/live_lookup.h"
#include "app/statements.h"
#include "app/trim.h"
#include "app/uuid.h"
#include "commands/connection/client.h"
#include "commands/connection/endpoint_choice.h"
#include "commands/connection/session_ops.h"
#include "commands/monitor/entry_points.h"
#include "opcua/session.h"
#include "runtime/task.h"

namespace vellora::commands {

using app::connection_not_found;
using app::ConnectionEntry;
using app::Json;

namespace {

Json info_json(const app::ConnectionRecord& row, const std::string& status, bool connected) {
  return app::to_json(app::ConnectionInfo::of(row, status, connected));
}

// Opens the entry with a new session and keeps the mode of its endpoint.
void mark_open(ConnectionEntry& e, OpenedSession opened) {
  e.live->open(std::move(opened.session), std::move(opened.subscriptions),
               std::move(opened.event_loop_task));
  e.stored.security_mode = std::move(opened.security_mode);
}

// Closes a session that no entry holds (any more).
asio::awaitable<void> discard(OpenedSession opened) {
  co_await close_on_server(std::move(opened.session));
}

runtime::Executor runtime_executor(app::Dispatcher& d) { return d.runtime().executor(); }

// Where a new session lives: beside the command that opens it (whose successors then reach its
// socket on the same thread) unless that worker already holds more sessions than another.
runtime::Executor session_executor(const app::AppState& state, app::Dispatcher& d) {
  auto residents = state.connections.collect(
      [](const std::string&, const ConnectionEntry& e) -> std::optional<runtime::Executor> {
        auto session = e.live->session();
        if (!session) return std::nullopt;
        return session->executor();
      });
  return d.runtime().resident_executor(residents);
}

}  // namespace

// What a lost connection reads as: why its transport went down, then whether its session still
// tries to get the server back (which attempt of how many) or why it stopped.
std::string lost_status(const opcua::Session& session) {
  auto outage = session.outage_error();
  auto lost = outage ? fmt::format("error: connection lost: {}", outage->text())
                     : std::string("error: connection lost");
  if (session.state() != opcua::SessionState::NotConnected)
    return fmt::format("{}; reconnecting (attempt {} of {})", lost,
                       std::max<std::uint32_t>(1, session.reconnect_attempt()),
                       session.reconnect_attempts());
  auto last = session.last_error();
  if (!last) return lost;
  if (session.gave_up()) {
    const auto attempts = session.reconnect_attempts();
    return fmt::format("{}; gave up after {} attempt{}: {}", lost, attempts, attempts == 1 ? "" : "s",
                       last->text());
  }
  // A refusal that no other attempt can change (the identity, the policy, the certificate, or a
  // check of the server's answers) ends the session at once.
  if (session.refused_by_checks() || opcua::refusal_of(*last) != opcua::Refusal::None)
    return fmt::format("{}; gave up: {}", lost, last->text());
  return lost;  // stopped by a command, which says what happens next
}

namespace {

// With the connection's command lock held: closes the entry as disconnect does if it still holds
// `session`, with the reason it was lost as its status. A session still trying to get its server
// back is stopped without CloseSession, which could not reach the server. An entry that a command
// has meanwhile closed, opened anew or removed holds another session (or none) and is left alone.
asio::awaitable<void> close_lost_session(std::shared_ptr<app::AppState> state,
                                         const std::string& conn_id,
                                         std::shared_ptr<opcua::Session> session) {
  auto live = app::live_connection(*state, conn_id);
  if (!live || live->session() != session) co_return;
  co_await stop_poll_task(state, conn_id);
  if (session->state() != opcua::SessionState::NotConnected) {
    session->abort();
    co_await session->wait_ended();
  }
  // The reason is the failure that took the server away, then why the session stopped trying.
  live->close_if_holds(session, lost_status(*session));
}

// Follows the session for as long as its loop runs. The moment its transport goes down the entry
// reads as lost (not connected, with the reason), while the session tries to get its server back
// within its retries; once it has, the entry reads as open again and its monitoring is brought in
// line with the mode in force then (a mode switch passes over a connection that is away). When the
// loop ends (a close by the connection commands, or a server that stayed away longer than the
// retries) the entry is closed if it still holds the session. Every change is made under the
// connection's command lock and only to an entry that still holds the session.
asio::awaitable<void> follow_session(std::shared_ptr<app::AppState> state,
                                     app::Dispatcher& dispatcher, std::string conn_id,
                                     std::shared_ptr<opcua::Session> session) {
  bool shown_up = true;
  std::uint32_t shown_attempt = 0;
  while (co_await session->wait_change(shown_up, shown_attempt)) {
    auto serial = co_await hold_commands(*state, conn_id);
    if (session->state() == opcua::SessionState::NotConnected) break;
    const bool up = session->is_transport_up();
    const std::uint32_t attempt = up ? 0 : session->reconnect_attempt();
    if (up == shown_up && attempt == shown_attempt) continue;  // as it was before the lock was had
    auto live = app::live_connection(*state, conn_id);
    if (!live || !live->show_transport(session, up, up ? "connected" : lost_status(*session)))
      co_return;
    const bool back = up && !shown_up;
    shown_up = up;
    shown_attempt = attempt;
    // Items asked for while the server was away are made now; a running subscription or poll
    // task has carried on by itself, and one of a mode changed meanwhile is taken away.
    if (back) co_await restore_monitoring(state, dispatcher, conn_id);
  }
  co_await session->wait_ended();
  auto serial = co_await hold_commands(*state, conn_id);
  co_await close_lost_session(state, conn_id, std::move(session));
}

void watch_session(const std::shared_ptr<app::AppState>& state, app::Dispatcher& dispatcher,
                   const std::string& conn_id, std::shared_ptr<opcua::Session> session) {
  (void)runtime::spawn(runtime_executor(dispatcher),
                       follow_session(state, dispatcher, conn_id, std::move(session)));
}

// With the command lock held: an entry that has lost its server, whether its session still tries
// to get it back or has ended without the follower having come yet, is closed now, so the command
// sees it as lost rather than open and no session is left running beside a new one. When it
// stopped a session that was still trying, answers the status it closed the entry with, which
// says why the server went away but not yet why the trying stopped: the command's to say.
asio::awaitable<std::optional<std::string>> close_if_lost(std::shared_ptr<app::AppState> state,
                                                          const std::string& conn_id) {
  auto live = app::live_connection(*state, conn_id);
  auto [connected, session] =
      live ? live->connected_session() : std::pair<bool, std::shared_ptr<opcua::Session>>{};
  if (!session || (connected && session->state() != opcua::SessionState::NotConnected))
    co_return std::nullopt;
  const bool trying = session->state() != opcua::SessionState::NotConnected;
  co_await close_lost_session(state, conn_id, session);
  if (!trying) co_return std::nullopt;
  co_return lost_status(*session);
}

}  // namespace

Result<void> save_connection(app::AppState& state, const app::ConnectionRecord& row) {
  static const std::string kKeptInKeyring;
  const bool in_keyring = state.passwords.store(row.id, row.name, row.password);
  auto guard = VL_TRY(state.db.lock());
  return guard->execute(app::sql::kSaveConnection, row.id, row.name, row.group, row.url,
                        row.endpoint_url, row.security_policy, row.security_mode, row.username,
                        in_keyring ? kKeptInKeyring : row.password, row.pinned);
}

asio::awaitable<Result<void>> close_session(std::shared_ptr<app::AppState> state,
                                            std::string conn_id) {
  co_await stop_poll_task(state, conn_id);
  auto live = app::live_connection(*state, conn_id);
  if (!live) co_return connection_not_found(conn_id);
  auto closing = live->to_close();
  if (closing.session) {
    if (closing.subscription.id)
      co_await delete_subscription_on_server(std::move(closing.subscription.subscriptions),
                                             *closing.subscription.id, std::move(closing.items));
    co_await close_on_server(std::move(closing.session));
  }
  live->close("disconnected");
  co_return Result<void>{};
}

asio::awaitable<Result<Json>> connect(std::shared_ptr<app::AppState> state,
                                      app::Dispatcher& dispatcher, app::ConnectionRecord args) {
  if (auto refused = app::refused_name("connection", args.name)) co_return Error{*refused};
  // A new connection asks for no mode: the endpoint choice takes the strongest.
  app::ConnectionRecord row = std::move(args);
  row.id = app::new_uuid_v4();
  row.group.clear();
  row.security_mode.clear();
  row.pinned = false;
  auto opened = co_await connect_session(*state, session_executor(*state, dispatcher), row);
  if (!opened) co_return std::move(opened).take_error();
  row.security_mode = opened->security_mode;
  ConnectionEntry entry;
  entry.stored = row;
  mark_open(entry, std::move(opened.value()));
  auto session = entry.live->session();
  state->connections.insert(row.id, std::move(entry));
  watch_session(state, dispatcher, row.id, session);

  if (auto saved = save_connection(*state, row); !saved) {
    // A connection without a row would be lost at the next start, and a retry would open a
    // second session beside it: undo the connection instead.
    state->connections.remove(row.id);
    state->passwords.forget(row.id);
    co_await close_on_server(std::move(session));
    co_return std::move(saved).take_error();
  }
  session.reset();
  co_await restore_monitoring(state, dispatcher, row.id);
  co_return info_json(row, "connected", true);
}

asio::awaitable<Result<Json>> reconnect(std::shared_ptr<app::AppState> state,
                                        app::Dispatcher& dispatcher, std::string conn_id) {
  auto serial = co_await hold_commands(*state, conn_id);
  const auto stopped = co_await close_if_lost(state, conn_id);

  std::optional<app::ConnectionRecord> row;
  bool already = false;
  state->connections.read(conn_id, [&](const ConnectionEntry& e) {
    if (e.live->connected()) {
      already = true;
      return;
    }
    row = e.stored;
  });
  if (already) co_return Error{"connection is already connected"};
  if (!row) co_return connection_not_found(conn_id);

  auto opened = co_await connect_session(*state, session_executor(*state, dispatcher), *row);
  if (!opened) {
    // The session stopped for this attempt tries no more either: the status says so, and why.
    if (stopped)
      if (auto live = app::live_connection(*state, conn_id))
        live->close(fmt::format("{}; gave up: {}", *stopped, opened.error()));
    co_return std::move(opened).take_error();
  }

  row->security_mode = opened->security_mode;
  auto session = opened->session;
  std::optional<OpenedSession> unheld(std::move(opened.value()));
  state->connections.update(conn_id, [&](ConnectionEntry& e) {
    mark_open(e, std::move(*unheld));
    unheld.reset();
  });
  if (unheld) {
    // Removed while the session was being opened: it stays removed, and so does its row.
    co_await discard(std::move(*unheld));
    co_return connection_not_found(conn_id);
  }
  watch_session(state, dispatcher, conn_id, std::move(session));
  (void)save_connection(*state, *row);  // the open session matters more than the row
  co_await restore_monitoring(state, dispatcher, conn_id);
  co_return info_json(*row, "connected", true);
}

asio::awaitable<Result<Json>> disconnect(std::shared_ptr<app::AppState> state,
                                         std::string conn_id) {
  auto serial = co_await hold_commands(*state, conn_id);
  co_await close_if_lost(state, conn_id);
  auto closed = co_await close_session(state, conn_id);
  if (!closed) co_return std::move(closed).take_error();
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> update_connection(std::shared_ptr<app::AppState> state,
                                                app::Dispatcher& dispatcher,
                                                app::ConnectionRecord args) {
  if (auto refused = app::refused_name("connection", args.name)) co_return Error{*refused};
  auto serial = co_await hold_commands(*state, args.id);
  app::ConnectionRecord row = std::move(args);
  const std::string id = row.id;
  co_await close_if_lost(state, id);

  bool was_open = false;
  state->connections.read(id, [&](const ConnectionEntry& e) {
    if (row.password.empty()) row.password = e.stored.password;
    was_open = e.live->connected();
  });
  if (was_open) {
    auto closed = co_await close_session(state, id);
    if (!closed) co_return std::move(closed).take_error();
  }

  // The entry stays reserved until the outcome of the attempt is written.
  auto reserved = co_await hold_entry(*state, id);
  bool found = state->connections.update(id, [&](ConnectionEntry& e) {
    // Group and pin are not the command's to change; the mode is written with the outcome.
    row.group = e.stored.group;
    row.pinned = e.stored.pinned;
    const std::string mode = std::exchange(e.stored.security_mode, {});
    e.stored = row;
    e.stored.security_mode = mode;
  });
  if (!found) co_return connection_not_found(id);

  std::string status = "disconnected";
  bool connected = false;
  std::optional<OpenedSession> unheld;
  std::shared_ptr<opcua::Session> session;
  if (was_open) {
    auto opened = co_await connect_session(*state, session_executor(*state, dispatcher), row);
    if (opened) {
      status = "connected";
      connected = true;
      row.security_mode = opened->security_mode;
      session = opened->session;
      unheld.emplace(std::move(opened.value()));
    } else {
      status = fmt::format("error: {}", opened.error());
    }
  }
  // Group and pin are read at the end of the reservation, so changes made meanwhile are kept.
  found = state->connections.update(id, [&](ConnectionEntry& e) {
    if (was_open && !unheld) e.live->close(status);
    if (unheld) {
      mark_open(e, std::move(*unheld));
      unheld.reset();
    } else {
      e.stored.security_mode = row.security_mode;
    }
    row.group = e.stored.group;
    row.pinned = e.stored.pinned;
  });
  reserved.lock.unlock();
  if (unheld) co_await discard(std::move(*unheld));
  if (!found) co_return connection_not_found(id);
  if (session) watch_session(state, dispatcher, id, std::move(session));
  if (connected) co_await restore_monitoring(state, dispatcher, id);

  if (auto saved = save_connection(*state, row); !saved) co_return std::move(saved).take_error();
  co_return info_json(row, status, connected);
}

asio::awaitable<Result<Json>> remove_connection(std::shared_ptr<app::AppState> state,
                                                std::string conn_id) {
  auto serial = co_await hold_commands(*state, conn_id);
  co_await close_if_lost(state, conn_id);
  bool open = false;
  state->connections.read(conn_id, [&](const ConnectionEntry& e) { open = e.live->connected(); });
  if (open) (void)co_await close_session(state, conn_id);
  state->connections.remove(conn_id);
  if (auto db = state->db.lock()) (void)db.value()->execute(app::sql::kDeleteConnection, conn_id);
  state->passwords.forget(conn_id);
  state->saved_nodes.remove_if(
      [&](const std::string&, const app::SavedNode& n) { return n.connection_id == conn_id; });
  state->monitors.remove_if(
      [&](const std::string&, const app::Monitor& m) { return m.connection_id == conn_id; });
  co_return Json(nullptr);
}

}  // namespace vellora::commands
