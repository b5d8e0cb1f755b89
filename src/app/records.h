#pragma once
// The records kept in the shared state's maps and the answers built from them. JSON forms have
// snake_case members in declared order.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/live_connection.h"

namespace vellora::app {

using Json = nlohmann::ordered_json;

// What is stored of a server connection: the columns of its row but created_at. The same record
// carries the arguments of connect and update_connection and the stored part of the page's
// `ConnectionInfo`; build it with named members only.
struct ConnectionRecord {
  std::string id{};
  std::string name{};
  std::string group{};  // empty: no group
  std::string url{};    // asked for the endpoints
  std::string endpoint_url{};
  std::string security_policy{};
  std::string security_mode{};  // the mode of the endpoint last used, else the one last asked for
  std::string username{};       // empty: anonymous
  std::string password{};       // never leaves the core; only whether it is empty is shown
  bool pinned = false;
};

// One stored server connection: what is stored of it, and its live part (status, session,
// monitoring, locks), which lives as long as anyone holds it. An entry keeps the one live
// connection it was made with until it is removed. Lock order: the entry's shard lock of
// `AppState::connections` before its live connection's own lock.
struct ConnectionEntry {
  ConnectionRecord stored;
  std::shared_ptr<LiveConnection> live = std::make_shared<LiveConnection>();
};

// What the page sees of a connection: the stored record without its password, whether it has
// one, and the live status.
struct ConnectionInfo {
  ConnectionRecord stored;  // `password` is always empty here
  bool has_password = false;
  std::string status;
  bool connected = false;

  static ConnectionInfo of(ConnectionRecord stored, std::string status, bool connected);
  static ConnectionInfo from(const ConnectionEntry& e);
};

// A monitor group.
struct Monitor {
  std::string id;
  std::string connection_id;
  std::string name;
};

// A node saved into a monitor group.
struct SavedNode {
  std::string id;
  std::string connection_id;
  std::string monitor_id;
  std::string node_id;  // the standard's text form, as the page sent it
  std::string browse_name;
  std::string display_name;
  std::string data_type;
  bool monitored = false;
};

Json to_json(const ConnectionInfo& c);
Json to_json(const Monitor& m);
Json to_json(const SavedNode& n);

}  // namespace vellora::app
