#include "src/previewserve/camera_overlay.h"

#include <gtest/gtest.h>

#include "src/previewserve/preview_server.h"

namespace fendra::previewserve::video_render {
namespace {

using platform::json::Json;

Json full() {
    return {{"enabled", true}, {"bubblePosition", "bottom-right"}, {"bubbleSizePercent", 0.24},
            {"bubblePaddingPercentMinSide", 0.04}};
}

struct ReadCase {
    char const* name;
    std::function<void(Json&)> edit;
    char const* error;  // empty: read
};

void PrintTo(ReadCase const& c, std::ostream* os) { *os << c.name; }

class CameraOverlayReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CameraOverlayReading, Table) {
    auto const& c = GetParam();
    Json v = full();
    c.edit(v);
    auto r = read_camera_overlay(&v);
    if (std::string(c.error).empty()) {
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(r->has_value());
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, CameraOverlayReading,
    ::testing::Values(
        ReadCase{"whole", [](Json&) {}, ""},
        ReadCase{"integer_size_is_a_float", [](Json& v) { v["bubbleSizePercent"] = 24; }, ""},
        ReadCase{"extra_key_ignored", [](Json& v) { v["shape"] = "circle"; }, ""},
        ReadCase{"missing_padding", [](Json& v) { v.erase("bubblePaddingPercentMinSide"); },
                 "missing field `bubblePaddingPercentMinSide`"},
        ReadCase{"missing_all_names_enabled_first", [](Json& v) { v = Json::object(); }, "missing field `enabled`"},
        ReadCase{"null_position", [](Json& v) { v["bubblePosition"] = nullptr; },
                 "invalid type: null, expected a string"},
        ReadCase{"null_enabled", [](Json& v) { v["enabled"] = nullptr; }, "invalid type: null, expected a boolean"},
        ReadCase{"size_as_text", [](Json& v) { v["bubbleSizePercent"] = "24"; },
                 "invalid type: string \"24\", expected f32"},
        ReadCase{"array_form_refused", [](Json& v) { v = Json::array({true, "top-left", 0.2, 0.04}); },
                 "invalid type: sequence, expected struct CameraOverlayOptions"}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(CameraOverlayReading, NullOrAbsentMeansNone) {
    Json null_value = nullptr;
    auto from_null = read_camera_overlay(&null_value);
    ASSERT_TRUE(from_null) << from_null.error();
    EXPECT_FALSE(from_null->has_value());
    auto absent = read_camera_overlay(nullptr);
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(absent->has_value());
    Json v = full();
    auto read = read_camera_overlay(&v);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ(**read, (CameraOverlayOptions{true, "bottom-right", 0.24f, 0.04f}));
}

TEST(CameraOverlayReading, ExportContextCarriesTheGivenOptions) {
    PreviewServeState state;
    CameraOverlayOptions given{true, "top-left", 0.3f, 0.05f};
    auto r = resolve_export_context(state, std::nullopt, PreviewServeGraphV1{}, given);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->camera.has_value());
    EXPECT_EQ(*r->camera, given);
    state.inner.with_lock([](PreviewServeInner& i) { i.graphs["s1"] = PreviewServeGraphV1{}; });
    r = resolve_export_context(state, std::string(" s1 "), std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->session_key, "s1");
    EXPECT_FALSE(r->camera.has_value());
}

}  // namespace
}  // namespace fendra::previewserve::video_render
