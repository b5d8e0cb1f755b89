/*
 * Wraps SQLite handles in move-only owners that finalize or close them, and turns SQLite result
 * codes into Error values carrying its message. Database prepares Statements that borrow its raw
 * handle for binding, stepping and strictly typed column reads. Transaction issues BEGIN and rolls
 * back on destruction unless commit ran. Once a table is registered for scrubbing, an update hook
 * marks changes, and each successful exec or execute outside a transaction checkpoints and
 * truncates the write-ahead log.
 */
#include "app/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <climits>

namespace vellora::app::sqlite {

namespace {

Error last_error(sqlite3* db) { return Error{sqlite3_errmsg(db)}; }

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      // SQLITE_BLOB is the only storage class left.
      return "Blob";
  }
}

// n counts the continuation bytes after the lead byte. Example: C3 A9 gives n = 1 and cp = (0x03
// << 6) | 0x29 = 0xE9, which is accepted; C0 80 decodes to 0, below 0x80, so it is overlong and
// rejected. A stray continuation byte, or a lead of F8 or above, falls to the final else.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, which must lie inside the string.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far is finalized first; finalizing a null handle does nothing.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::bind(int index, std::string_view text) {
  // sqlite3_bind_text takes an int length; SQLITE_TRANSIENT makes SQLite copy the text, so the
  // view need not outlive the call.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return Error{"string or blob too big"};
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK)
    return last_error(db_);
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return last_error(db_);
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return last_error(db_);
}

Result<void> Statement::run() {
  while (VL_TRY(step())) {
  }
  return {};
}

Error Statement::column_error(int column, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return Error{
      fmt::format("invalid column type {} at index: {}, name: {}", what, column, name ? name : "")};
}

Result<std::string> Statement::text(int column) const {
  // The storage class is read before sqlite3_column_text so a number is refused instead of being
  // converted; the byte count is read after the text pointer so it measures that same text.
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return column_error(column, storage_class_name(type));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  if (!p) return last_error(db_);  // out of memory while converting
  std::string s(p, static_cast<std::size_t>(n));
  if (!valid_utf8(s)) return column_error(column, "Text (not valid UTF-8)");
  return s;
}

Result<std::int64_t> Statement::integer(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  // A REAL is refused rather than truncated.
  if (type != SQLITE_INTEGER) return column_error(column, storage_class_name(type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    // The Scrub object moves by pointer, so the address the update hook holds stays valid under
    // the new owner.
    scrub_ = std::move(o.scrub_);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

Result<Database> Database::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // A failed open may still hand back a handle, which carries the better message and must be
  // closed.
  if (rc != SQLITE_OK) {
    Error e{db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return e;
  }
  return Database(db);
}

Result<void> Database::exec(const char* batch) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, batch, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e{msg ? msg : sqlite3_errmsg(db_)};
    // The message was allocated by SQLite and is released with sqlite3_free.
    sqlite3_free(msg);
    return e;
  }
  scrub_log();
  return {};
}

void Database::scrub_log_after_changes_to(std::string table) {
  scrub_ = std::make_unique<Scrub>(Scrub{std::move(table), false});
  sqlite3_update_hook(
      db_,
      [](void* arg, int op, const char*, const char* table, sqlite3_int64) {
        auto* s = static_cast<Scrub*>(arg);
        // Inserts are ignored because they overwrite no old text; only updates and deletes on the
        // registered table mark the log.
        if (op != SQLITE_INSERT && s->table == table) s->pending = true;
      },
      scrub_.get());
}

void Database::scrub_log() {
  // No checkpoint is tried inside an open transaction; the flag stays set until a call succeeds
  // outside one.
  if (!scrub_ || !scrub_->pending || !sqlite3_get_autocommit(db_)) return;
  // A failed checkpoint is tried again after the next statement.
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
      SQLITE_OK)
    scrub_->pending = false;
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK)
    return last_error(db_);
  // SQL holding only whitespace or comments prepares successfully but yields no statement.
  if (!stmt) return Error{"statement is empty"};
  return Statement(stmt, db_);
}

int Database::extended_error_code() const { return sqlite3_extended_errcode(db_); }

Result<Transaction> Transaction::begin(Database& db) {
  VL_TRYV(db.exec("BEGIN"));
  return Transaction(&db);
}

Transaction::~Transaction() {
  // A failed ROLLBACK leaves nothing better to do: SQLite has then already ended the transaction.
  if (db_) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  // db_ is cleared first so the destructor issues no second ROLLBACK; a failed COMMIT is rolled
  // back here and its error returned.
  Database* db = std::exchange(db_, nullptr);
  auto r = db->exec("COMMIT");
  if (!r.ok()) (void)db->exec("ROLLBACK");
  return r;
}

}  // namespace vellora::app::sqlite
