#pragma once
// The setup hook: chooses and creates the data directory, opens "vellora.db" and loads the stored
// connections, monitor groups, saved nodes and settings into a new AppState. The window shell and
// the headless driver call it once at start, before the first command.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "vellora/identity.h"
#include "app/state.h"
#include "runtime/result.h"

namespace vellora::app {

struct SetupPaths {
  // The application data directory; nullopt when no data or home directory can be found.
  std::optional<std::filesystem::path> data_dir;
  // The system's temporary directory; its "vellora" is the fallback data directory.
  std::filesystem::path temp_dir;

  // $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with the application identifier;
  // the temporary directory from $TMPDIR, else /tmp.
  static SetupPaths from_environment();
};

// Creates the data directory and the folders missing above it (0700 whatever the umask; an existing
// data directory loses group and other permissions, the folders above keep theirs) and answers it.
// Since the database holds passwords, the data directory, its "pki", "vellora.db" and the
// database's journal files must be this user's when they exist: otherwise "failed to open database:
// {path} is owned by user {name}, not by the current user". The fallback in the temporary directory
// must moreover be a real directory.
Result<std::filesystem::path> prepare_data_dir(const SetupPaths& paths);

// Builds the shared state, with the connections' passwords kept in `keyring` when there is one
// (see PasswordStore). Fails with one of "failed to open database: {}", "failed to load
// connections: {}", "failed to load monitors: {}", "failed to load saved nodes: {}".
Result<std::shared_ptr<AppState>> setup(const SetupPaths& paths,
                                        std::shared_ptr<Keyring> keyring = nullptr);

// The loading steps of `setup`, each reading its table under the database lock and filling the
// map after releasing it. Failures carry the database's text without context. Loading the
// connections takes their passwords from `passwords` and empties the column of each password it
// moved into the keyring (a failure there leaves the column for the next start).
Result<void> load_connections(DbMutex& db, PasswordStore& passwords, ConnectionMap& out);
Result<void> load_monitors(DbMutex& db, MonitorMap& out);
Result<void> load_saved_nodes(DbMutex& db, SavedNodeMap& out);

}  // namespace vellora::app
