#include "platform/shell/sql.h"

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <chrono>
#include <system_error>

#include "platform/fs/file_lock.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/log.h"

namespace platform::shell {

namespace {

constexpr std::string_view kAddressPrefix = "sqlite:";

struct StatementDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

std::string errmsg(sqlite3* db) { return sqlite3_errmsg(db); }

std::vector<unsigned char> checksum_of(std::string const& sql) {
    std::vector<unsigned char> digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), reinterpret_cast<unsigned char const*>(sql.data()), sql.size());
    return digest;
}

bool only_space(char const* text) {
    for (; text && *text; ++text)
        if (!std::isspace(static_cast<unsigned char>(*text))) return false;
    return true;
}

Result<Statement> prepare_single(sqlite3* db, std::string const& query) {
    sqlite3_stmt* raw = nullptr;
    char const* tail = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), static_cast<int>(query.size()), &raw, &tail) != SQLITE_OK) {
        return fail("error returned from database: {}", errmsg(db));
    }
    Statement statement(raw);
    if (!statement) return fail("error returned from database: the query holds no statement");
    if (!only_space(tail)) return fail("error returned from database: only one statement may be run per call");
    return statement;
}

Result<void> bind_values(sqlite3* db, sqlite3_stmt* statement, Json const& values) {
    if (!values.is_null() && !values.is_array()) return fail("query values must be an array");
    std::size_t count = values.is_array() ? values.size() : 0;
    int expected = sqlite3_bind_parameter_count(statement);
    if (static_cast<int>(count) != expected) {
        return fail("the query takes {} values but {} were given", expected, count);
    }
    for (std::size_t i = 0; i < count; ++i) {
        Json const& v = values[i];
        int index = static_cast<int>(i) + 1;
        int rc;
        if (v.is_null()) {
            rc = sqlite3_bind_null(statement, index);
        } else if (v.is_boolean()) {
            rc = sqlite3_bind_int64(statement, index, v.get<bool>() ? 1 : 0);
        } else if (v.is_number_integer() && !v.is_number_unsigned()) {
            rc = sqlite3_bind_int64(statement, index, v.get<std::int64_t>());
        } else if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return fail("value {} does not fit a database integer", index);
            rc = sqlite3_bind_int64(statement, index, static_cast<std::int64_t>(u));
        } else if (v.is_number_float()) {
            rc = sqlite3_bind_double(statement, index, v.get<double>());
        } else if (v.is_string()) {
            auto const& s = v.get_ref<std::string const&>();
            rc = sqlite3_bind_text(statement, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        } else {
            // Arrays and objects are stored as their JSON text.
            std::string text = v.dump();
            rc = sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) return fail("error returned from database: {}", errmsg(db));
    }
    return {};
}

Json column_value(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER: return Json(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
        case SQLITE_FLOAT: return Json(sqlite3_column_double(statement, column));
        case SQLITE_TEXT: {
            auto* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, column));
            return Json(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
        }
        case SQLITE_BLOB: {
            auto* data = static_cast<unsigned char const*>(sqlite3_column_blob(statement, column));
            Json bytes = Json::array();
            for (int i = 0; i < sqlite3_column_bytes(statement, column); ++i) bytes.push_back(data[i]);
            return bytes;
        }
        default: return Json(nullptr);
    }
}

// Statements that reach files other than the database itself are refused whatever their text
// says: ATTACH opens (and creates) any path, DETACH goes with it, VACUUM INTO writes a copy
// anywhere, and these pragmas move temporary or data files to other folders.
int authorize(void*, int action, char const* arg1, char const*, char const*, char const*) {
    switch (action) {
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
            return SQLITE_DENY;
        case SQLITE_PRAGMA: {
            std::string name = arg1 ? arg1 : "";
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (char const* refused : {"temp_store_directory", "data_store_directory"})
                if (name == refused) return SQLITE_DENY;
            return SQLITE_OK;
        }
        default:
            return SQLITE_OK;
    }
}

}  // namespace

Result<std::unique_ptr<SqliteDatabase>> SqliteDatabase::open(std::filesystem::path const& path) {
    sqlite3* raw = nullptr;
    // NOFOLLOW: a link in place of the database file (or its journal) is refused, not followed.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(path.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
        std::string message = raw ? errmsg(raw) : "out of memory";
        sqlite3_close(raw);
        return fail("failed to open database {}: {}", path.string(), message);
    }
    std::unique_ptr<SqliteDatabase> db(new SqliteDatabase(raw));
    sqlite3_busy_timeout(raw, 5000);
    TRY_VOID(db->exec_script("PRAGMA foreign_keys = ON;"));
    // No attached databases and no extensions, whatever a statement asks for.
    sqlite3_limit(raw, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_set_authorizer(raw, authorize, nullptr);
    return db;
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close(m_db); }

Result<void> SqliteDatabase::exec_script(std::string const& sql) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : errmsg(m_db);
        sqlite3_free(message);
        return fail("{}", text);
    }
    return {};
}

Result<void> SqliteDatabase::migrate(std::vector<Migration> migrations) {
    if (sodium_init() < 0) return fail("failed to initialise the checksum library");
    TRY_VOID(exec_script(fmt::format("CREATE TABLE IF NOT EXISTS {} ("
                                     "version BIGINT PRIMARY KEY, "
                                     "description TEXT NOT NULL, "
                                     "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                                     "success BOOLEAN NOT NULL, "
                                     "checksum BLOB NOT NULL, "
                                     "execution_time BIGINT NOT NULL);",
                                     kMigrationsTable)));
    struct Applied {
        bool success;
        std::vector<unsigned char> checksum;
    };
    std::map<std::int64_t, Applied> applied;
    {
        auto statement = TRY(prepare_single(
            m_db, fmt::format("SELECT version, success, checksum FROM {} ORDER BY version", kMigrationsTable)));
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            auto* blob = static_cast<unsigned char const*>(sqlite3_column_blob(statement.get(), 2));
            int size = sqlite3_column_bytes(statement.get(), 2);
            applied[sqlite3_column_int64(statement.get(), 0)] =
                Applied{sqlite3_column_int(statement.get(), 1) != 0, std::vector<unsigned char>(blob, blob + size)};
        }
    }
    std::sort(migrations.begin(), migrations.end(), [](auto& a, auto& b) { return a.version < b.version; });
    for (auto const& m : migrations) {
        auto checksum = checksum_of(m.sql);
        if (auto it = applied.find(m.version); it != applied.end()) {
            if (!it->second.success) return fail("migration {} is partially applied; fix and remove row from table", m.version);
            if (it->second.checksum != checksum) return fail("migration {} was previously applied but has been modified", m.version);
            continue;
        }
        auto started = std::chrono::steady_clock::now();
        TRY_VOID(exec_script("BEGIN IMMEDIATE;"));
        auto body = exec_script(m.sql);
        if (!body) {
            (void)exec_script("ROLLBACK;");
            return fail("while executing migration {}: {}", m.version, body.error());
        }
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
        auto record = TRY(prepare_single(
            m_db, fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                              "VALUES (?1, ?2, TRUE, ?3, ?4)",
                              kMigrationsTable)));
        sqlite3_bind_int64(record.get(), 1, m.version);
        sqlite3_bind_text(record.get(), 2, m.description.data(), static_cast<int>(m.description.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_blob(record.get(), 3, checksum.data(), static_cast<int>(checksum.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(record.get(), 4, static_cast<std::int64_t>(nanos.count()));
        if (sqlite3_step(record.get()) != SQLITE_DONE) {
            std::string message = errmsg(m_db);
            (void)exec_script("ROLLBACK;");
            return fail("while recording migration {}: {}", m.version, message);
        }
        record.reset();
        if (auto committed = exec_script("COMMIT;"); !committed) {
            (void)exec_script("ROLLBACK;");
            return fail("while committing migration {}: {}", m.version, committed.error());
        }
        log_format(LogLevel::Info, kSqlQueryTarget, "applied migration {} {}", m.version, m.description);
    }
    return {};
}

Result<Json> SqliteDatabase::execute(std::string const& query, Json const& values) {
    auto statement = TRY(prepare_single(m_db, query));
    TRY_VOID(bind_values(m_db, statement.get(), values));
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail("error returned from database: {}", errmsg(m_db));
    log(LogLevel::Debug, kSqlQueryTarget, query);
    return Json{{"rowsAffected", static_cast<std::int64_t>(sqlite3_changes64(m_db))},
                {"lastInsertId", static_cast<std::int64_t>(sqlite3_last_insert_rowid(m_db))}};
}

Result<Json> SqliteDatabase::select(std::string const& query, Json const& values) {
    auto statement = TRY(prepare_single(m_db, query));
    TRY_VOID(bind_values(m_db, statement.get(), values));
    Json rows = Json::array();
    int columns = sqlite3_column_count(statement.get());
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        Json row = Json::object();
        for (int c = 0; c < columns; ++c) row[sqlite3_column_name(statement.get(), c)] = column_value(statement.get(), c);
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return fail("error returned from database: {}", errmsg(m_db));
    log(LogLevel::Debug, kSqlQueryTarget, query);
    return rows;
}

SqlFacility::SqlFacility(SqlConfig config) : m_config(std::move(config)) {}

Result<std::filesystem::path> SqlFacility::database_path(App const& app, std::string const& address) {
    if (!address.starts_with(kAddressPrefix)) return fail("unsupported database address: {}", address);
    std::string rest = address.substr(kAddressPrefix.size());
    if (rest == ":memory:") return std::filesystem::path(":memory:");
    std::filesystem::path relative(rest);
    bool escapes = rest.empty() || relative.is_absolute() || rest.find('\0') != std::string::npos ||
                   std::any_of(relative.begin(), relative.end(), [](auto const& part) { return part == ".."; });
    if (escapes) return fail("database address must name a file inside the application configuration directory: {}", address);
    auto dir = app.app_config_dir();
    if (!dir) return fail("failed to find the application configuration directory: {}", dir.error());
    // The configuration directory itself may sit behind links (a home folder moved elsewhere);
    // resolving them here leaves the database opened without following any link below it.
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(*dir, error);
    auto base = error ? *dir : resolved;
    // No link below it either, as a folder on the way or as the file.
    auto at = base;
    for (auto const& part : relative) {
        at /= part;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(at, error)))
            return fail("database address must not lead through a link: {}", address);
    }
    return base / relative;
}

Result<void> SqlFacility::load(App const& app, std::string const& address) {
    {
        std::lock_guard lock(m_mutex);
        if (m_open.contains(address)) return {};
    }
    auto path = TRY(database_path(app, address));
    if (path != ":memory:") {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return fail("failed to create {}: {}", path.parent_path().string(), error.message());
    }
    // Other processes may set up the same database at the same moment (several instances
    // starting on a fresh data folder): the migrations run under a lock file beside it.
    std::optional<fs::FileLock> migrating;
    if (path != ":memory:") {
        auto locked = fs::FileLock::acquire(path.string() + ".lock");
        if (!locked) return fail("migration of {} failed: {}", address, locked.error());
        migrating.emplace(std::move(*locked));
    }
    auto db = TRY(SqliteDatabase::open(path));
    if (auto it = m_config.migrations.find(address); it != m_config.migrations.end()) {
        if (auto migrated = db->migrate(it->second); !migrated) {
            return fail("migration of {} failed: {}", address, migrated.error());
        }
    }
    migrating.reset();
    auto open = std::make_shared<Open>();
    open->db = std::move(db);
    std::lock_guard lock(m_mutex);
    m_open.emplace(address, std::move(open));
    return {};
}

Result<std::shared_ptr<SqlFacility::Open>> SqlFacility::find(std::string const& address) {
    std::lock_guard lock(m_mutex);
    auto it = m_open.find(address);
    if (it == m_open.end()) return fail("database {} not loaded", address);
    return it->second;
}

Result<Json> SqlFacility::execute(std::string const& address, std::string const& query, Json const& values) {
    auto open = TRY(find(address));
    std::lock_guard lock(open->mutex);
    return open->db->execute(query, values);
}

Result<Json> SqlFacility::select(std::string const& address, std::string const& query, Json const& values) {
    auto open = TRY(find(address));
    std::lock_guard lock(open->mutex);
    return open->db->select(query, values);
}

bool SqlFacility::close(std::string const& address) {
    std::lock_guard lock(m_mutex);
    if (address.empty()) {
        bool any = !m_open.empty();
        m_open.clear();
        return any;
    }
    return m_open.erase(address) > 0;
}

Result<void> SqlFacility::start(App& app) {
    Json const* block = app.config().plugin_block("sql");
    if (!block || !block->contains("preload")) return {};
    if (!(*block)["preload"].is_array()) return fail("`preload` of the sql block must be an array");
    for (auto const& address : (*block)["preload"]) {
        if (!address.is_string()) return fail("`preload` of the sql block must hold strings");
        TRY_VOID(load(app, address.get<std::string>()));
    }
    return {};
}

bool SqlFacility::handle_command(App& app, std::string_view command, Invocation& invocation) {
    if (command != "load" && command != "execute" && command != "select" && command != "close") return false;
    // The database work runs on a blocking worker; the page gets its answer from there.
    auto shared = std::make_shared<Invocation>(std::move(invocation));
    std::string name(command);
    runtime::Runtime::shared().run_blocking([this, &app, shared, name] {
        Json const& args = shared->payload.json;
        auto text = [&](char const* key) -> Result<std::string> {
            if (shared->payload.is_bytes || !args.is_object() || !args.contains(key) || !args[key].is_string())
                return fail("invalid args `{}` for command `{}`: expected a string", key, name);
            return args[key].get<std::string>();
        };
        Result<Json> outcome = fail("unreachable");
        if (name == "load") {
            auto db = text("db");
            if (!db) {
                outcome = std::unexpected(db.error());
            } else if (auto loaded = load(app, *db); !loaded) {
                outcome = std::unexpected(loaded.error());
            } else {
                outcome = Json(*db);
            }
        } else if (name == "close") {
            std::string db = args.is_object() && args.contains("db") && args["db"].is_string()
                                 ? args["db"].get<std::string>()
                                 : std::string();
            outcome = Json(close(db));
        } else {
            auto db = text("db");
            auto query = text("query");
            Json values = args.is_object() && args.contains("values") ? args["values"] : Json::array();
            if (!db) {
                outcome = std::unexpected(db.error());
            } else if (!query) {
                outcome = std::unexpected(query.error());
            } else {
                outcome = name == "execute" ? execute(*db, *query, values) : select(*db, *query, values);
            }
        }
        if (outcome) {
            shared->responder.resolve(std::move(*outcome));
        } else {
            shared->responder.reject(Json(outcome.error()));
        }
    });
    return true;
}

}  // namespace platform::shell
