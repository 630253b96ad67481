#include "src/previewserve/graph.h"

namespace fendra::previewserve::graph {

namespace {

constexpr std::string_view kKindNames[] = {"normal", "freezeFrame"};

platform::Result<PreviewServeVideoSegmentKindV1> kind_from_name(platform::json::Node const& node,
                                                                std::string_view name) {
    if (name == kKindNames[0]) return PreviewServeVideoSegmentKindV1::Normal;
    if (name == kKindNames[1]) return PreviewServeVideoSegmentKindV1::FreezeFrame;
    return platform::json::unknown_variant(node, name, kKindNames);
}

}  // namespace

platform::Result<PreviewServeVideoSegmentKindV1> read_video_segment_kind(platform::json::Node const& node) {
    auto const& j = node.json();
    if (j.is_string()) return kind_from_name(node, j.get_ref<std::string const&>());
    // The externally tagged form of a unit variant: exactly one key whose value is null.
    if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) return kind_from_name(node, j.begin().key());
    return platform::json::invalid_type(node, "enum PreviewServeVideoSegmentKindV1");
}

platform::json::Json write_video_segment_kind(PreviewServeVideoSegmentKindV1 const& kind) {
    return std::string(kKindNames[kind == PreviewServeVideoSegmentKindV1::Normal ? 0 : 1]);
}

}  // namespace fendra::previewserve::graph
