#pragma once
// The local database "vellora.db": opening it, its schema, the migrations of databases written by
// earlier versions and the filling-in of monitor groups for saved nodes that have none.
#include <filesystem>

#include "app/poison_mutex.h"
#include "app/sqlite.h"
#include "runtime/result.h"

namespace vellora::app {

// The one connection of the running program, behind its mutex.
using DbMutex = PoisonMutex<sqlite::Database>;

// Opens (creating when missing) and prepares the database at `path`: foreign keys on, schema,
// migrations, monitor-group fill-in and indexes. Answers the first failure's SQLite text; steps
// already done stay done in the file.
Result<sqlite::Database> open_database(const std::filesystem::path& path);

}  // namespace vellora::app
