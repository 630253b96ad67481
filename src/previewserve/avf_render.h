#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/base/result.h"
#include "src/previewserve/av_decode.h"

namespace fendra::previewserve {

// The identity of a file's content for the decoder and display-size caches: modification time
// in ns since the Unix epoch (absent when the system gives none, or one before the epoch) and
// length. Equal when the lengths match and the times are both absent or both equal.
struct SourceFileRevision {
    std::optional<unsigned __int128> modified_ns;
    std::uint64_t len = 0;
    bool operator==(SourceFileRevision const&) const = default;
};

// Error: "failed to stat source file '{}': {}" (follows symbolic links).
platform::Result<SourceFileRevision> source_file_revision(std::string const& path);

}  // namespace fendra::previewserve

// The render thread "previewserve-avf-render": all preview frame decoding runs on it, one job at
// a time in arrival order. It owns one decoder per source file and kind, reused while the file's
// revision stays the same. Callers on blocking workers send a job and wait for its reply.
namespace fendra::previewserve::avf_render {

using av_decode::AvfSourceFrame;
using av_decode::RetainedCvPixelBuffer;
using platform::Result;

inline constexpr char kRenderThreadName[] = "previewserve-avf-render";
// Decoders kept per kind; the least recently used one is released beyond this.
inline constexpr std::size_t kDecoderCacheCapacity = 16;

template <class D>
struct CachedDecoder {
    SourceFileRevision revision;
    std::unique_ptr<D> decoder;
};

// Path text (exactly as the caller spells it) -> decoder, most recently used first.
template <class D>
class DecoderCache {
public:
    using Entry = std::pair<std::string, CachedDecoder<D>>;
    CachedDecoder<D>* find(std::string const& path) {
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
            if (it->first == path) {
                m_entries.splice(m_entries.begin(), m_entries, it);
                return &m_entries.front().second;
            }
        return nullptr;
    }
    CachedDecoder<D>& put(std::string const& path, CachedDecoder<D> entry) {
        remove(path);
        m_entries.emplace_front(path, std::move(entry));
        while (m_entries.size() > kDecoderCacheCapacity) m_entries.pop_back();
        return m_entries.front().second;
    }
    void remove(std::string const& path) {
        m_entries.remove_if([&](Entry const& e) { return e.first == path; });
    }
    std::size_t size() const { return m_entries.size(); }
    std::list<Entry> const& entries() const { return m_entries; }

private:
    std::list<Entry> m_entries;
};

using RgbaCache = DecoderCache<av_decode::VideoDecoder>;
using PixelBufferCache = DecoderCache<av_decode::VideoDecoderNv12>;

// The render thread's caches, handed to jobs that run on it.
struct RenderCaches {
    RgbaCache rgba;
    PixelBufferCache pixel_buffer;
    // Decoders opened so far (a new entry, not a reused one).
    std::uint64_t decoders_opened = 0;
};

// A reply slot used once: the render thread answers it, the requester waits on it.
template <class T>
class Reply;

struct RgbaJob {
    std::weak_ptr<Reply<Result<AvfSourceFrame>>> reply;
    std::string path;
    std::uint64_t source_time_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct PixelBufferJob {
    std::weak_ptr<Reply<Result<RetainedCvPixelBuffer>>> reply;
    std::string path;
    std::uint64_t source_time_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Work run on the render thread with its caches (inspection and tests).
struct TaskJob {
    std::weak_ptr<Reply<Result<void>>> reply;
    std::function<Result<void>(RenderCaches&)> run;
};

using RenderJob = std::variant<RgbaJob, PixelBufferJob, TaskJob>;

class JobSender;

// The sender of the running render thread, starting it on first use.
// Error: "failed to spawn AVFoundation render thread: {}".
Result<std::shared_ptr<JobSender>> ensure_render_thread();

Result<AvfSourceFrame> render_source_rgba_frame_avfoundation_threaded_for_session(std::string const& session_id,
                                                                                  std::string const& path,
                                                                                  std::uint64_t source_time_ms,
                                                                                  std::uint32_t width,
                                                                                  std::uint32_t height);
Result<RetainedCvPixelBuffer> render_source_pixel_buffer_avfoundation_threaded_for_session(
    std::string const& session_id, std::string const& path, std::uint64_t source_time_ms, std::uint32_t width,
    std::uint32_t height);

// Runs `task` on the render thread with its caches and waits for it; a C++ exception it throws
// is its answer.
Result<void> run_on_render_thread(std::function<Result<void>(RenderCaches&)> task);

// Queues a job without waiting for its reply. Error: "AVFoundation render thread is not available".
Result<void> send_render_job(RenderJob job);
// Jobs waiting in the channel (not counting the one being handled).
std::size_t queued_render_jobs();

// Reply slots, for callers of send_render_job.
template <class T>
std::shared_ptr<Reply<T>> make_reply();
template <class T>
std::optional<T> wait_reply(Reply<T>& reply);

// On the render thread.
Result<AvfSourceFrame> render_source_rgba_frame(RenderCaches& caches, std::string const& path,
                                                std::uint64_t source_time_ms, std::uint32_t width, std::uint32_t height);
Result<RetainedCvPixelBuffer> render_source_pixel_buffer(RenderCaches& caches, std::string const& path,
                                                         std::uint64_t source_time_ms, std::uint32_t width,
                                                         std::uint32_t height);

}  // namespace fendra::previewserve::avf_render
