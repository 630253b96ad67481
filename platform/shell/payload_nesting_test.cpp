#include "platform/shell/payload_nesting.h"

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "platform/shell/app.h"
#include "platform/shell/headless_driver.h"

namespace platform::shell {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PayloadNesting, TextDepthCountsBracketsOutsideStringsOnly) {
    struct Case {
        std::string text;
        std::size_t depth;
    };
    for (auto const& c : std::vector<Case>{
             {"1", 0},
             {"\"[[[\"", 0},
             {"{}", 1},
             {R"({"a":[1,{"b":[]}]})", 4},
             {R"({"a":"\"[[","b":[]})", 2},
             {R"(["\\",[]])", 2},
             {"]]]][", 1},
             {nested_arrays(50'000), 50'000},
         }) {
        EXPECT_EQ(text_nesting_depth(c.text), c.depth) << c.text.substr(0, 40);
        auto parsed = Json::parse(c.text, nullptr, false);
        if (!parsed.is_discarded()) EXPECT_EQ(value_nesting_depth(parsed), c.depth) << c.text.substr(0, 40);
    }
}

TEST(PayloadNesting, TheAppRefusesAPayloadDeeperThanTheLimitBeforeAnyHandler) {
    auto dir = fs::TempDir::create("nesting-test");
    ASSERT_TRUE(dir);
    Context context;
    context.config.product_name = "Fendra";
    context.config.identifier = "dev.test.nesting";
    context.paths.app_data_dir = dir->path() / "data";
    context.paths.app_config_dir = dir->path() / "config";
    context.paths.app_log_dir = dir->path() / "logs";
    Builder builder;
    int handled = 0;
    builder.invoke_handler([&](App&, Invocation& inv) {
        ++handled;
        inv.responder.resolve(Json(value_nesting_depth(inv.payload.json)));
        return true;
    });
    auto app = builder.build(context, make_headless_backend());
    ASSERT_TRUE(app) << app.error();
    HeadlessDriver driver(**app);
    driver.start();
    // The object of arguments counts as the first level.
    auto at_limit = driver.invoke("echo", Json{{"a", Json::parse(nested_arrays(kMaxPayloadNesting - 1))}});
    EXPECT_TRUE(at_limit.ok);
    EXPECT_EQ(at_limit.value, Json(kMaxPayloadNesting));
    auto deep = driver.invoke("echo", Json{{"a", Json::parse(nested_arrays(50'000))}});
    EXPECT_FALSE(deep.ok);
    EXPECT_EQ(deep.value, Json("the payload of echo nests deeper than 128 levels"));
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(*driver.stop(0), 0);
}

}  // namespace
}  // namespace platform::shell
