#pragma once
// Writing database files the way earlier versions of the program left them, and reading them back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/sqlite.h"

namespace vellora::test {

// A connection of the oldest layout: no credentials, group, pin or security mode.
inline constexpr const char* kOldConnections = R"(
CREATE TABLE connections (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    url TEXT NOT NULL,
    endpoint_url TEXT NOT NULL DEFAULT '',
    security_policy TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL
);)";

// Saved nodes from before monitor groups existed.
inline constexpr const char* kOldSavedNodes = R"(
CREATE TABLE saved_nodes (
    id TEXT PRIMARY KEY,
    connection_id TEXT NOT NULL,
    node_id TEXT NOT NULL,
    browse_name TEXT NOT NULL DEFAULT '',
    display_name TEXT NOT NULL DEFAULT '',
    data_type TEXT NOT NULL DEFAULT '',
    monitored INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    UNIQUE (connection_id, node_id),
    FOREIGN KEY (connection_id) REFERENCES connections (id) ON DELETE CASCADE
);)";

// Opens a file without any of the program's preparation and runs `sql` on it.
inline void write_raw(const std::filesystem::path& file, const std::string& sql) {
  auto db = app::sqlite::Database::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.ok()) << db.error();
  auto r = db->exec(sql.c_str());
  ASSERT_TRUE(r.ok()) << r.error();
}

// Every row of `sql` with each column as text ("NULL" for a null).
inline std::vector<std::vector<std::string>> query(app::sqlite::Database& db,
                                                   const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db.handle());
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = sqlite3_column_text(st, i);
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows;
}

inline std::vector<std::vector<std::string>> query(const std::filesystem::path& file,
                                                   const std::string& sql) {
  auto db = app::sqlite::Database::open(file.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(db.ok()) << db.error();
  if (!db.ok()) return {};
  return query(*db, sql);
}

inline std::vector<std::string> column_names(const std::filesystem::path& file,
                                             const std::string& table) {
  std::vector<std::string> names;
  for (auto& row : query(file, "PRAGMA table_info(" + table + ")")) names.push_back(row[1]);
  return names;
}

}  // namespace vellora::test
