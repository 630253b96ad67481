#include "src/db/migrations.h"

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace fendra::db {
namespace {

using platform::shell::Json;
using platform::shell::SqliteDatabase;

std::filesystem::path testdata(char const* name) {
    return std::filesystem::path(FENDRA_SOURCE_DIR) / "src/db/testdata" / name;
}

// Runs SQL through the sqlite3 program, the independent reader of the file.
std::string sqlite3_cli(std::filesystem::path const& db, std::string const& sql) {
    auto out = platform::process::run({.program = "sqlite3", .args = {db.string()}, .stdin_bytes = sql});
    VERIFY(out.has_value());
    EXPECT_TRUE(out->success()) << out->stderr_bytes;
    return out->stdout_bytes;
}

struct Fixture {
    platform::fs::TempDir dir;
    std::filesystem::path db_path;
};

Fixture make_fixture() {
    auto dir = platform::fs::TempDir::create("db-test");
    VERIFY(dir.has_value());
    auto path = dir->path() / "fendra.db";
    return Fixture{std::move(*dir), path};
}

std::vector<platform::shell::Migration> first(std::size_t count) {
    auto all = app_database_migrations();
    all.resize(count);
    return all;
}

TEST(AppDatabase, FreshDatabaseHasTheWholeSchemaAtVersionSix) {
    auto f = make_fixture();
    {
        auto db = SqliteDatabase::open(f.db_path);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE((*db)->migrate(app_database_migrations()));
    }
    auto queries = platform::fs::read_file(testdata("schema_queries.sql"));
    auto expected = platform::fs::read_file(testdata("schema_v6.txt"));
    ASSERT_TRUE(queries && expected);
    EXPECT_EQ(sqlite3_cli(f.db_path, *queries), *expected);
}

TEST(AppDatabase, VersionOneRowsMoveIntoProjectsWithTheirIds) {
    auto f = make_fixture();
    {
        auto db = SqliteDatabase::open(f.db_path);
        ASSERT_TRUE(db);
        ASSERT_TRUE((*db)->migrate(first(1)));
    }
    sqlite3_cli(f.db_path,
                "INSERT INTO recent_projects (id, name, project_dir, is_untitled, last_opened_at) VALUES "
                "(3, 'Demo', '/home/u/Demo', 0, '2024-01-02 03:04:05'), "
                "(7, 'Untitled', '/home/u/Untitled', 1, '2024-02-03 04:05:06');");
    {
        auto db = SqliteDatabase::open(f.db_path);
        ASSERT_TRUE(db);
        auto migrated = (*db)->migrate(app_database_migrations());
        ASSERT_TRUE(migrated) << migrated.error();
    }
    EXPECT_EQ(sqlite3_cli(f.db_path,
                          "SELECT id, name, project_dir, is_untitled, last_opened_at, last_modified_at IS NULL, "
                          "created_at IS NOT NULL FROM projects ORDER BY id;"),
              "3|Demo|/home/u/Demo|0|2024-01-02 03:04:05|1|1\n7|Untitled|/home/u/Untitled|1|2024-02-03 04:05:06|1|1\n");
    EXPECT_EQ(sqlite3_cli(f.db_path, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%recent_projects%';"), "0\n");
    EXPECT_EQ(sqlite3_cli(f.db_path, "SELECT max(version) FROM _fendra_migrations;"), "6\n");
    // A new project continues after the highest copied id.
    sqlite3_cli(f.db_path, "INSERT INTO projects (name, project_dir) VALUES ('New', '/home/u/New');");
    EXPECT_EQ(sqlite3_cli(f.db_path, "SELECT id FROM projects WHERE name = 'New';"), "8\n");
}

TEST(AppDatabase, VersionThreeVoicesGetAnEmptyTranscript) {
    auto f = make_fixture();
    {
        auto db = SqliteDatabase::open(f.db_path);
        ASSERT_TRUE(db);
        ASSERT_TRUE((*db)->migrate(first(3)));
    }
    sqlite3_cli(f.db_path, "INSERT INTO voices (name) VALUES ('mine'), ('yours');");
    {
        auto db = SqliteDatabase::open(f.db_path);
        ASSERT_TRUE(db);
        ASSERT_TRUE((*db)->migrate(app_database_migrations()));
    }
    EXPECT_EQ(sqlite3_cli(f.db_path, "SELECT name, quote(transcript) FROM voices ORDER BY id;"), "mine|''\nyours|''\n");
}

TEST(AppDatabase, ConstraintsHoldOnTheApplicationsConnection) {
    auto f = make_fixture();
    auto db = SqliteDatabase::open(f.db_path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->migrate(app_database_migrations()));
    auto& d = **db;
    auto exec = [&](std::string const& sql, Json values = Json::array()) { return d.execute(sql, values); };
    EXPECT_TRUE(exec("INSERT INTO recordings (id, unique_str, sources, created_at_ms) VALUES ('a', 'u1', '[]', 1)"));
    auto duplicate = exec("INSERT INTO recordings (id, unique_str, sources, created_at_ms) VALUES ('b', 'u1', '[]', 2)");
    ASSERT_FALSE(duplicate);
    EXPECT_NE(duplicate.error().find("UNIQUE constraint failed: recordings.unique_str"), std::string::npos);
    EXPECT_TRUE(exec("INSERT INTO projects (name, project_dir) VALUES ('a', '/p'), ('b', '/p')"));

    ASSERT_TRUE(exec("INSERT INTO app_sessions VALUES ('s1', '/p', 1, 1)"));
    auto orphan = exec(
        "INSERT INTO edit_segments (app_session_id, project_path, segment_type, track_id, track_key, file_id, "
        "stream_id, start_ms, end_ms, payload_json) VALUES ('s1', '/p', 'audio', 9, '1:0', 1, 0, 0, 10, '{}')");
    ASSERT_FALSE(orphan);
    EXPECT_NE(orphan.error().find("FOREIGN KEY constraint failed"), std::string::npos);

    ASSERT_TRUE(exec("INSERT INTO edit_tracks (app_session_id, track_id, project_path, track_key, file_id, stream_id, "
                     "media_type, track_order, timeline_json, updated_at_ms) VALUES ('s1', 9, '/p', '1:0', 1, 0, "
                     "'audio', 0, '{}', 1)"));
    auto second_key = exec("INSERT INTO edit_tracks (app_session_id, track_id, project_path, track_key, file_id, "
                           "stream_id, media_type, track_order, timeline_json, updated_at_ms) VALUES ('s1', 10, '/p', "
                           "'1:0', 1, 0, 'audio', 1, '{}', 1)");
    ASSERT_FALSE(second_key);
    ASSERT_TRUE(exec(
        "INSERT INTO edit_segments (app_session_id, project_path, segment_type, track_id, track_key, file_id, "
        "stream_id, start_ms, end_ms, payload_json) VALUES ('s1', '/p', 'audio', 9, '1:0', 1, 0, 0, 10, '{}')"));
    ASSERT_TRUE(exec("INSERT INTO edit_transcription_words VALUES ('w1', 's1', 1, 0, 5, 'hi', 0.9, 0)"));
    ASSERT_TRUE(exec("INSERT INTO edit_project_files (app_session_id, project_path, file_id, file_path) VALUES "
                     "('s1', '/p', 1, 'a.mov')"));
    ASSERT_TRUE(exec("INSERT INTO edit_outdated_ranges (app_session_id, project_path, track_key, start_ms, end_ms, "
                     "reason, created_at_ms) VALUES ('s1', '/p', '1:0', 0, 5, 'edit', 1)"));
    // Deleting the session takes every row that hangs on it.
    ASSERT_TRUE(exec("DELETE FROM app_sessions WHERE id = ?", Json::array({"s1"})));
    auto left = d.select(
        "SELECT (SELECT count(*) FROM edit_tracks) + (SELECT count(*) FROM edit_segments) + "
        "(SELECT count(*) FROM edit_transcription_words) + (SELECT count(*) FROM edit_project_files) + "
        "(SELECT count(*) FROM edit_outdated_ranges) AS n",
        Json::array());
    ASSERT_TRUE(left);
    EXPECT_EQ(left->dump(), R"([{"n":0}])");
}

TEST(AppDatabase, ProjectsTableWithoutVersionSixMakesTheMigrationFail) {
    auto f = make_fixture();
    {
        auto db = SqliteDatabase::open(f.db_path);
        ASSERT_TRUE(db);
        ASSERT_TRUE((*db)->migrate(first(5)));
    }
    sqlite3_cli(f.db_path, "CREATE TABLE projects (id INTEGER PRIMARY KEY);");
    auto db = SqliteDatabase::open(f.db_path);
    ASSERT_TRUE(db);
    auto refused = (*db)->migrate(app_database_migrations());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "while executing migration 6: table projects already exists");
    // Nothing of the failed step stays: recent_projects is still there.
    EXPECT_EQ(sqlite3_cli(f.db_path, "SELECT count(*) FROM sqlite_master WHERE name = 'recent_projects';"), "1\n");
}

// Twenty processes starting at once on a fresh data folder all set the database up: the
// migrations run one process at a time, and every process finds them applied.
TEST(AppDatabase, TwentyProcessesStartingOnAFreshFolderAllMigrate) {
    auto dir = platform::fs::TempDir::create("db-race");
    ASSERT_TRUE(dir);
    std::string harness = std::string(FENDRA_BUILD_DIR) + "/src/invoke/fendra-invoke";
    std::vector<platform::process::Child> children;
    for (int i = 0; i < 20; ++i) {
        auto child = platform::process::spawn(
            {.program = harness, .args = {"--app-data", dir->path().string(), "app_get_environment", "{}"}});
        ASSERT_TRUE(child) << child.error();
        children.push_back(std::move(*child));
    }
    int failed = 0;
    std::string first_failure;
    for (auto& child : children) {
        auto out = child.wait();
        ASSERT_TRUE(out) << out.error();
        if (!out->success() || out->stdout_bytes.find(R"({"ok":"release"})") == std::string::npos) {
            ++failed;
            if (first_failure.empty()) first_failure = out->stdout_bytes + out->stderr_bytes;
        }
    }
    EXPECT_EQ(failed, 0) << first_failure;
    EXPECT_EQ(sqlite3_cli(dir->path() / "fendra.db", "SELECT COUNT(*) FROM _fendra_migrations WHERE success;\n"),
              "6\n");
}

}  // namespace
}  // namespace fendra::db
