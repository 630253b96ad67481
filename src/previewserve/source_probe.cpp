#include "src/previewserve/source_probe.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "src/media_tools/text_util.h"

namespace fendra::previewserve {

using platform::fail;
using platform::Result;

namespace {

constexpr std::size_t kPngReadBuffer = 32 * 1024;

std::uint32_t crc32_of(std::uint8_t const* data, std::size_t n, std::uint32_t crc = 0) {
    static std::array<std::uint32_t, 256> const table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::uint32_t be32(std::uint8_t const* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The signature and the IHDR chunk that must follow it.
Result<std::pair<std::uint32_t, std::uint32_t>> read_png_header(std::FILE* f) {
    std::vector<char> buffer(kPngReadBuffer);
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    std::uint8_t head[8 + 8 + 13 + 4];
    std::size_t const got = std::fread(head, 1, sizeof head, f);
    std::setvbuf(f, nullptr, _IONBF, 0);
    static std::uint8_t const signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got < 8 || std::memcmp(head, signature, 8) != 0) return fail("invalid PNG signature");
    if (got < sizeof head) return fail("unexpected end of file in the IHDR chunk");
    if (be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0) return fail("the first chunk is not a 13-byte IHDR");
    if (crc32_of(head + 12, 4 + 13) != be32(head + 12 + 4 + 13)) return fail("IHDR CRC mismatch");
    std::uint32_t const w = be32(head + 16), h = be32(head + 20);
    if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return fail("invalid image size {}x{}", w, h);
    return std::pair{w, h};
}

std::uint32_t round_side(double v) {
    return static_cast<std::uint32_t>(std::max(std::round(v), 1.0));
}

}  // namespace

bool is_still_image_path(std::string const& path) {
    std::size_t const dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == "png";
}

Result<av_decode::VideoSourceDisplayInfo> load_still_image_metadata(std::string const& path) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) return fail("failed to open still image '{}': {}", path, std::strerror(errno));
    auto header = read_png_header(f.get());
    if (!header) return fail("failed to read png metadata '{}': {}", path, header.error());
    return av_decode::VideoSourceDisplayInfo{.width = std::max<std::uint32_t>(header->first, 1),
                                             .height = std::max<std::uint32_t>(header->second, 1),
                                             .rotation_degrees = 0};
}

Result<GraphVideoExportFormat> resolve_graph_video_export_format(graph::PreviewServeGraphV1 const& graph) {
    std::optional<std::string> source;
    for (auto const* list : {&graph.video_main, &graph.video_camera}) {
        for (auto const& seg : *list) {
            std::string trimmed{trim_blank(seg.abs_path)};
            if (!trimmed.empty()) {
                source = trimmed;
                break;
            }
        }
        if (source) break;
    }
    if (!source) return fail("no video source found for AVFoundation export");

    std::uint32_t width = 0, height = 0;
    double fps = 30;
    if (is_still_image_path(*source)) {
        auto info = TRY(load_still_image_metadata(*source));
        width = info.width;
        height = info.height;
    } else {
        {
            auto opened = TRY(av_decode::VideoSource::open(*source));
            auto const [w, h] = opened.transformed_natural_size();
            width = round_side(w);
            height = round_side(h);
        }
        auto opened = TRY(av_decode::VideoSource::open(*source));
        double const rate = opened.nominal_frame_rate;
        fps = std::isfinite(rate) && rate > 0 ? rate : 30.0;
        fps = std::clamp(fps, 1.0, 30.0);
    }
    double const w = std::max<std::uint32_t>(width, 1), h = std::max<std::uint32_t>(height, 1);
    double const s = std::min({1920.0 / w, 1080.0 / h, 1.0});
    auto side = [&](double v) {
        auto r = static_cast<std::uint32_t>(std::max(std::round(v * s), 2.0));
        return r % 2 ? r - 1 : r;
    };
    return GraphVideoExportFormat{.width = side(w), .height = side(h), .fps = fps};
}

}  // namespace fendra::previewserve
