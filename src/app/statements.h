#pragma once
// The statements the commands run on the tables of database.cpp's schema, kept beside it so that a
// change of a table and of what is written to it are seen together. Every value is a bound
// parameter (?1, ?2, ...); none is ever put into the text.
namespace vellora::app::sql {

// --- connections
// ?1..?10: id, name, group, url, endpoint_url, security_policy, security_mode, username, password,
// pinned. A known id keeps its id and created_at.
inline constexpr const char* kSaveConnection =
    "INSERT INTO connections (id, name, \"group\", url, endpoint_url, security_policy, "
    "security_mode, username, password, pinned, created_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, datetime('now'))\n"
    "             ON CONFLICT (id) DO UPDATE SET\n"
    "                name = excluded.name,\n"
    "                \"group\" = excluded.\"group\",\n"
    "                url = excluded.url,\n"
    "                endpoint_url = excluded.endpoint_url,\n"
    "                security_policy = excluded.security_policy,\n"
    "                security_mode = excluded.security_mode,\n"
    "                username = excluded.username,\n"
    "                password = excluded.password,\n"
    "                pinned = excluded.pinned";
inline constexpr const char* kDeleteConnection = "DELETE FROM connections WHERE id = ?1";
inline constexpr const char* kSetConnectionGroup =
    "UPDATE connections SET \"group\" = ?2 WHERE id = ?1";
inline constexpr const char* kSetConnectionPinned =
    "UPDATE connections SET pinned = ?2 WHERE id = ?1";

// --- groups
inline constexpr const char* kListGroups = "SELECT name FROM groups ORDER BY name";
inline constexpr const char* kCreateGroup = "INSERT OR IGNORE INTO groups (name) VALUES (?1)";
// ?1 the old name, ?2 the new one.
inline constexpr const char* kRenameGroup = "UPDATE groups SET name = ?2 WHERE name = ?1";
inline constexpr const char* kMoveGroupConnections =
    "UPDATE connections SET \"group\" = ?2 WHERE \"group\" = ?1";
inline constexpr const char* kDeleteGroup = "DELETE FROM groups WHERE name = ?1";
inline constexpr const char* kUngroupConnections =
    "UPDATE connections SET \"group\" = '' WHERE \"group\" = ?1";

// --- settings
inline constexpr const char* kSaveSetting =
    "INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
    "             ON CONFLICT (key) DO UPDATE SET value = excluded.value";

// --- monitors
// ?1..?3: id, connection_id, name.
inline constexpr const char* kInsertMonitor =
    "INSERT INTO monitors (id, connection_id, name, created_at)\n"
    "             VALUES (?1, ?2, ?3, datetime('now'))";
inline constexpr const char* kFindMonitor =
    "SELECT id FROM monitors WHERE connection_id = ?1 AND name = ?2";
inline constexpr const char* kDeleteMonitor = "DELETE FROM monitors WHERE id = ?1";

// --- saved_nodes
// ?1..?8: id, connection_id, monitor_id, node_id, browse_name, display_name, data_type, monitored.
inline constexpr const char* kSaveNode =
    "INSERT INTO saved_nodes (id, connection_id, monitor_id, node_id, browse_name,\n"
    "                                      display_name, data_type, monitored, created_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now'))\n"
    "             ON CONFLICT (id) DO UPDATE SET\n"
    "                browse_name = excluded.browse_name,\n"
    "                display_name = excluded.display_name,\n"
    "                data_type = excluded.data_type,\n"
    "                monitored = excluded.monitored";
inline constexpr const char* kDeleteSavedNode = "DELETE FROM saved_nodes WHERE id = ?1";
inline constexpr const char* kDeleteMonitorNodes = "DELETE FROM saved_nodes WHERE monitor_id = ?1";
inline constexpr const char* kSetNodeMonitored =
    "UPDATE saved_nodes SET monitored = ?2 WHERE id = ?1";

}  // namespace vellora::app::sql
