#include "app/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/uuid.h"

namespace vellora::app {

namespace {

constexpr const char* kSchema = R"(CREATE TABLE IF NOT EXISTS connections (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    "group" TEXT NOT NULL DEFAULT '',
    url TEXT NOT NULL,
    endpoint_url TEXT NOT NULL DEFAULT '',
    security_policy TEXT NOT NULL DEFAULT '',
    security_mode TEXT NOT NULL DEFAULT '',
    username TEXT NOT NULL DEFAULT '',
    password TEXT NOT NULL DEFAULT '',
    pinned INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS groups (
    name TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS saved_nodes (
    id TEXT PRIMARY KEY,
    connection_id TEXT NOT NULL,
    monitor_id TEXT NOT NULL DEFAULT '',
    node_id TEXT NOT NULL,
    browse_name TEXT NOT NULL DEFAULT '',
    display_name TEXT NOT NULL DEFAULT '',
    data_type TEXT NOT NULL DEFAULT '',
    monitored INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    UNIQUE (connection_id, node_id),
    FOREIGN KEY (connection_id) REFERENCES connections (id) ON DELETE CASCADE,
    FOREIGN KEY (monitor_id) REFERENCES monitors (id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS monitors (
    id TEXT PRIMARY KEY,
    connection_id TEXT NOT NULL,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (connection_id, name),
    FOREIGN KEY (connection_id) REFERENCES connections (id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);)";

// Columns added to `connections` after its first version, in the order they were introduced.
constexpr const char* kAddCredentials =
    "ALTER TABLE connections ADD COLUMN username TEXT NOT NULL DEFAULT '';\n"
    "                 ALTER TABLE connections ADD COLUMN password TEXT NOT NULL DEFAULT '';";
constexpr const char* kAddGroup =
    "ALTER TABLE connections ADD COLUMN \"group\" TEXT NOT NULL DEFAULT '';";
constexpr const char* kAddPinned =
    "ALTER TABLE connections ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;";
constexpr const char* kAddSecurityMode =
    "ALTER TABLE connections ADD COLUMN security_mode TEXT NOT NULL DEFAULT '';";
constexpr const char* kAddMonitorId =
    "ALTER TABLE saved_nodes ADD COLUMN monitor_id TEXT NOT NULL DEFAULT ''";

constexpr const char* kUngroupedConnections =
    "SELECT DISTINCT connection_id FROM saved_nodes WHERE monitor_id = ''";
constexpr const char* kFindDefaultGroup =
    "SELECT id FROM monitors WHERE connection_id = ?1 AND name = 'default'";
constexpr const char* kInsertDefaultGroup =
    "INSERT INTO monitors (id, connection_id, name, created_at)\n"
    "                 VALUES (?1, ?2, 'default', datetime('now'))";
constexpr const char* kAssignDefaultGroup =
    "UPDATE saved_nodes SET monitor_id = ?2\n"
    "                 WHERE connection_id = ?1 AND monitor_id = ''";

constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS idx_saved_nodes_monitor ON saved_nodes (monitor_id);\n"
    "             CREATE INDEX IF NOT EXISTS idx_monitors_connection ON monitors (connection_id);";

// The first column of every row of `sql`, read completely before the caller writes anything.
Result<std::vector<std::string>> first_column(sqlite::Database& db, const char* sql) {
  auto st = VL_TRY(db.prepare(sql));
  std::vector<std::string> out;
  while (VL_TRY(st.step())) out.push_back(VL_TRY(st.text(0)));
  return out;
}

Result<std::vector<std::string>> column_names(sqlite::Database& db, const char* pragma) {
  auto st = VL_TRY(db.prepare(pragma));
  std::vector<std::string> out;
  while (VL_TRY(st.step())) out.push_back(VL_TRY(st.text(1)));
  return out;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Result<void> migrate_connections(sqlite::Database& db) {
  const auto cols = VL_TRY(column_names(db, "PRAGMA table_info(connections)"));
  // Both credential columns arrived together; `password` is not tested on its own.
  if (!has(cols, "username")) VL_TRYV(db.exec(kAddCredentials));
  if (!has(cols, "group")) VL_TRYV(db.exec(kAddGroup));
  if (!has(cols, "pinned")) VL_TRYV(db.exec(kAddPinned));
  if (!has(cols, "security_mode")) VL_TRYV(db.exec(kAddSecurityMode));
  return {};
}

Result<void> migrate_saved_nodes(sqlite::Database& db) {
  const auto cols = VL_TRY(column_names(db, "PRAGMA table_info(saved_nodes)"));
  if (!has(cols, "monitor_id")) VL_TRYV(db.execute(kAddMonitorId));
  return {};
}

// Gives every saved node without a group its connection's group "default". Each connection's
// statements run in one transaction, and a "default" group left by an earlier interrupted start is
// reused, so a start that stopped half-way cannot make every later start fail on the unique name.
Result<void> fill_in_monitor_groups(sqlite::Database& db) {
  const auto connection_ids = VL_TRY(first_column(db, kUngroupedConnections));
  for (const auto& connection_id : connection_ids) {
    auto tx = VL_TRY(sqlite::Transaction::begin(db));
    std::string group_id;
    {
      auto st = VL_TRY(db.prepare(kFindDefaultGroup));
      VL_TRYV(st.bind(1, connection_id));
      if (VL_TRY(st.step())) group_id = VL_TRY(st.text(0));
    }
    if (group_id.empty()) {
      group_id = new_uuid_v4();
      VL_TRYV(db.execute(kInsertDefaultGroup, group_id, connection_id));
    }
    VL_TRYV(db.execute(kAssignDefaultGroup, connection_id, group_id));
    VL_TRYV(tx.commit());
  }
  return {};
}

// Every command writes a row or two on its own; with a rollback journal each such commit costs
// several syncs of the disk, with the write-ahead log none until the log is copied back. At
// synchronous NORMAL a power cut can lose the last commits but never corrupts the file. Where the
// log cannot be used (a file system without shared memory, another process holding the file, a
// file that is no database, which the next step reports) the rollback journal stays, fully
// synchronous.
void use_write_ahead_log(sqlite::Database& db) {
  auto mode = [&]() -> Result<std::string> {
    auto st = VL_TRY(db.prepare("PRAGMA journal_mode = WAL"));
    if (!VL_TRY(st.step())) return std::string();
    return st.text(0);
  }();
  if (!mode || *mode != "wal" || !db.exec("PRAGMA synchronous = NORMAL")) return;
  // The log holds earlier versions of pages; a changed or deleted password must not stay in it.
  db.scrub_log_after_changes_to("connections");
}

}  // namespace

Result<sqlite::Database> open_database(const std::filesystem::path& path) {
  // No SQLite mutex: every use is serialised by the database mutex of the shared state.
  auto db =
      VL_TRY(sqlite::Database::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                       SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  sqlite3_extended_result_codes(db.handle(), 1);
  sqlite3_busy_timeout(db.handle(), 5000);
  VL_TRYV(db.exec("PRAGMA foreign_keys = 'ON'"));
  // A password moved into the keyring must not linger in the file's free space.
  VL_TRYV(db.exec("PRAGMA secure_delete = ON"));
  use_write_ahead_log(db);
  VL_TRYV(db.exec(kSchema));
  VL_TRYV(migrate_connections(db));
  VL_TRYV(migrate_saved_nodes(db));
  VL_TRYV(fill_in_monitor_groups(db));
  VL_TRYV(db.exec(kIndexes));
  // Nothing of an earlier run's log (one that ended without closing the file) stays behind. Another
  // process reading the file can keep that from happening, which is no reason to fail the start.
  (void)sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                  nullptr);
  return db;
}

}  // namespace vellora::app
