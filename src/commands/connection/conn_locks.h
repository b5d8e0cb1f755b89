#pragma once
// Per-connection coordination of the connection commands.
//
// `command`: held by reconnect, update_connection, disconnect, remove_connection and the group and
// pin changes of one connection for their whole run, so two of them never interleave (two
// reconnects cannot both open a session, a pin change cannot land between update_connection's
// read of the pin and its row write).
//
// `reserved`: held by update_connection while the entry is reserved across its connection attempt;
// readers of the entry (lookup_session) wait for it without blocking a worker thread.
#include <memory>
#include <string>

#include "runtime/async_mutex.h"

namespace vellora::commands {

struct ConnectionLocks {
  runtime::AsyncMutex command;
  runtime::AsyncMutex reserved;
};

// The locks of one connection id, shared by everyone who asks while any holder keeps them alive.
// Keep the pointer alive for as long as a lock taken from it is held.
std::shared_ptr<ConnectionLocks> connection_locks(const std::string& conn_id);

// The locks of `conn_id` when somebody holds them, else null (then nothing is reserved).
std::shared_ptr<ConnectionLocks> find_connection_locks(const std::string& conn_id);

}  // namespace vellora::commands
