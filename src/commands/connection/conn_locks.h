#pragma once
// Per-connection coordination of the connection commands.
//
// `command`: held by reconnect, update_connection, disconnect, remove_connection, the group and
// pin changes and the monitor-mode switch of one connection for their whole run, so two of them
// never interleave (two reconnects cannot both open a session, a pin change cannot land between
// update_connection's read of the pin and its row write).
//
// `reserved`: held by update_connection while the entry is reserved across its connection attempt.
// Everything else that reads or changes the entry waits for it (hold_entry) without blocking a
// worker thread, so the session that the attempt waits for keeps being served.
#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/async_mutex.h"

namespace vellora::commands {

struct ItemRequest;  // commands/monitor/subscription_monitoring.cpp

struct ConnectionLocks {
  runtime::AsyncMutex command;
  runtime::AsyncMutex reserved;
  runtime::AsyncMutex subscription;
  runtime::AsyncMutex polling;
  // Monitored items asked for while `subscription` is held: its next holder makes them all.
  std::mutex item_requests_mutex;
  std::vector<std::shared_ptr<ItemRequest>> item_requests;
};

// The locks of one connection id, shared by everyone who asks while any holder keeps them alive.
// Keep the pointer alive for as long as a lock taken from it is held.
std::shared_ptr<ConnectionLocks> connection_locks(const std::string& conn_id);

// One of the two locks of a connection, kept together with what keeps the lock alive.
struct ConnectionHold {
  std::shared_ptr<ConnectionLocks> locks;
  runtime::AsyncLock lock;
};

// Waits until the entry is not reserved and keeps it so while the hold lives: read or change the
// entry, then drop the hold. Hold it only for a copy in or out, never across a wait for a server.
asio::awaitable<ConnectionHold> hold_entry(const std::string& conn_id);

// The command lock of the connection, for a whole command on it.
asio::awaitable<ConnectionHold> hold_commands(const std::string& conn_id);

// The command locks of several connections, taken in id order so that two such callers cannot
// each wait for a lock that the other holds.
asio::awaitable<std::vector<ConnectionHold>> hold_commands(std::vector<std::string> conn_ids);

}  // namespace vellora::commands
