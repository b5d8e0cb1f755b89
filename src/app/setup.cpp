/*
 * Finds, creates and checks the data directory, makes the database file owner-only, opens it and
 * fills a new AppState from its tables. setup runs the steps in a fixed order. prepare_data_dir
 * picks the XDG or home directory, or else the temporary fallback, and refuses files owned by
 * another user. The pki folder and the database file are then made private. Connections, monitors
 * and saved nodes are read through read_all, and the settings are loaded last. Each table reader
 * holds the database lock only while stepping its statement and fills its map after the lock is
 * released.
 */
#include "app/setup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/private_dirs.h"

namespace vellora::app {

namespace fs = std::filesystem;

namespace {

// Rows come in creation order with id breaking ties; the column positions are the indices
// load_connections reads.
constexpr const char* kSelectConnections =
    "SELECT id, name, \"group\", url, endpoint_url, security_policy, security_mode, username, "
    "password, pinned\n"
    "                 FROM connections ORDER BY created_at, id";
constexpr const char* kSelectMonitors =
    "SELECT id, connection_id, name FROM monitors ORDER BY created_at, id";
constexpr const char* kSelectSavedNodes =
    "SELECT id, connection_id, monitor_id, node_id, browse_name, display_name,\n"
    "                        data_type, monitored\n"
    "                 FROM saved_nodes ORDER BY created_at, id";

// An unset variable and an empty one both count as absent.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}

// Falls back to the password database when HOME is unset or empty; if the buffer is too small for
// the entry, getpwuid_r fails and the answer is nullopt.
std::optional<fs::path> home_dir() {
  if (auto h = env_path("HOME")) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

Error with_context(const char* what, const std::string& text) {
  return Error{fmt::format("{}: {}", what, text)};
}

// Removes group and other permission bits of a directory or file of ours; never adds any.
void tighten(const fs::path& p, mode_t keep) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link is neither directory nor regular file and is
  // left alone, as is anything owned by another user.
  if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  // Example: a folder at 0755 with keep 0700 has 0055 outside keep, so it becomes 0700; a file at
  // 0600 already fits within 0700 and chmod is not called. Special bits outside keep are cleared
  // as well.
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~keep) != 0) (void)::chmod(p.c_str(), mode & keep);
}

// Creates `dir` and the folders missing above it with mode 0700; a failure is left to whoever uses
// the directory next. One that was there already loses group and other permissions.
void make_private_dir(const fs::path& dir) {
  (void)make_private_dirs(dir);
  tighten(dir, 0700);
}

// The database may hold passwords in plain text (where there is no keyring): create it readable by
// its owner only.
void prepare_database_file(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) {
    tighten(file, 0600);
    return;
  }
  // Any lstat failure other than absence leaves the file to open_database, which then reports it.
  if (errno != ENOENT) return;
  // O_EXCL with O_NOFOLLOW refuses a file or link that appeared after the lstat; a failed open is
  // left to open_database.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);  // the umask may have taken the owner's own bits
    ::close(fd);
  }
}

// Another user's data folder, database or one of its companion files (world-writable folders above
// make that possible) would receive the passwords: the start is refused before anything is written.
Result<void> check_own_files(const fs::path& data_dir, const fs::path& db_file) {
  const std::string db = db_file.string();
  // Covers the folder, its pki folder, the database and its rollback-journal and write-ahead-log
  // companions; the first failure ends the check.
  for (const fs::path& p : {data_dir, data_dir / "pki", db_file, fs::path(db + "-journal"),
                            fs::path(db + "-wal"), fs::path(db + "-shm")})
    if (auto r = check_own(p); !r) return with_context("failed to open database", r.error());
  return {};
}

template <class Row, class Read>
Result<std::vector<Row>> read_all(DbMutex& db, const char* sql, Read read) {
  // conn is declared before st, so the statement is finalized while the lock is still held; the
  // rows are returned after both are gone.
  auto conn = VL_TRY(db.lock());
  auto st = VL_TRY(conn->prepare(sql));
  std::vector<Row> rows;
  while (VL_TRY(st.step())) rows.push_back(VL_TRY(read(st)));
  return rows;
}

}  // namespace

SetupPaths SetupPaths::from_environment() {
  SetupPaths p;
  std::optional<fs::path> base;
  // A relative XDG_DATA_HOME is ignored and the home directory is used instead; with neither,
  // data_dir stays nullopt and prepare_data_dir takes the temporary fallback.
  if (auto x = env_path("XDG_DATA_HOME"); x && x->is_absolute())
    base = *x;
  else if (auto h = home_dir())
    base = *h / ".local" / "share";
  if (base) p.data_dir = *base / kAppIdentifier;
  p.temp_dir = env_path("TMPDIR").value_or("/tmp");
  return p;
}

Result<fs::path> prepare_data_dir(const SetupPaths& paths) {
  if (paths.data_dir) {
    (void)make_private_dirs(*paths.data_dir);
    // The ownership check runs before tighten, so a foreign folder is refused rather than changed.
    VL_TRYV(check_own_files(*paths.data_dir, *paths.data_dir / "vellora.db"));
    tighten(*paths.data_dir, 0700);
    return *paths.data_dir;
  }
  // A shared temporary directory: anyone could have made "vellora" there first, or placed a link.
  const fs::path dir = paths.temp_dir / "vellora";
  (void)make_private_dirs(dir);
  struct stat st {};
  // lstat rather than stat: a link named vellora fails the S_ISDIR test below, even when it points
  // to a directory.
  if (::lstat(dir.c_str(), &st) != 0)
    return Error{fmt::format("failed to open database: cannot use {}: {}", dir.string(),
                             std::strerror(errno))};
  if (!S_ISDIR(st.st_mode))
    return Error{fmt::format(
        "failed to open database: {} is not a directory owned by the current user", dir.string())};
  VL_TRYV(check_own_files(dir, dir / "vellora.db"));
  tighten(dir, 0700);
  return dir;
}

Result<void> load_connections(DbMutex& db, PasswordStore& passwords, ConnectionMap& out) {
  auto rows = VL_TRY(read_all<ConnectionEntry>(
      db, kSelectConnections, [](const sqlite::Statement& st) -> Result<ConnectionEntry> {
        ConnectionEntry e;
        e.stored = ConnectionRecord{
            .id = VL_TRY(st.text(0)),
            .name = VL_TRY(st.text(1)),
            .group = VL_TRY(st.text(2)),
            .url = VL_TRY(st.text(3)),
            .endpoint_url = VL_TRY(st.text(4)),
            .security_policy = VL_TRY(st.text(5)),
            .security_mode = VL_TRY(st.text(6)),
            .username = VL_TRY(st.text(7)),
            .password = VL_TRY(st.text(8)),
            .pinned = VL_TRY(st.integer(9)) != 0,
        };
        return e;
      }));
  // The keyring is asked with no lock held.
  std::vector<std::string> moved;
  for (auto& e : rows) {
    // The stored password is handed over by move; the store answers the value to keep in the entry
    // and whether it now lives in the keyring.
    auto loaded = passwords.load(e.stored.id, e.stored.name, std::move(e.stored.password));
    e.stored.password = std::move(loaded.password);
    if (loaded.moved_to_keyring) moved.push_back(e.stored.id);
  }
  if (!moved.empty()) {
    // A failure to lock or to update is ignored, because the entry already holds the password.
    if (auto conn = db.lock(); conn.ok())
      for (const auto& id : moved)
        (void)conn.value()->execute("UPDATE connections SET password = '' WHERE id = ?1", id);
  }
  for (auto& e : rows) {
    // The key is copied first because the entry is moved in the same call, and the order in which
    // arguments are evaluated is unspecified.
    std::string id = e.stored.id;
    out.insert(std::move(id), std::move(e));
  }
  return {};
}

Result<void> load_monitors(DbMutex& db, MonitorMap& out) {
  auto rows = VL_TRY(
      read_all<Monitor>(db, kSelectMonitors, [](const sqlite::Statement& st) -> Result<Monitor> {
        // Fields in select order: id, connection_id, name.
        return Monitor{VL_TRY(st.text(0)), VL_TRY(st.text(1)), VL_TRY(st.text(2))};
      }));
  for (auto& m : rows) {
    std::string id = m.id;
    out.insert(std::move(id), std::move(m));
  }
  return {};
}

Result<void> load_saved_nodes(DbMutex& db, SavedNodeMap& out) {
  auto rows = VL_TRY(read_all<SavedNode>(
      db, kSelectSavedNodes, [](const sqlite::Statement& st) -> Result<SavedNode> {
        return SavedNode{
            VL_TRY(st.text(0)), VL_TRY(st.text(1)), VL_TRY(st.text(2)), VL_TRY(st.text(3)),
            VL_TRY(st.text(4)), VL_TRY(st.text(5)), VL_TRY(st.text(6)), VL_TRY(st.integer(7)) != 0,
        };
      }));
  for (auto& n : rows) {
    std::string id = n.id;
    out.insert(std::move(id), std::move(n));
  }
  return {};
}

Result<std::shared_ptr<AppState>> setup(const SetupPaths& paths, std::shared_ptr<Keyring> keyring) {
  const fs::path data_dir = VL_TRY(prepare_data_dir(paths));
  const fs::path pki_dir = data_dir / "pki";
  make_private_dir(pki_dir);

  const fs::path db_file = data_dir / "vellora.db";
  // Created owner-only before SQLite opens it, so the file never exists with permissions taken
  // from the umask.
  prepare_database_file(db_file);
  auto db = open_database(db_file);
  if (!db.ok()) return with_context("failed to open database", db.error());

  auto state = std::make_shared<AppState>(pki_dir, std::move(db).value(), std::move(keyring));
  if (auto r = load_connections(state->db, state->passwords, state->connections); !r.ok())
    return with_context("failed to load connections", r.error());
  if (auto r = load_monitors(state->db, state->monitors); !r.ok())
    return with_context("failed to load monitors", r.error());
  if (auto r = load_saved_nodes(state->db, state->saved_nodes); !r.ok())
    return with_context("failed to load saved nodes", r.error());
  // Settings come last and cannot fail; an unreadable setting takes its default.
  state->settings.set(load_connection_settings(state->db));
  return state;
}

}  // namespace vellora::app
