#include "src/previewserve/avf_render.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace fendra::previewserve {

platform::Result<SourceFileRevision> source_file_revision(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return platform::fail("failed to stat source file '{}': {}", path, std::strerror(errno));
    SourceFileRevision rev;
    rev.len = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) {
        rev.modified_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                          static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    }
    return rev;
}

}  // namespace fendra::previewserve

namespace fendra::previewserve::avf_render {

using platform::fail;

template <class T>
class Reply {
public:
    void answer(T value) {
        {
            std::lock_guard lock(m_mutex);
            if (m_done) return;
            m_value.emplace(std::move(value));
            m_done = true;
        }
        m_cv.notify_all();
    }
    // Ends the slot without an answer (the job was dropped unanswered).
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
    }
    std::optional<T> wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_done; });
        return std::move(m_value);
    }

private:
    std::mutex m_mutex;  // guards m_value and m_done
    std::condition_variable m_cv;
    std::optional<T> m_value;
    bool m_done = false;
};

// The job channel: unbounded, many senders, the render thread its one receiver.
class JobSender {
public:
    bool send(RenderJob job) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return false;
            m_queue.push_back(std::move(job));
        }
        m_cv.notify_one();
        return true;
    }
    // Blocks for the next job; nothing once closed and empty.
    std::optional<RenderJob> recv() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_closed || !m_queue.empty(); });
        if (m_queue.empty()) return std::nullopt;
        RenderJob job = std::move(m_queue.front());
        m_queue.pop_front();
        return job;
    }
    std::size_t queued() {
        std::lock_guard lock(m_mutex);
        return m_queue.size();
    }
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;  // guards m_queue and m_closed
    std::condition_variable m_cv;
    std::deque<RenderJob> m_queue;
    bool m_closed = false;
};

namespace {

// RENDER_THREAD: set once, never cleared; the render thread runs until the process ends.
std::shared_ptr<JobSender> RENDER_THREAD;
std::mutex RENDER_THREAD_MUTEX;  // guards RENDER_THREAD between a failed start and the next try

template <class T>
void send_reply(std::weak_ptr<Reply<T>> const& reply, T value) {
    // A requester that has gone leaves nothing to answer: the result is dropped here.
    if (auto r = reply.lock()) r->answer(std::move(value));
}

template <class T>
std::string what_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (std::exception const& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

void handle(RenderCaches& caches, RenderJob& job) {
    if (auto* j = std::get_if<RgbaJob>(&job)) {
        Result<AvfSourceFrame> r = fail("AVFoundation render thread failed");
        try {
            r = render_source_rgba_frame(caches, j->path, j->source_time_ms, j->width, j->height);
        } catch (...) {
            r = fail("{}", what_of<int>(std::current_exception()));
        }
        send_reply(j->reply, std::move(r));
    } else if (auto* p = std::get_if<PixelBufferJob>(&job)) {
        Result<RetainedCvPixelBuffer> r = fail("AVFoundation render thread failed");
        try {
            r = render_source_pixel_buffer(caches, p->path, p->source_time_ms, p->width, p->height);
        } catch (...) {
            r = fail("{}", what_of<int>(std::current_exception()));
        }
        send_reply(p->reply, std::move(r));
    } else if (auto* t = std::get_if<TaskJob>(&job)) {
        Result<void> r;
        try {
            r = t->run ? t->run(caches) : Result<void>{};
        } catch (...) {
            r = fail("{}", what_of<int>(std::current_exception()));
        }
        send_reply(t->reply, std::move(r));
    }
}

void thread_loop(std::shared_ptr<JobSender> jobs) {
    // Linux keeps 15 bytes of a thread's name: the kernel shows "previewserve-av".
    char short_name[16] = {};
    std::strncpy(short_name, kRenderThreadName, sizeof short_name - 1);
    pthread_setname_np(pthread_self(), short_name);
    RenderCaches caches;
    while (auto job = jobs->recv()) handle(caches, *job);
}

template <class T, class Job>
Result<T> request(Job job, std::shared_ptr<Reply<Result<T>>> reply) {
    auto sender = TRY(ensure_render_thread());
    if (!sender->send(RenderJob(std::move(job)))) return fail("AVFoundation render thread is not available");
    auto answer = reply->wait();
    if (!answer) return fail("AVFoundation render thread failed");
    return std::move(*answer);
}

}  // namespace

Result<std::shared_ptr<JobSender>> ensure_render_thread() {
    std::lock_guard lock(RENDER_THREAD_MUTEX);
    if (RENDER_THREAD) return RENDER_THREAD;
    auto jobs = std::make_shared<JobSender>();
    try {
        std::thread worker(thread_loop, jobs);
        worker.detach();
    } catch (std::system_error const& e) {
        return fail("failed to spawn AVFoundation render thread: {}", e.what());
    }
    RENDER_THREAD = jobs;
    return RENDER_THREAD;
}

Result<AvfSourceFrame> render_source_rgba_frame_avfoundation_threaded_for_session(std::string const&,
                                                                                  std::string const& path,
                                                                                  std::uint64_t source_time_ms,
                                                                                  std::uint32_t width,
                                                                                  std::uint32_t height) {
    auto reply = std::make_shared<Reply<Result<AvfSourceFrame>>>();
    return request<AvfSourceFrame>(RgbaJob{reply, path, source_time_ms, width, height}, reply);
}

Result<RetainedCvPixelBuffer> render_source_pixel_buffer_avfoundation_threaded_for_session(
    std::string const&, std::string const& path, std::uint64_t source_time_ms, std::uint32_t width,
    std::uint32_t height) {
    auto reply = std::make_shared<Reply<Result<RetainedCvPixelBuffer>>>();
    return request<RetainedCvPixelBuffer>(PixelBufferJob{reply, path, source_time_ms, width, height}, reply);
}

Result<void> send_render_job(RenderJob job) {
    auto sender = TRY(ensure_render_thread());
    if (!sender->send(std::move(job))) return fail("AVFoundation render thread is not available");
    return {};
}

std::size_t queued_render_jobs() {
    std::lock_guard lock(RENDER_THREAD_MUTEX);
    return RENDER_THREAD ? RENDER_THREAD->queued() : 0;
}

template <class T>
std::shared_ptr<Reply<T>> make_reply() {
    return std::make_shared<Reply<T>>();
}
template <class T>
std::optional<T> wait_reply(Reply<T>& reply) {
    return reply.wait();
}
template std::shared_ptr<Reply<Result<void>>> make_reply();
template std::shared_ptr<Reply<Result<AvfSourceFrame>>> make_reply();
template std::optional<Result<void>> wait_reply(Reply<Result<void>>&);
template std::optional<Result<AvfSourceFrame>> wait_reply(Reply<Result<AvfSourceFrame>>&);

Result<void> run_on_render_thread(std::function<Result<void>(RenderCaches&)> task) {
    auto reply = std::make_shared<Reply<Result<void>>>();
    return request<void>(TaskJob{reply, std::move(task)}, reply);
}

namespace {

template <class D, class Out, class Decode>
Result<Out> render_with(DecoderCache<D>& cache, std::uint64_t& opened, std::string const& path,
                        std::uint64_t source_time_ms, std::uint32_t width, std::uint32_t height,
                        av_decode::ReaderPixelFormat format, Decode decode) {
    auto revision = source_file_revision(path);
    if (!revision) {
        cache.remove(path);
        return std::unexpected(revision.error());
    }
    CachedDecoder<D>* entry = cache.find(path);
    if (!entry || !(entry->revision == *revision)) {
        auto source = av_decode::VideoSource::open(path);
        if (!source) return std::unexpected(source.error());
        auto reader = source->build_reader_output(path, source_time_ms, width, height, format);
        if (!reader) return std::unexpected(reader.error());
        auto decoder = std::make_unique<D>(std::move(*source), std::move(*reader), width, height);
        entry = &cache.put(path, CachedDecoder<D>{*revision, std::move(decoder)});
        ++opened;
    }
    return decode(*entry->decoder);
}

}  // namespace

Result<AvfSourceFrame> render_source_rgba_frame(RenderCaches& caches, std::string const& path,
                                                std::uint64_t source_time_ms, std::uint32_t width, std::uint32_t height) {
    return render_with<av_decode::VideoDecoder, AvfSourceFrame>(
        caches.rgba, caches.decoders_opened, path, source_time_ms, width, height, av_decode::ReaderPixelFormat::Bgra,
        [&](av_decode::VideoDecoder& d) { return d.decode_frame_rgba(path, source_time_ms, width, height); });
}

Result<RetainedCvPixelBuffer> render_source_pixel_buffer(RenderCaches& caches, std::string const& path,
                                                         std::uint64_t source_time_ms, std::uint32_t width,
                                                         std::uint32_t height) {
    return render_with<av_decode::VideoDecoderNv12, RetainedCvPixelBuffer>(
        caches.pixel_buffer, caches.decoders_opened, path, source_time_ms, width, height,
        av_decode::ReaderPixelFormat::Nv12, [&](av_decode::VideoDecoderNv12& d) {
            return d.decode_frame_pixel_buffer_retained(path, source_time_ms, width, height);
        });
}

}  // namespace fendra::previewserve::avf_render
