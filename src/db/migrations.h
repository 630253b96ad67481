#pragma once

#include <vector>

#include "platform/shell/sql.h"

namespace fendra::db {

// The address of the application database, in the application configuration directory.
inline constexpr char const* kAppDatabase = "sqlite:fendra.db";

// The six schema steps of the application database, versions 1 to 6.
std::vector<platform::shell::Migration> app_database_migrations();

}  // namespace fendra::db
