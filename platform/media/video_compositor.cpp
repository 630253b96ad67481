#include "platform/media/video_compositor.h"

namespace platform::media {

std::shared_ptr<RenderContext> RenderContext::create(int width, int height) {
    return std::shared_ptr<RenderContext>(new RenderContext(width, height));
}

std::shared_ptr<Image> RenderContext::new_pixel_buffer() {
    Image image;
    {
        std::lock_guard lock(m_mutex);
        if (!m_free.empty()) {
            image = std::move(m_free.back());
            m_free.pop_back();
        }
    }
    if (image.empty()) {
        auto made = Image::create(PixelFormat::Nv12, m_width, m_height, YuvMatrix::Bt709);
        if (!made) return nullptr;
        image = std::move(*made);
    }
    // The buffer comes back to the pool when its last user lets go, so a long export reuses a
    // handful of frames instead of allocating one per output frame.
    std::weak_ptr<RenderContext> pool = weak_from_this();
    return std::shared_ptr<Image>(new Image(std::move(image)), [pool](Image* img) {
        if (auto ctx = pool.lock()) {
            std::lock_guard lock(ctx->m_mutex);
            if (ctx->m_free.size() < 64) ctx->m_free.push_back(std::move(*img));
        }
        delete img;
    });
}

CompositionRequest::CompositionRequest(std::int64_t index, MediaTime time,
                                       std::map<std::int32_t, std::shared_ptr<Image const>> frames,
                                       std::shared_ptr<RenderContext> context, Done done)
    : m_index(index), m_time(time), m_frames(std::move(frames)), m_context(std::move(context)), m_done(std::move(done)) {}

std::shared_ptr<Image const> CompositionRequest::source_frame(std::int32_t track_id) const {
    auto it = m_frames.find(track_id);
    return it == m_frames.end() ? nullptr : it->second;
}

std::vector<std::int32_t> CompositionRequest::source_track_ids() const {
    std::vector<std::int32_t> ids;
    for (auto const& [id, frame] : m_frames) ids.push_back(id);
    return ids;
}

bool CompositionRequest::claim() {
    bool expected = false;
    return m_claimed.compare_exchange_strong(expected, true);
}

void CompositionRequest::finish(std::shared_ptr<Image> frame) {
    if (!claim()) return;
    if (!frame || frame->format() != PixelFormat::Nv12 || frame->width() != m_context->width() ||
        frame->height() != m_context->height()) {
        m_error = CompositorError{"the compositor finished a frame of the wrong format or size", "Fendra", 3};
        m_outcome.store(Outcome::Failed);
    } else {
        m_picture = std::move(frame);
        m_outcome.store(Outcome::Finished);
    }
    if (m_done) m_done(*this);
}

void CompositionRequest::finish_with_error(CompositorError error) {
    if (!claim()) return;
    m_error = std::move(error);
    m_outcome.store(Outcome::Failed);
    if (m_done) m_done(*this);
}

void CompositionRequest::finish_cancelled() {
    if (!claim()) return;
    m_outcome.store(Outcome::Cancelled);
    if (m_done) m_done(*this);
}

}  // namespace platform::media
