#pragma once
// The shared state of the running program, built once by the setup hook and handed to every
// command as std::shared_ptr<AppState>.
//
// Lock rules: hold a lock only to copy data in or out, never across a co_await. The database
// mutex is never held together with another lock (`groups`, a copy of one of its tables, is
// changed under it and read without it). When two are held at once: the settings lock
// before a map's shard lock, and a connection entry's shard lock before its live connection's.
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "app/concurrent_map.h"
#include "app/database.h"
#include "app/group_names.h"
#include "app/passwords.h"
#include "app/records.h"
#include "app/saved_node_map.h"
#include "app/settings.h"

namespace vellora::app {

// A value behind a read-write lock, read by copying.
template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  T get() const {
    std::shared_lock lk(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lk(mutex_);
    value_ = std::move(value);
  }
  // Calls `f(const T&)` under the read lock (for taking a map's shard lock after this one).
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lk(mutex_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

using ConnectionMap = ConcurrentMap<std::string, ConnectionEntry>;
using MonitorMap = ConcurrentMap<std::string, Monitor>;

struct AppState {
  // The maps start empty and the settings at their defaults; the setup hook fills them before the
  // state is shared.
  AppState(std::filesystem::path pki_dir, sqlite::Database db,
           std::shared_ptr<Keyring> keyring = nullptr)
      : pki_dir(std::move(pki_dir)), db(std::move(db)), passwords(std::move(keyring)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  ConnectionMap connections;            // connection id -> entry
  SavedNodeMap saved_nodes;             // saved-node id -> node
  MonitorMap monitors;                  // monitor-group id -> group
  const std::filesystem::path pki_dir;  // the OPC UA client's certificate store
  DbMutex db;
  // The table `groups` as listing answers it; changed only together with the table (see there).
  GroupNames groups;
  RwLocked<ConnectionSettings> settings;
  // Where the connections' passwords are kept beside their rows (the keyring or the column).
  PasswordStore passwords;
};

}  // namespace vellora::app
