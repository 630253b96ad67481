#include "platform/media/export_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>

#include "platform/media/audio_mix_renderer.h"
#include "platform/media/movie_writer.h"
#include "platform/media/video_compositor.h"
#include "platform/media/video_reader.h"
#include "platform/runtime/row_pool.h"

namespace platform::media {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Preset {
    char const* name;
    char const* x264_preset;
    int crf;
    std::uint32_t audio_bps;
};

constexpr Preset kPresets[] = {
    {"AVAssetExportPresetLowQuality", "veryfast", 28, 128000},
    {"AVAssetExportPresetMediumQuality", "veryfast", 23, 160000},
    {"AVAssetExportPresetHighestQuality", "fast", 18, 192000},
};

constexpr std::uint32_t kExportAudioRate = 48000;
constexpr std::uint16_t kExportAudioChannels = 2;

// The upright copy of an Nv12 picture under its display matrix, as the preview's reader shows it:
// quarter turns and flips move every luma sample and every chroma pair one to one. Any other
// matrix (none seen from cameras or screens) leaves the picture as stored.
Result<std::shared_ptr<Image const>> orient_nv12(std::shared_ptr<Image const> picture, std::array<double, 6> const& m) {
    auto unit = [](double v) { return v == 0 || v == 1 || v == -1; };
    double const a = m[0], b = m[1], c = m[2], d = m[3];
    bool const identity = a == 1 && b == 0 && c == 0 && d == 1;
    bool const one_to_one = unit(a) && unit(b) && unit(c) && unit(d) && std::abs(a) + std::abs(b) == 1 &&
                            std::abs(c) + std::abs(d) == 1 && std::abs(a) + std::abs(c) == 1;
    if (!picture || identity || !one_to_one || picture->format() != PixelFormat::Nv12) return picture;
    int const w = picture->width(), h = picture->height();
    bool const turned = a == 0;
    Image out = TRY(Image::create(PixelFormat::Nv12, turned ? h : w, turned ? w : h, picture->matrix()));
    // On a grid of n x k samples the map sends the sample centre (x + 0.5, y + 0.5) to
    // (a·x + c·y, b·x + d·y) plus whatever brings the result back to 0..n'-1, 0..k'-1.
    auto move = [&](int plane, int n, int k, int bytes) {
        double const X0 = std::min({0.0, a * (n - 1)}) + std::min({0.0, c * (k - 1)});
        double const Y0 = std::min({0.0, b * (n - 1)}) + std::min({0.0, d * (k - 1)});
        std::uint8_t const* src = picture->plane(plane);
        std::uint8_t* dst = out.plane(plane);
        int const ss = picture->stride(plane), ds = out.stride(plane);
        for (int y = 0; y < k; ++y)
            for (int x = 0; x < n; ++x) {
                auto const X = static_cast<int>(a * x + c * y - X0), Y = static_cast<int>(b * x + d * y - Y0);
                std::memcpy(dst + static_cast<std::ptrdiff_t>(Y) * ds + X * bytes, src + static_cast<std::ptrdiff_t>(y) * ss + x * bytes,
                            static_cast<std::size_t>(bytes));
            }
    };
    move(0, w, h, 1);
    move(1, w / 2, h / 2, 2);
    return std::shared_ptr<Image const>(std::make_shared<Image>(std::move(out)));
}

std::array<double, 6> stream_matrix(std::string const& path, int stream_index) {
    auto streams = list_video_streams(path);
    if (streams)
        for (auto const& s : *streams)
            if (s.index == stream_index || stream_index < 0) return s.matrix;
    return {1, 0, 0, 1, 0, 0};
}

// The frames of one composition video track, read forward: the frame shown at a composition
// time is the source's last frame presented at or before the mapped source time (the first frame
// when the time lies before it), decoded to NV12 and turned upright by the stream's display matrix.
class TrackFrames {
public:
    explicit TrackFrames(CompositionTrack const& track, std::map<std::string, SourceDamage>& damage)
        : m_track(track), m_damage(&damage) {}

    Result<std::shared_ptr<Image const>> frame_at(double t_ms) {
        auto shown = frame_at_unchecked(t_ms);
        if (shown && m_reader && !m_still_shown) note_damage(t_ms);
        return shown;
    }

private:
    // Counts the output frame at t against its source when the reader met damage since the last
    // frame, or when a truncated source ended before the frame the edit asks for.
    void note_damage(double t_ms) {
        std::uint64_t const now = m_reader->damaged();
        bool hit = now > m_seen_damage;
        m_seen_damage = now;
        if (!hit && m_ended && m_reader->truncated() && m_current)
            hit = m_last_src > m_current->time_ms + 1.5 * m_frame_period_ms;
        if (!hit) return;
        SourceDamage& d = (*m_damage)[m_path];
        if (d.frames == 0) {
            d.path = m_path;
            d.first_ms = t_ms;
        }
        ++d.frames;
        d.last_ms = t_ms;
    }

    Result<std::shared_ptr<Image const>> frame_at_unchecked(double t_ms) {
        m_still_shown = false;
        CompositionEdit const* edit = m_track.edit_at(t_ms);
        if (!edit) return std::shared_ptr<Image const>();
        Asset const& asset = *edit->source->asset;
        if (asset.still_image()) {
            m_still_shown = true;
            return still(asset.path());
        }
        double src = edit->source_time_at(t_ms);
        // Never past the edit's own range: the last frame of a range stays on screen to its end.
        src = std::clamp(src, edit->source_start_ms, edit->source_start_ms + std::max(edit->source_duration_ms - 1e-3, 0.0));
        bool const reopen = !m_reader || m_path != asset.path() || m_stream != edit->source->stream_index ||
                            src + 1e-6 < m_last_src || src > m_last_src + 2000.0;
        if (reopen) {
            m_reader.reset();
            m_current.reset();
            m_pending.reset();
            auto reader = VideoReader::open(asset.path(), VideoReaderOptions{.stream_index = edit->source->stream_index,
                                                                             .start_ms = src,
                                                                             .format = PixelFormat::Nv12});
            if (!reader) return fail("export source '{}' cannot be used: {}", asset.path(), reader.error());
            m_reader = std::move(*reader);
            if (m_path != asset.path() || m_stream != edit->source->stream_index)
                m_matrix = stream_matrix(asset.path(), edit->source->stream_index);
            m_path = asset.path();
            m_stream = edit->source->stream_index;
            m_ended = false;
            m_seen_damage = 0;
            m_frame_period_ms = edit->source->nominal_fps > 0 ? 1000.0 / edit->source->nominal_fps : 100.0;
        }
        m_last_src = src;
        for (;;) {
            if (!m_pending && !m_ended) {
                auto next = m_reader->next();
                if (!next) return fail("export source '{}' cannot be used: {}", asset.path(), next.error());
                if (!*next) m_ended = true;
                else m_pending = std::move(**next);
            }
            if (!m_pending) break;
            if (m_current && m_pending->time_ms > src + 1e-6) break;
            m_current = std::move(m_pending);
            m_current_picture.reset();
            m_pending.reset();
        }
        if (!m_current) return std::shared_ptr<Image const>();
        if (!m_current_picture) {
            auto pic = m_current->picture();
            if (!pic) return fail("export source '{}' cannot be used: {}", asset.path(), pic.error());
            m_current_picture = TRY(orient_nv12(*pic, m_matrix));
        }
        return m_current_picture;
    }

    Result<std::shared_ptr<Image const>> still(std::string const& path) {
        if (m_still && m_still_path == path) return m_still;
        auto reader = VideoReader::open(path, VideoReaderOptions{.format = PixelFormat::Nv12});
        if (!reader) return fail("export source '{}' cannot be used: {}", path, reader.error());
        auto first = (*reader)->next();
        if (!first) return fail("export source '{}' cannot be used: {}", path, first.error());
        if (!*first) return fail("export source '{}' cannot be used: it holds no picture", path);
        auto pic = (*first)->picture();
        if (!pic) return fail("export source '{}' cannot be used: {}", path, pic.error());
        m_still = TRY(orient_nv12(*pic, stream_matrix(path, -1)));
        m_still_path = path;
        return m_still;
    }

    CompositionTrack const& m_track;
    std::map<std::string, SourceDamage>* m_damage;
    std::uint64_t m_seen_damage = 0;
    double m_frame_period_ms = 100.0;
    bool m_still_shown = false;
    std::unique_ptr<VideoReader> m_reader;
    std::string m_path;
    int m_stream = -1;
    std::array<double, 6> m_matrix{1, 0, 0, 1, 0, 0};
    double m_last_src = 0;
    bool m_ended = false;
    std::optional<VideoFrame> m_current, m_pending;
    std::shared_ptr<Image const> m_current_picture;
    std::shared_ptr<Image const> m_still;
    std::string m_still_path;
};

// What the frames being composed at once may hold together.
constexpr std::int64_t kFramesInFlightBytes = std::int64_t{256} << 20;
// And how many there may be: each frame is drawn whole by one worker of the row pool (a 1080p one
// in 10-20 ms), so six drawing at once outrun the encoder several times over; more only hold
// memory (about 13 MB each at 1080p: the NV12 result, the decoded sources and the RGBA rows under
// the bubble). Measured on 15 workers: 23 in flight peaked at 1232 MB, 6 at 1015 MB in the same
// time, 2 at 955 MB but 15 % slower.
constexpr std::int64_t kMaxFramesInFlight = 6;

// Finished requests, handed from the compositor's threads to the session thread.
struct Finished {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::int64_t, std::shared_ptr<CompositionRequest>> done;
};

// The instruction for composition time t: the last listed that holds it.
VideoCompositionInstruction const* instruction_at(std::vector<VideoCompositionInstruction> const& list, double t,
                                                  bool sorted) {
    auto holds = [&](VideoCompositionInstruction const& ins) {
        return t >= ins.time_range.start_ms() - 1e-9 && t < ins.time_range.end_ms();
    };
    if (!sorted) {
        VideoCompositionInstruction const* found = nullptr;
        for (auto const& ins : list)
            if (holds(ins)) found = &ins;
        return found;
    }
    auto it = std::partition_point(list.begin(), list.end(), [&](VideoCompositionInstruction const& ins) {
        return ins.time_range.start_ms() - 1e-9 <= t;
    });
    // Touching instructions may both hold t within the tolerance: the later one wins, as listed.
    for (int back = 0; back < 2 && it != list.begin(); ++back) {
        --it;
        if (holds(*it)) return &*it;
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<ExportSession> ExportSession::create(std::shared_ptr<Composition const> composition,
                                                     std::string const& preset) {
    if (!composition) return nullptr;
    for (auto const& p : kPresets) {
        if (preset != p.name) continue;
        auto session = std::shared_ptr<ExportSession>(new ExportSession);
        session->m_composition = std::move(composition);
        session->m_preset = preset;
        session->m_crf = p.crf;
        session->m_x264_preset = p.x264_preset;
        session->m_audio_bps = p.audio_bps;
        return session;
    }
    return nullptr;
}

ExportSession::~ExportSession() {
    if (!m_thread.joinable()) return;
    // The last owner may be the session's own thread (a completion handler dropping it).
    if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
    else m_thread.join();
}

std::optional<ExportSessionError> ExportSession::error() const {
    std::lock_guard lock(m_error_mutex);
    return m_error;
}

std::vector<SourceDamage> ExportSession::damage() const {
    std::lock_guard lock(m_error_mutex);
    return m_damage;
}

void ExportSession::cancel() {
    m_cancel.store(true);
    int waiting = kExportWaiting;
    m_status.compare_exchange_strong(waiting, kExportCancelled);
}

void ExportSession::fail_with(ExportSessionError error) {
    std::lock_guard lock(m_error_mutex);
    if (!m_error) m_error = std::move(error);
}

void ExportSession::export_async(std::function<void()> completion) {
    if (m_started.exchange(true)) return;
    m_completion = std::move(completion);
    m_thread = std::thread([self = shared_from_this()] { self->run(); });
}

void ExportSession::run() {
    if (m_status.load() != kExportCancelled) {
        m_status.store(kExportExporting);
        auto done = run_export();
        if (m_cancel.load()) {
            m_status.store(kExportCancelled);
        } else if (!done) {
            fail_with(ExportSessionError{.description = "The operation could not be completed",
                                         .failure_reason = done.error(), .domain = "Fendra", .code = 1});
            m_status.store(kExportFailed);
        } else {
            m_progress.store(1.0f);
            m_status.store(kExportCompleted);
        }
    }
    if (!m_cancel.load() && m_status.load() == kExportFailed) {
        std::error_code ignored;
        std::filesystem::remove(m_output, ignored);
    }
    auto completion = std::move(m_completion);
    if (completion) completion();
}

Result<void> ExportSession::run_export() {
    if (m_file_type != kFileTypeMpeg4) return fail("unsupported output file type '{}'", m_file_type);
    if (m_output.empty()) return fail("no output path");
    if (!m_video || !m_video->compositor_factory) return fail("the export has no video composition");
    MediaTime const fd = m_video->frame_duration;
    if (!fd.valid() || fd.value <= 0) return fail("invalid frame duration");
    int const width = static_cast<int>(std::lround(m_video->render_width));
    int const height = static_cast<int>(std::lround(m_video->render_height));
    if (width < 2 || height < 2 || width > 8192 || height > 8192 || width % 2 || height % 2)
        return fail("invalid render size {}x{}", width, height);
    double const duration_ms = m_composition->duration().ms();
    if (!(duration_ms > 0)) return fail("the composition is empty");
    double const fd_ms = fd.ms();
    auto const frames = static_cast<std::int64_t>(std::max(std::ceil(duration_ms / fd_ms - 1e-9), 1.0));

    bool has_audio = false;
    for (auto const& t : m_composition->tracks())
        for (auto const& e : t.edits) has_audio = has_audio || (t.kind == MediaKind::Audio && e.source);
    std::unique_ptr<AudioMixRenderer> audio;
    if (has_audio) {
        auto made = AudioMixRenderer::create(*m_composition, m_audio.get(), kExportAudioRate, kExportAudioChannels);
        if (!made) return std::unexpected(made.error());
        audio = std::move(*made);
    }
    if (m_cancel.load()) return fail("cancelled");

    MovieVideoConfig video{.width = width, .height = height,
                           .fps = static_cast<int>(std::clamp(std::lround(1000.0 / fd_ms), 1L, 240L)),
                           .crf = m_crf, .preset = m_x264_preset,
                           .keyframe_interval_frames = static_cast<int>(std::max(std::lround(2000.0 / fd_ms), 1L)),
                           .frame_duration_num = static_cast<int>(std::min<std::int64_t>(fd.value, INT32_MAX)),
                           .frame_duration_den = fd.timescale, .profile = "high"};
    MovieWriterConfig config{.path = m_output, .container = MovieContainer::Mp4,
                             .layout = m_faststart ? MovieLayout::Faststart : MovieLayout::Fragmented,
                             .video = video};
    if (audio) config.audio.push_back({kExportAudioRate, kExportAudioChannels, m_audio_bps});
    auto writer = MovieWriter::create(config);
    if (!writer) return std::unexpected(writer.error());

    std::shared_ptr<VideoCompositor> compositor = m_video->compositor_factory();
    if (!compositor) return fail("the compositor could not be created");
    auto context = RenderContext::create(width, height);
    compositor->render_context_changed(*context);

    // Instructions in time order without overlaps (as with_properties_of makes them) are found by
    // bisection: one walk over all of them per frame made long edits quadratic.
    bool instructions_sorted = true;
    for (std::size_t i = 1; i < m_video->instructions.size(); ++i)
        if (m_video->instructions[i].time_range.start_ms() < m_video->instructions[i - 1].time_range.end_ms())
            instructions_sorted = false;
    std::map<std::string, SourceDamage> damage;
    // Whatever way the export ends, the damage met so far is kept for damage().
    struct KeepDamage {
        ExportSession* session;
        std::map<std::string, SourceDamage>& damage;
        ~KeepDamage() {
            std::lock_guard lock(session->m_error_mutex);
            session->m_damage.clear();
            for (auto& [path, d] : damage) session->m_damage.push_back(d);
        }
    } keep_damage{this, damage};
    std::map<std::int32_t, TrackFrames> sources;
    for (auto const& t : m_composition->tracks())
        if (t.kind == MediaKind::Video) sources.emplace(t.track_id, TrackFrames(t, damage));

    auto finished = std::make_shared<Finished>();
    // Frames in flight are bounded by their bytes as well as by count and the pool: each holds a
    // BGRA working picture and its NV12 result (about 5.5 bytes a pixel), so a 1080p export keeps
    // six workers drawing while an 8192x8192 one holds a single frame instead of dozens of 400 MB
    // ones.
    std::int64_t const frame_bytes = std::int64_t{width} * height * 11 / 2;
    std::int64_t const by_bytes = std::max<std::int64_t>(kFramesInFlightBytes / std::max<std::int64_t>(frame_bytes, 1), 1);
    std::int64_t const by_pool = std::min<std::int64_t>(std::max(2 * platform::runtime::row_pool().thread_count(), 2),
                                                        kMaxFramesInFlight);
    std::int64_t const limit = m_parallel ? std::min(by_pool, by_bytes) : 1;
    std::int64_t next_issue = 0, next_write = 0, audio_written = 0;
    std::map<std::int64_t, SteadyClock::time_point> started;
    auto stop_pending = [&] {
        if (next_issue > next_write) compositor->cancel_all_pending_requests();
    };

    while (next_write < frames) {
        if (m_cancel.load()) {
            stop_pending();
            return fail("cancelled");
        }
        while (next_issue < frames && next_issue - next_write < limit) {
            std::int64_t const k = next_issue;
            double const t = static_cast<double>(k) * fd_ms;
            VideoCompositionInstruction const* instruction = instruction_at(m_video->instructions, t, instructions_sorted);
            std::map<std::int32_t, std::shared_ptr<Image const>> frames_at;
            if (instruction)
                for (auto const& layer : instruction->layers) {
                    auto it = sources.find(layer.track_id);
                    if (it == sources.end()) continue;
                    auto frame = it->second.frame_at(t);
                    if (!frame) {
                        stop_pending();
                        return std::unexpected(frame.error());
                    }
                    frames_at.emplace(layer.track_id, std::move(*frame));
                }
                    // The time exactly k frame periods in, in the frame duration's own timescale.
            MediaTime const time{k * fd.value, fd.timescale};
            auto request = std::make_shared<CompositionRequest>(
                k, time, std::move(frames_at), context, [weak = std::weak_ptr<Finished>(finished)](CompositionRequest& r) {
                    auto f = weak.lock();
                    if (!f) return;
                    std::lock_guard lock(f->mutex);
                    f->done.emplace(r.frame_index(), r.shared_from_this());
                    f->cv.notify_all();
                });
            started[k] = SteadyClock::now();
            ++next_issue;
            compositor->start_request(request);
        }
        std::shared_ptr<CompositionRequest> ready;
        {
            std::unique_lock lock(finished->mutex);
            finished->cv.wait_for(lock, std::chrono::milliseconds(20),
                                  [&] { return finished->done.contains(next_write); });
            auto it = finished->done.find(next_write);
            if (it != finished->done.end()) {
                ready = std::move(it->second);
                finished->done.erase(it);
            }
        }
        if (!ready) {
            if (SteadyClock::now() - started[next_write] > m_request_limit) {
                stop_pending();
                return fail("compositor request at {} ms did not finish within {:g} s",
                            static_cast<std::int64_t>(static_cast<double>(next_write) * fd_ms),
                            static_cast<double>(m_request_limit.count()) / 1000.0);
            }
            continue;
        }
        started.erase(next_write);
        switch (ready->outcome()) {
            case CompositionRequest::Outcome::Finished: break;
            case CompositionRequest::Outcome::Failed: {
                stop_pending();
                auto const& e = ready->error();
                fail_with(ExportSessionError{.description = e.description, .domain = e.domain, .code = e.code});
                return fail("{}", e.description);
            }
            default:
                stop_pending();
                if (m_cancel.load()) return fail("cancelled");
                return fail("the compositor cancelled the frame at {} ms",
                            static_cast<std::int64_t>(static_cast<double>(next_write) * fd_ms));
        }
        TRY_VOID((*writer)->write_video(ready->picture()->view(), next_write));
        ready.reset();
        ++next_write;
        if (audio) {
            double const until_ms = std::min(static_cast<double>(next_write) * fd_ms, duration_ms);
            auto const target = static_cast<std::int64_t>(std::llround(until_ms * kExportAudioRate / 1000.0));
            if (target > audio_written) {
                std::vector<float> block(static_cast<std::size_t>(target - audio_written) * kExportAudioChannels);
                TRY_VOID(audio->render(audio_written, block));
                TRY_VOID((*writer)->write_audio(0, block, 0));
                audio_written = target;
            }
        }
        m_progress.store(static_cast<float>(static_cast<double>(next_write) / static_cast<double>(frames)) * 0.999f);
    }
    if (m_cancel.load()) return fail("cancelled");
    return (*writer)->finish();
}

}  // namespace platform::media
