#include "app/records.h"

namespace vellora::app {

ConnectionInfo ConnectionInfo::from(const ConnectionEntry& e) {
  return ConnectionInfo{
      .id = e.id,
      .name = e.name,
      .group = e.group,
      .url = e.url,
      .endpoint_url = e.endpoint_url,
      .security_policy = e.security_policy,
      .security_mode = e.security_mode,
      .username = e.username,
      .has_password = !e.password.empty(),
      .status = e.status,
      .connected = e.connected,
      .pinned = e.pinned,
  };
}

Json to_json(const ConnectionInfo& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["group"] = c.group;
  j["url"] = c.url;
  j["endpoint_url"] = c.endpoint_url;
  j["security_policy"] = c.security_policy;
  j["security_mode"] = c.security_mode;
  j["username"] = c.username;
  j["has_password"] = c.has_password;
  j["status"] = c.status;
  j["connected"] = c.connected;
  j["pinned"] = c.pinned;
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
