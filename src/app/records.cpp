/*
 * Builds what the page sees of a connection and turns the records into JSON objects whose members
 * keep a fixed order. ConnectionInfo::of clears the password in its own copy of the record before
 * storing it, so to_json can only write has_password and never the password itself.
 */
#include "app/records.h"

namespace vellora::app {

ConnectionInfo ConnectionInfo::of(ConnectionRecord stored, std::string status, bool connected) {
  ConnectionInfo info;
  // has_password must be read before the clear on the next line, or it would always be false.
  info.has_password = !stored.password.empty();
  stored.password.clear();
  info.stored = std::move(stored);
  info.status = std::move(status);
  info.connected = connected;
  return info;
}

ConnectionInfo ConnectionInfo::from(const ConnectionEntry& e) {
  // `of` takes its record by value, so the password is cleared in a copy and the entry's own
  // stored password stays as it was.
  return of(e.stored, e.live->status(), e.live->connected());
}

Json to_json(const ConnectionInfo& c) {
  const ConnectionRecord& r = c.stored;
  Json j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["group"] = r.group;
  j["url"] = r.url;
  j["endpoint_url"] = r.endpoint_url;
  j["security_policy"] = r.security_policy;
  j["security_mode"] = r.security_mode;
  j["username"] = r.username;
  j["has_password"] = c.has_password;
  j["status"] = c.status;
  j["connected"] = c.connected;
  j["pinned"] = r.pinned;
  return j;
}

Json to_json(const Monitor& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["connection_id"] = m.connection_id;
  j["name"] = m.name;
  return j;
}

Json to_json(const SavedNode& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["connection_id"] = n.connection_id;
  j["monitor_id"] = n.monitor_id;
  j["node_id"] = n.node_id;
  j["browse_name"] = n.browse_name;
  j["display_name"] = n.display_name;
  j["data_type"] = n.data_type;
  j["monitored"] = n.monitored;
  return j;
}

}  // namespace vellora::app
