#pragma once
// The live part of one stored connection, owned by its `ConnectionEntry`: whether it is open, its
// session with the event-loop task and subscriptions, the subscription's monitored items, the poll
// task with its signal, and the locks that order the commands on it. Every change to these goes
// through the methods below; each takes the object's own mutex for the copy in or out only, so
// they may be called under the entry's shard lock (shard lock first) but never hold it across a
// wait.
//
// Locks for the commands of one connection (asynchronous: a waiter never blocks a worker thread):
// - `hold_commands`: held by reconnect, update_connection, disconnect, remove_connection, the group
//   and pin changes and the monitor-mode switch for their whole run, so two of them never
//   interleave (two reconnects cannot both open a session, a pin change cannot land between
//   update_connection's read of the pin and its row write).
// - `hold_entry`: held by update_connection while the entry is reserved across its connection
//   attempt. Everything else that reads or changes the entry waits for it first, and keeps the
//   hold only for a copy in or out.
// - `hold_subscription`: serialises the making and deleting of the subscription and its items.
// - the polling lock, inside start_polling and stop_polling: one poll task at a time.
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/result.h"
#include "runtime/task.h"
#include "runtime/wait_list.h"

namespace vellora::opcua {
class Session;
class Subscriptions;
}  // namespace vellora::opcua

namespace vellora::app {

// What the owner of a poll task tells it while it runs.
class PollSignal {
 public:
  // A stopped task sends nothing more, also when it is past its last wait.
  void stop() { stopped_.store(true); }
  bool stopped() const { return stopped_.load(); }
  // Ends the current sleep, so that a changed interval takes effect at once.
  void wake();
  // How many wakes there were so far: taken before a cycle reads the settings, so that a change
  // made while the cycle runs ends its sleep too.
  std::uint64_t wakes();
  // Sleeps for `d`, or until woken after `seen` wakes.
  asio::awaitable<void> sleep(std::chrono::milliseconds d, std::uint64_t seen);

 private:
  std::atomic<bool> stopped_{false};
  runtime::detail::WaitList list_;
  std::uint64_t wakes_ = 0;  // under list_'s lock
};

// Saved nodes' node ids asked to be watched while the subscription lock is held, and their
// outcome (one per node id) once the lock's next holder has made them.
struct ItemRequest {
  std::vector<std::string> node_ids;
  // Whether each node the server refuses to monitor is told by a "data-change" event with the
  // server's status, as a poll of a node the server cannot read is.
  bool report_refusals = false;
  std::optional<Result<std::vector<Result<void>>>> outcome;
};

class LiveConnection;

// A lock of a connection, kept together with what keeps the lock alive. Empty for an id that
// names no connection.
struct ConnectionHold {
  std::shared_ptr<LiveConnection> live;
  runtime::AsyncLock lock;
};

class LiveConnection : public std::enable_shared_from_this<LiveConnection> {
 public:
  // The connection's subscription as the monitoring keeps it: the session's subscriptions (ids
  // are the client's own, stable across outages) and the id of the one it made, if any.
  struct Subscription {
    std::shared_ptr<opcua::Subscriptions> subscriptions;
    std::optional<std::uint32_t> id;
  };
  // What a close took away, for deleting on the server.
  struct Closed {
    std::shared_ptr<opcua::Session> session;
    Subscription subscription;
    std::vector<std::uint32_t> items;
  };

  LiveConnection() = default;
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

  // --- Locks (see the top of this file).
  asio::awaitable<ConnectionHold> hold_commands();
  asio::awaitable<ConnectionHold> hold_entry();
  asio::awaitable<ConnectionHold> hold_subscription();
  // The subscription lock when it is free, without waiting.
  std::optional<ConnectionHold> try_hold_subscription();
  // Queues a request for the next holder of the subscription lock; `take_item_requests` hands
  // every queued one to it.
  void queue_item_request(std::shared_ptr<ItemRequest> request);
  std::vector<std::shared_ptr<ItemRequest>> take_item_requests();
  std::size_t queued_item_requests() const;

  // --- Open or closed.
  // Open with a new session: "connected"; the earlier subscription and items belonged to the old
  // session and are forgotten. The earlier event-loop task is not stopped.
  void open(std::shared_ptr<opcua::Session> session,
            std::shared_ptr<opcua::Subscriptions> subscriptions, runtime::TaskHandle event_loop);
  // Closed with `status`: no session, no subscription, no monitored items. The event-loop task
  // handle is dropped without stopping the task, which ends once the session is closed.
  void close(std::string status);
  // Closes only while it still holds `session` (a lost session that no command has closed or
  // replaced meanwhile), with `status`; says whether it did.
  bool close_if_holds(const std::shared_ptr<opcua::Session>& session, std::string status);
  // While it holds `session`, whose transport went down or came back: reads as open ("connected")
  // or lost (not connected, `status`), keeping the session as it tries to get its server back.
  // Says whether it holds it.
  bool show_transport(const std::shared_ptr<opcua::Session>& session, bool up, std::string status);
  // The session, subscription and items to delete on the server before a close.
  Closed to_close() const;

  bool connected() const;
  // Whether it is open, and its session, read together.
  std::pair<bool, std::shared_ptr<opcua::Session>> connected_session() const;
  std::string status() const;
  std::shared_ptr<opcua::Session> session() const;
  std::optional<runtime::TaskHandle> event_loop_task() const;

  // --- The subscription and its monitored items (node id text -> monitored-item id).
  Subscription subscription() const;
  // Keeps the id of a subscription made in `made_in`, unless those are no longer the session's.
  void set_subscription_id(const std::shared_ptr<opcua::Subscriptions>& made_in, std::uint32_t id);
  // Forgets the subscription and its items (the monitor mode changed); answers what it had, with
  // the subscriptions only while there is a session to delete it on.
  Subscription forget_subscription();
  // Keeps items made in `made_in`, unless that is no longer the connection's subscription; says
  // whether it kept them.
  bool keep_items(const Subscription& made_in,
                  const std::vector<std::pair<std::string, std::uint32_t>>& items);
  std::optional<std::uint32_t> item(const std::string& node_id) const;
  // Those of `node_ids` that have no item yet, as indexes into it.
  std::vector<std::size_t> without_item(const std::vector<std::string>& node_ids) const;
  void forget_item(const std::string& node_id);
  std::size_t item_count() const;

  // --- The poll task.
  // Starts a poll task unless one runs: `spawn` starts it with its new signal.
  using PollSpawner = std::function<runtime::TaskHandle(std::shared_ptr<PollSignal>)>;
  asio::awaitable<void> start_polling(PollSpawner spawn);
  // Stops the poll task, if any: it sends nothing more, also when past its last wait.
  asio::awaitable<void> stop_polling();
  // Ends the running poll task's sleep, so that a changed interval takes effect at once.
  void wake_polling();
  std::optional<runtime::TaskHandle> poll_task() const;

 private:
  void close_locked(std::string status);

  runtime::AsyncMutex command_;
  runtime::AsyncMutex reserved_;
  runtime::AsyncMutex subscription_lock_;
  runtime::AsyncMutex polling_;

  mutable std::mutex m_;  // everything below
  std::vector<std::shared_ptr<ItemRequest>> item_requests_;
  std::string status_ = "disconnected";
  bool connected_ = false;
  std::shared_ptr<opcua::Session> session_;
  std::shared_ptr<opcua::Subscriptions> subscriptions_;
  std::optional<runtime::TaskHandle> event_loop_task_;
  std::optional<std::uint32_t> subscription_id_;
  std::unordered_map<std::string, std::uint32_t> items_;
  std::optional<runtime::TaskHandle> poll_task_;
  std::shared_ptr<PollSignal> poll_signal_;
};

}  // namespace vellora::app
