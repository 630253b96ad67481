#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/shell/headless_driver.h"
#include "platform/shell/log.h"
#include "platform/shell/sql.h"

namespace platform::shell {
namespace {

fs::TempDir make_temp() {
    auto dir = fs::TempDir::create("shell-test");
    VERIFY(dir.has_value());
    return std::move(*dir);
}

Context context_in(std::filesystem::path const& dir) {
    Context context;
    context.config.product_name = "Fendra";
    context.config.identifier = "dev.test.desktop";
    context.paths.app_data_dir = dir / "data";
    context.paths.app_config_dir = dir / "config";
    context.paths.app_log_dir = dir / "logs";
    return context;
}

std::string read_log_text(std::filesystem::path const& path) {
    auto text = fs::read_file(path);
    return text ? *text : std::string("<missing>");
}

TEST(LogFacility, WritesFormattedLinesDropsOffTargetsAndRotatesAtTheLimit) {
    auto dir = make_temp();
    LogConfig config;
    config.to_stdout = false;
    config.off_targets = {std::string(kSqlQueryTarget)};
    config.formatter = [](LogRecord const& r) { return fmt::format("<{}|{}|{}>", r.target, log_level_name(r.level), r.message); };
    config.max_file_bytes = 100;
    Builder builder;
    builder.facility(std::make_unique<LogFacility>(config));
    auto app = builder.build(context_in(dir.path()), make_headless_backend());
    ASSERT_TRUE(app) << app.error();
    auto* facility = (*app)->facility<LogFacility>();
    EXPECT_EQ(facility->file_path(), dir.path() / "logs" / "Fendra.log");
    log(LogLevel::Info, "fendra", "first");
    log(LogLevel::Debug, "sql::query", "dropped");
    log(LogLevel::Debug, "sql::query::inner", "dropped too");
    log(LogLevel::Warn, "sql::queryish", "kept");
    EXPECT_EQ(read_log_text(facility->file_path()), "<fendra|INFO|first>\n<sql::queryish|WARN|kept>\n");
    // 46 bytes so far; a 71-byte line would pass 100, so the file starts afresh.
    log(LogLevel::Error, "x", std::string(60, 'a'));
    EXPECT_EQ(read_log_text(facility->file_path()), "<x|ERROR|" + std::string(60, 'a') + ">\n");
    auto previous = facility->file_path();
    previous += ".1";
    EXPECT_EQ(read_log_text(previous), "<fendra|INFO|first>\n<sql::queryish|WARN|kept>\n");
}

TEST(LogFacility, AFileThatCannotBeReopenedIsReportedOnceAndRetried) {
    auto dir = make_temp();
    LogConfig config;
    config.to_stdout = false;
    config.formatter = [](LogRecord const& r) { return std::string(r.message); };
    config.max_file_bytes = 10;
    Builder builder;
    builder.facility(std::make_unique<LogFacility>(config));
    auto app = builder.build(context_in(dir.path()), make_headless_backend());
    ASSERT_TRUE(app) << app.error();
    auto logs = dir.path() / "logs";
    log(LogLevel::Info, "t", "before");
    // The log folder becomes a file: neither the rotation's move nor the reopening can succeed.
    std::filesystem::remove_all(logs);
    ASSERT_TRUE(fs::write_file_atomic(logs, "not a folder"));
    ::testing::internal::CaptureStderr();
    log(LogLevel::Info, "t", "lost one");
    log(LogLevel::Info, "t", "lost two");
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "failed to reopen the log file " + (logs / "Fendra.log").string() +
                        ": Not a directory; retrying with each record\n");
    std::filesystem::remove(logs);
    std::filesystem::create_directories(logs);
    log(LogLevel::Info, "t", "back");
    EXPECT_EQ(read_log_text(logs / "Fendra.log"), "back\n");
}

std::vector<Migration> sample_migrations() {
    return {
        Migration{1, "create_things", "CREATE TABLE IF NOT EXISTS things (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"},
        Migration{2, "create_parts",
                  "CREATE TABLE IF NOT EXISTS parts (id INTEGER PRIMARY KEY, thing_id INTEGER NOT NULL "
                  "REFERENCES things(id) ON DELETE CASCADE);"},
    };
}

TEST(SqlFacility, MigratesOnceRefusesChangedMigrationsAndBindsEveryValue) {
    auto dir = make_temp();
    auto path = dir.path() / "a.db";
    {
        auto db = SqliteDatabase::open(path);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE((*db)->migrate(sample_migrations()));
        ASSERT_TRUE((*db)->migrate(sample_migrations()));  // nothing left to do
        auto inserted = (*db)->execute("INSERT INTO things (name) VALUES (?)", Json::array({"x'); DROP TABLE things; --"}));
        ASSERT_TRUE(inserted) << inserted.error();
        EXPECT_EQ(inserted->dump(), R"({"rowsAffected":1,"lastInsertId":1})");
        auto rows = (*db)->select("SELECT id, name FROM things WHERE id = $1", Json::array({1}));
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(rows->dump(), R"([{"id":1,"name":"x'); DROP TABLE things; --"}])");
        // Foreign keys are enforced on every connection.
        auto orphan = (*db)->execute("INSERT INTO parts (thing_id) VALUES (?)", Json::array({42}));
        ASSERT_FALSE(orphan);
        EXPECT_NE(orphan.error().find("FOREIGN KEY constraint failed"), std::string::npos) << orphan.error();
        auto two = (*db)->execute("SELECT 1; SELECT 2", Json::array());
        ASSERT_FALSE(two);
        EXPECT_EQ(two.error(), "error returned from database: only one statement may be run per call");
        auto count = (*db)->select("SELECT ?", Json::array({1, 2}));
        ASSERT_FALSE(count);
        EXPECT_EQ(count.error(), "the query takes 1 values but 2 were given");
    }
    auto db = SqliteDatabase::open(path);
    ASSERT_TRUE(db);
    auto changed = sample_migrations();
    changed[1].sql += " ";
    auto refused = (*db)->migrate(changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "migration 2 was previously applied but has been modified");
}

TEST(SqlFacility, FailingMigrationRollsBackAndFailsTheBuild) {
    auto dir = make_temp();
    auto context = context_in(dir.path());
    context.config.plugins["sql"] = Json{{"preload", {"sqlite:app.db"}}};
    SqlConfig config;
    config.migrations["sqlite:app.db"] = {Migration{1, "ok", "CREATE TABLE a (x INTEGER);"},
                                          Migration{2, "broken", "CREATE TABLE b (x INTEGER); CREATE TABLE a (y);"}};
    Builder builder;
    builder.facility(std::make_unique<SqlFacility>(config));
    auto app = builder.build(context, make_headless_backend());
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(),
              "failed to start facility sql: migration of sqlite:app.db failed: while executing migration 2: "
              "table a already exists");
    auto db = SqliteDatabase::open(dir.path() / "config" / "app.db");
    ASSERT_TRUE(db);
    auto tables = (*db)->select("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('a', 'b') ORDER BY name",
                                Json::array());
    ASSERT_TRUE(tables);
    EXPECT_EQ(tables->dump(), R"([{"name":"a"}])");
}

TEST(SqlFacility, FrontEndCommandsLoadExecuteSelectClose) {
    auto dir = make_temp();
    auto context = context_in(dir.path());
    context.config.plugins["sql"] = Json{{"preload", {"sqlite:app.db"}}};
    SqlConfig config;
    config.migrations["sqlite:app.db"] = sample_migrations();
    Builder builder;
    builder.facility(std::make_unique<SqlFacility>(config));
    auto app = builder.build(context, make_headless_backend());
    ASSERT_TRUE(app) << app.error();
    HeadlessDriver driver(**app);
    driver.start();
    EXPECT_EQ(driver.invoke("plugin:sql|load", Json{{"db", "sqlite:app.db"}}).value, Json("sqlite:app.db"));
    auto inserted = driver.invoke("plugin:sql|execute",
                                  Json{{"db", "sqlite:app.db"}, {"query", "INSERT INTO things (name) VALUES ($1)"},
                                       {"values", {"café"}}});
    EXPECT_TRUE(inserted.ok) << inserted.value;
    auto rows = driver.invoke("plugin:sql|select", Json{{"db", "sqlite:app.db"}, {"query", "SELECT * FROM things"}});
    EXPECT_EQ(rows.value.dump(), R"([{"id":1,"name":"café"}])");
    auto escape = driver.invoke("plugin:sql|load", Json{{"db", "sqlite:../../etc/x.db"}});
    EXPECT_FALSE(escape.ok);
    EXPECT_EQ(escape.value,
              Json("database address must name a file inside the application configuration directory: "
                   "sqlite:../../etc/x.db"));
    EXPECT_EQ(driver.invoke("plugin:sql|close", Json{{"db", "sqlite:app.db"}}).value, Json(true));
    auto closed = driver.invoke("plugin:sql|select", Json{{"db", "sqlite:app.db"}, {"query", "SELECT 1"}});
    EXPECT_EQ(closed.value, Json("database sqlite:app.db not loaded"));
}

}  // namespace
}  // namespace platform::shell
