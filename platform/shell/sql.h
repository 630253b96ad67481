#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/app.h"

struct sqlite3;

namespace platform::shell {

// One schema step of a database. Only forward ("up") migrations exist.
struct Migration {
    std::int64_t version = 0;
    std::string description;
    std::string sql;
};

// The table in which applied migrations are recorded.
inline constexpr char const* kMigrationsTable = "_fendra_migrations";

// An open SQLite connection with foreign keys enforced.
// Thread: one thread at a time; SqlFacility serialises its users with the database's mutex.
class SqliteDatabase {
public:
    static Result<std::unique_ptr<SqliteDatabase>> open(std::filesystem::path const& path);
    ~SqliteDatabase();

    // Applies the migrations not yet recorded, in ascending version order, each in its own
    // transaction together with its record. A recorded migration whose SQL changed, or one
    // recorded as failed, is an error and nothing more is applied.
    Result<void> migrate(std::vector<Migration> migrations);

    // Runs one statement with its parameters bound (never spliced into the text). Answers
    // {"rowsAffected", "lastInsertId"}.
    Result<Json> execute(std::string const& query, Json const& values);
    // Runs one statement and answers its rows as objects keyed by column name.
    Result<Json> select(std::string const& query, Json const& values);

    sqlite3* handle() { return m_db; }

private:
    explicit SqliteDatabase(sqlite3* db) : m_db(db) {}
    Result<void> exec_script(std::string const& sql);
    sqlite3* m_db;
};

struct SqlConfig {
    // Migrations by database address ("sqlite:fendra.db").
    std::map<std::string, std::vector<Migration>> migrations;
};

// The SQL facility: opens the databases that the "sql" block lists under `preload` while it
// starts (applying their migrations), and serves the front end's load, execute, select and close.
// Addresses are "sqlite:<relative path>" in the application configuration directory, or
// "sqlite::memory:".
//
// Thread: the front-end commands run on blocking workers; each database has its own mutex, the
// map of open databases another.
class SqlFacility final : public Facility {
public:
    explicit SqlFacility(SqlConfig config);
    std::string_view name() const override { return "sql"; }
    Result<void> start(App& app) override;
    bool handle_command(App& app, std::string_view command, Invocation& invocation) override;

    // Opens (and migrates) a database by address; an open one is kept.
    Result<void> load(App const& app, std::string const& address);
    Result<Json> execute(std::string const& address, std::string const& query, Json const& values);
    Result<Json> select(std::string const& address, std::string const& query, Json const& values);
    // Closes one database, or all when the address is empty; false when none was open.
    bool close(std::string const& address);

    // The file of an address, validated (no absolute path, no "..").
    static Result<std::filesystem::path> database_path(App const& app, std::string const& address);

private:
    struct Open {
        std::mutex mutex;  // serialises the connection
        std::unique_ptr<SqliteDatabase> db;
    };
    Result<std::shared_ptr<Open>> find(std::string const& address);

    SqlConfig m_config;
    std::mutex m_mutex;  // guards m_open
    std::map<std::string, std::shared_ptr<Open>> m_open;
};

}  // namespace platform::shell
