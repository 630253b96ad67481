#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/image.h"
#include "platform/media/media_time.h"

// The custom compositor protocol of an export: the session hands every output frame to a
// compositor as a request holding the frame's time and its source frames; the compositor
// finishes it once with a picture, an error or a cancellation, from any thread.
namespace platform::media {

// The four-character code 420v: bi-planar 4:2:0, video range (our PixelFormat::Nv12).
inline constexpr std::uint32_t kPixelFormat420v = 875704438;

struct PixelBufferAttributes {
    std::vector<std::uint32_t> pixel_formats;
};

// Hands out NV12 buffers of the render size, reusing the ones the encoder is done with.
// Thread: any thread.
class RenderContext : public std::enable_shared_from_this<RenderContext> {
public:
    static std::shared_ptr<RenderContext> create(int width, int height);
    int width() const { return m_width; }
    int height() const { return m_height; }
    // A buffer (pixels not cleared); null when it cannot be allocated.
    std::shared_ptr<Image> new_pixel_buffer();

private:
    RenderContext(int w, int h) : m_width(w), m_height(h) {}
    int m_width, m_height;
    std::mutex m_mutex;
    std::vector<Image> m_free;
};

struct CompositorError {
    std::string description;
    std::string domain;
    std::int64_t code = 0;
};

// One output frame's request. Finishing it more than once keeps the first outcome.
// Thread: any thread.
class CompositionRequest : public std::enable_shared_from_this<CompositionRequest> {
public:
    enum class Outcome { Pending, Finished, Failed, Cancelled };
    using Done = std::function<void(CompositionRequest&)>;

    CompositionRequest(std::int64_t index, MediaTime time, std::map<std::int32_t, std::shared_ptr<Image const>> frames,
                       std::shared_ptr<RenderContext> context, Done done);

    std::int64_t frame_index() const { return m_index; }
    MediaTime composition_time() const { return m_time; }
    // The track's NV12 frame shown at this time (upright, at its coded size), null in a gap or
    // for a track the frame's instruction does not list.
    std::shared_ptr<Image const> source_frame(std::int32_t track_id) const;
    std::vector<std::int32_t> source_track_ids() const;
    RenderContext& render_context() const { return *m_context; }

    void finish(std::shared_ptr<Image> frame);
    void finish_with_error(CompositorError error);
    void finish_cancelled();

    Outcome outcome() const { return m_outcome.load(); }
    std::shared_ptr<Image> const& picture() const { return m_picture; }
    CompositorError const& error() const { return m_error; }

private:
    bool claim();
    std::int64_t m_index;
    MediaTime m_time;
    std::map<std::int32_t, std::shared_ptr<Image const>> m_frames;
    std::shared_ptr<RenderContext> m_context;
    Done m_done;
    std::atomic<bool> m_claimed{false};
    std::atomic<Outcome> m_outcome{Outcome::Pending};
    std::shared_ptr<Image> m_picture;
    CompositorError m_error;
};

// What a custom compositor implements. start_request must return at once; the work runs
// elsewhere (the row pool) and finishes the request there.
class VideoCompositor {
public:
    virtual ~VideoCompositor() = default;
    virtual PixelBufferAttributes source_pixel_buffer_attributes() const { return {{kPixelFormat420v}}; }
    virtual std::uint32_t required_pixel_format_for_render_context() const { return kPixelFormat420v; }
    virtual void render_context_changed(RenderContext const&) {}
    virtual void start_request(std::shared_ptr<CompositionRequest> request) = 0;
    virtual void cancel_all_pending_requests() {}
};

}  // namespace platform::media
