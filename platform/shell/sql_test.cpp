#include "platform/shell/sql.h"

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/shell/headless_driver.h"

namespace platform::shell {
namespace {

// Statements that would reach files outside the database are refused, however they are written;
// nothing is created where they point.
TEST(SqlFacility, StatementsReachingOtherFilesAreRefused) {
    auto dir = fs::TempDir::create("sql-refuse").value();
    auto db = SqliteDatabase::open(dir.path() / "app.db").value();
    auto outside = dir.path() / "outside";
    std::filesystem::create_directories(outside);
    auto target = (outside / "x.db").string();
    std::vector<std::string> statements = {
        "ATTACH DATABASE '" + target + "' AS x",
        "  /* a comment */ attach   '" + target + "' as \"x\"",
        "ATTACH 'file:" + target + "?mode=rwc' AS x",
        "DETACH DATABASE main",
        "VACUUM INTO '" + target + "'",
        "PRAGMA temp_store_directory = '" + outside.string() + "'",
        "pragma DATA_STORE_DIRECTORY = '" + outside.string() + "'",
        "SELECT load_extension('/nonexistent/ext.so')",
    };
    for (auto const& statement : statements) {
        SCOPED_TRACE(statement);
        auto r = db->execute(statement, Json::array());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("error returned from database: ")) << r.error();
    }
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    // Ordinary work goes on.
    ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER)", Json::array()));
    ASSERT_TRUE(db->execute("PRAGMA foreign_keys = ON", Json::array()));
    EXPECT_EQ(db->select("PRAGMA user_version", Json::array()).value().dump(), R"([{"user_version":0}])");
}

Context sql_context_in(std::filesystem::path const& dir) {
    Context context;
    context.config.product_name = "Fendra";
    context.config.identifier = "dev.test.desktop";
    context.paths.app_data_dir = dir / "data";
    context.paths.app_config_dir = dir / "config";
    context.paths.app_log_dir = dir / "logs";
    return context;
}

// A link placed in the configuration directory, as the database file or as a folder on its way,
// is refused instead of followed; a configuration directory that is itself reached through a
// link still works.
TEST(SqlFacility, LinksBelowTheConfigurationDirectoryAreNotFollowed) {
    auto dir = fs::TempDir::create("sql-links").value();
    auto real_config = dir.path() / "real-config";
    std::filesystem::create_directories(real_config);
    std::filesystem::create_symlink(real_config, dir.path() / "config");
    auto victim = dir.path() / "victim.db";
    ASSERT_TRUE(fs::write_file_atomic(victim, ""));
    std::filesystem::create_symlink(victim, real_config / "linked.db");
    std::filesystem::create_directories(dir.path() / "elsewhere");
    std::filesystem::create_symlink(dir.path() / "elsewhere", real_config / "sub");

    Builder builder;
    builder.facility(std::make_unique<SqlFacility>(SqlConfig{}));
    auto app = builder.build(sql_context_in(dir.path()), make_headless_backend());
    ASSERT_TRUE(app) << app.error();
    HeadlessDriver driver(**app);
    driver.start();
    for (char const* address : {"sqlite:linked.db", "sqlite:sub/x.db"}) {
        SCOPED_TRACE(address);
        auto loaded = driver.invoke("plugin:sql|load", Json{{"db", address}});
        EXPECT_FALSE(loaded.ok) << loaded.value;
    }
    EXPECT_EQ(std::filesystem::file_size(victim), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "elsewhere"));
    EXPECT_EQ(driver.invoke("plugin:sql|load", Json{{"db", "sqlite:app.db"}}).value, Json("sqlite:app.db"));
    EXPECT_TRUE(std::filesystem::exists(real_config / "app.db"));
}

}  // namespace
}  // namespace platform::shell
