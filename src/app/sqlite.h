#pragma once
// A small RAII layer over SQLite's C API. Every value reaches SQL through a bound parameter; the
// statement texts are the program's own constants. Failures carry SQLite's own message text.
//
// Not thread-safe: the connection is opened without SQLite's mutex and every use is serialised by
// the database mutex of the shared state.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vellora::app::sqlite {

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)), db_(std::exchange(o.db_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as ?1, ?2, ... in the statement text.
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Result<void> bind(int index, int value) { return bind(index, std::int64_t{value}); }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }

  // One step: true when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Steps until the statement has finished, ignoring any rows.
  Result<void> run();

  // Column readers (numbered from 0) accept only a value of that storage class: a NULL, a number
  // where text is expected or text that is not UTF-8 is a failure, so a damaged row never turns
  // into a silently different record.
  Result<std::string> text(int column) const;
  Result<std::int64_t> integer(int column) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Error column_error(int column, std::string_view what) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Database {
 public:
  Database() = default;
  Database(Database&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), scrub_(std::move(o.scrub_)) {}
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // `flags` are SQLite's SQLITE_OPEN_* bits.
  static Result<Database> open(const std::string& path, int flags);

  bool is_open() const { return db_ != nullptr; }

  // Runs a batch of statements without parameters (schema, migrations, transaction control).
  Result<void> exec(const char* batch);
  Result<Statement> prepare(std::string_view sql);

  // Prepares `sql`, binds `params` to ?1, ?2, ... and runs it to its end.
  template <class... P>
  Result<void> execute(std::string_view sql, const P&... params) {
    auto st = VL_TRY(prepare(sql));
    int i = 0;
    Result<void> bound;
    ((bound.ok() ? (void)(bound = st.bind(++i, params)) : (void)0), ...);
    VL_TRYV(bound);
    VL_TRYV(st.run());
    scrub_log();
    return {};
  }

  // In write-ahead-log mode the log keeps the earlier content of every page it holds until it is
  // overwritten. Once a row of `table` has been updated or deleted, `exec` and `execute` copy the
  // log into the file and truncate it after their next success outside a transaction, so that (with
  // secure_delete) the old text is in neither file.
  void scrub_log_after_changes_to(std::string table);

  // The extended result code of the last failed call on this connection; read it right after the
  // failure, before anything else uses the connection.
  int extended_error_code() const;

  sqlite3* handle() const { return db_; }

 private:
  struct Scrub {
    std::string table;
    bool pending = false;
  };

  explicit Database(sqlite3* db) : db_(db) {}
  void scrub_log();

  sqlite3* db_ = nullptr;
  std::unique_ptr<Scrub> scrub_;  // where SQLite's update hook points
};

// A transaction that rolls back unless it was committed.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace vellora::app::sqlite
