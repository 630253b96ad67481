#include "src/media_tools/composition_audio.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "src/media_tools/audio_snippets.h"
#include "src/media_tools/project_lookup.h"
#include "src/media_tools/temp_files.h"
#include "src/media_tools/text_util.h"
#include "src/media_tools/tool_paths.h"
#include "src/media_tools/wav_chunks.h"

namespace fendra::composition_audio {
namespace {

namespace fs = std::filesystem;
using timeline::TimelineBaseSegment;

// A segment clipped to the window, before overlaps are settled.
struct Candidate {
    fs::path source;
    size_t layer = 0;
    double start = 0;         // the segment's own span (for the source position and precedence)
    double end = 0;
    double clip_start = 0;    // the part inside the window
    double clip_end = 0;
    double source_offset = 0;
    double speed = 1;
    double volume = 1;
    bool selection = false;
};

// A settled stretch on the composition time line.
struct Stretch {
    fs::path source;
    double start = 0;
    double end = 0;
    double source_start = 0;
    double speed = 1;
    double volume = 1;
};

bool wins_over(Candidate const& a, Candidate const& b) {
    if (a.selection != b.selection) return a.selection;
    if (a.start != b.start) return a.start > b.start;
    if (a.end != b.end) return a.end > b.end;
    return a.layer > b.layer;
}

double usable_speed(std::optional<double> speed) {
    return speed && std::isfinite(*speed) && *speed > 0 ? *speed : 1.0;
}

double usable_volume(std::optional<double> volume) { return volume && std::isfinite(*volume) ? *volume : 1.0; }

// ffmpeg's atempo takes factors from 0.5 to 100; other speeds are a chain of factors.
std::string tempo_chain(double speed) {
    std::string chain;
    while (speed > 100.0) {
        chain += ",atempo=100";
        speed /= 100.0;
    }
    while (speed < 0.5) {
        chain += ",atempo=0.5";
        speed /= 0.5;
    }
    if (std::abs(speed - 1.0) > 1e-9) chain += fmt::format(",atempo={}", speed);
    return chain;
}

// Timeline files are small; anything larger than this is not one.
constexpr size_t kMaxTimelineBytes = size_t{64} << 20;

// Longest window we render: positions beyond 2^53 ms are not exact as doubles.
constexpr uint64_t kMaxWindowMs = uint64_t{1} << 53;

// ffmpeg hands every decoded frame of an input to every filter chain reading that input, so one
// run over hundreds of pieces costs pieces x frames; a long edit is rendered in runs of at most
// this many pieces, each seeking its inputs to its own stretch, and the parts are joined.
constexpr size_t kMaxPiecesPerRun = 32;

// The pieces [first, last) of a plan as a plan of their own (inputs renumbered).
CompositionPlan sub_plan(CompositionPlan const& plan, size_t first, size_t last) {
    CompositionPlan part;
    for (size_t i = first; i < last; ++i) {
        PlannedPiece piece = plan.pieces[i];
        if (piece.input) {
            auto const& source = plan.inputs[*piece.input];
            auto it = std::find(part.inputs.begin(), part.inputs.end(), source);
            piece.input = static_cast<size_t>(it - part.inputs.begin());
            if (it == part.inputs.end()) part.inputs.push_back(source);
        }
        part.pieces.push_back(piece);
    }
    return part;
}

// Renders into a temporary beside `out_wav` and renames it into place, so a failed run leaves no
// partial WAV under the output's name.
platform::Result<void> run_ffmpeg_once(fs::path const& ffmpeg, FfmpegCompositionScript const& script,
                                       fs::path const& script_path, fs::path const& out_wav, uint32_t sample_rate_hz) {
    auto const temp = media_temp::temporary_beside(out_wav);
    media_temp::RemoveOnFailure cleanup;
    cleanup.add(temp);
    platform::process::Command command{.program = ffmpeg.string(),
                                       .args = {"-hide_banner", "-nostdin", "-v", "error"}};
    command.args.insert(command.args.end(), script.input_args.begin(), script.input_args.end());
    for (auto const& arg : {std::string("-filter_complex_script"), audio_snippets::ffmpeg_file_arg(script_path),
                            std::string("-map"), std::string("[out]"), std::string("-ac"), std::string("1"),
                            std::string("-ar"), std::to_string(sample_rate_hz), std::string("-c:a"),
                            std::string("pcm_s16le"), std::string("-y"), audio_snippets::ffmpeg_file_arg(temp)}) {
        command.args.push_back(arg);
    }
    auto output = platform::process::run(command);
    if (!output) return platform::fail("ffmpeg failed for composition audio: {}", output.error());
    if (!output->success()) {
        auto const message = trim_blank(output->stderr_bytes);
        if (message.empty()) return platform::fail("ffmpeg failed for composition audio");
        return platform::fail("ffmpeg failed for composition audio: {}", message);
    }
    TRY_VOID(audio_snippets::move_into_place(temp, out_wav));
    cleanup.keep();
    return {};
}

platform::Result<void> write_script(fs::path const& path, std::string const& text) {
    if (auto written = platform::fs::write_file_atomic(path, text); !written) {
        return platform::fail("failed to write ffmpeg filter script: {}", written.error());
    }
    return {};
}

platform::Result<void> run_composition_ffmpeg(CompositionPlan const& plan, fs::path const& out_wav,
                                              uint32_t sample_rate_hz) {
    auto const ffmpeg = TRY(utils::ffmpeg_path_prepared());
    for (auto const& input : plan.inputs) TRY_VOID(audio_snippets::check_ffmpeg_input(input));
    TRY_VOID(audio_snippets::ensure_dir(out_wav));
    auto script_path = out_wav;
    script_path.replace_extension("ff");
    // The script stays beside a finished output; a failed render leaves neither.
    media_temp::RemoveOnFailure cleanup_script;
    cleanup_script.add(script_path);
    if (plan.pieces.size() <= kMaxPiecesPerRun) {
        auto const script = composition_ffmpeg_script(plan, sample_rate_hz);
        TRY_VOID(write_script(script_path, script.filter_script));
        TRY_VOID(run_ffmpeg_once(ffmpeg, script, script_path, out_wav, sample_rate_hz));
        cleanup_script.keep();
        return {};
    }

    // The script left beside the output holds every run's script, one a line, in order.
    std::vector<FfmpegCompositionScript> scripts;
    std::string all_scripts;
    for (size_t first = 0; first < plan.pieces.size(); first += kMaxPiecesPerRun) {
        auto const part = sub_plan(plan, first, std::min(plan.pieces.size(), first + kMaxPiecesPerRun));
        scripts.push_back(composition_ffmpeg_script(part, sample_rate_hz));
        all_scripts += scripts.back().filter_script + "\n";
    }
    TRY_VOID(write_script(script_path, all_scripts));
    std::vector<fs::path> parts;
    auto cleanup = [&] {
        std::error_code ignored;
        for (auto const& part : parts) fs::remove(part, ignored);
    };
    for (size_t k = 0; k < scripts.size(); ++k) {
        auto const part = media_temp::temporary_beside(out_wav, fmt::format("part{}", k));
        auto part_script = part;
        part_script.replace_extension("ff");
        parts.push_back(part);
        parts.push_back(part_script);
    }
    // The runs are independent; a few at a time keep the cores busy without crowding them.
    std::vector<platform::Result<void>> outcomes(scripts.size());
    size_t const parallel = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    for (size_t first = 0; first < scripts.size(); first += parallel) {
        std::vector<std::thread> workers;
        for (size_t k = first; k < std::min(scripts.size(), first + parallel); ++k) {
            workers.emplace_back([&, k] {
                outcomes[k] = write_script(parts[2 * k + 1], scripts[k].filter_script);
                if (outcomes[k]) {
                    outcomes[k] = run_ffmpeg_once(ffmpeg, scripts[k], parts[2 * k + 1], parts[2 * k], sample_rate_hz);
                }
            });
        }
        for (auto& worker : workers) worker.join();
    }
    for (auto const& outcome : outcomes) {
        if (!outcome) {
            cleanup();
            return outcome;
        }
    }
    std::vector<fs::path> wavs;
    for (size_t i = 0; i < parts.size(); i += 2) wavs.push_back(parts[i]);
    auto joined = wav_chunks::join_pcm16(wavs, out_wav, sample_rate_hz, 1);
    cleanup();
    if (!joined) return platform::fail("ffmpeg failed for composition audio: {}", joined.error());
    cleanup_script.keep();
    return {};
}

// The track's timeline as the renderers use it: its segments and total length T in whole ms.
struct TrackTimeline {
    std::vector<TimelineBaseSegment> segments;
    uint64_t total_ms = 0;
};

platform::Result<std::optional<timeline::TimelineTrackFile>> load_timeline(
    fs::path const& project_dir, std::string_view track_key, audio_snippets::TrackKey key,
    std::optional<std::string_view> timeline_json) {
    if (timeline_json) {
        auto const text = trim_blank(*timeline_json);
        if (!text.empty()) {
            auto parsed = timeline::read_timeline_track_file(text, timeline::TimelineReading::Lenient);
            if (!parsed) {
                return platform::fail("failed to parse timeline JSON override for track {}: {}", track_key,
                                      parsed.error());
            }
            return std::optional(std::move(*parsed));
        }
    }
    auto const path = project_dir / timeline::timeline_track_file_name(key.file_id, key.stream_id);
    std::error_code error;
    if (!fs::exists(path, error)) return std::optional<timeline::TimelineTrackFile>{};
    auto text = platform::fs::read_file(path, {.max_bytes = kMaxTimelineBytes});
    if (!text) return platform::fail("failed to read timeline JSON {}: {}", path.string(), text.error());
    auto parsed = timeline::read_timeline_track_file(*text, timeline::TimelineReading::Lenient);
    if (!parsed) return platform::fail("failed to parse timeline JSON {}: {}", path.string(), parsed.error());
    return std::optional(std::move(*parsed));
}

platform::Result<TrackTimeline> track_timeline(std::optional<timeline::TimelineTrackFile> file,
                                               TrackAudio const& audio) {
    if (!file) {
        TrackTimeline whole;
        uint64_t const duration = audio.probed_duration_ms > 0 ? uint64_t(audio.probed_duration_ms) : 0;
        whole.total_ms = duration;
        TimelineBaseSegment segment;
        segment.start = 0;
        segment.end = static_cast<double>(duration);
        segment.source_offset = 0;
        whole.segments.push_back(std::move(segment));
        return whole;
    }
    TrackTimeline t;
    if (file->total_duration) {
        t.total_ms = timeline::round_timeline_ms(*file->total_duration);
    } else {
        // A timeline without a total length lasts until its last segment ends.
        double last_end = 0;
        for (auto const& segment : file->base) last_end = std::max(last_end, segment.end);
        t.total_ms = timeline::round_timeline_ms(last_end);
    }
    t.segments = std::move(file->base);
    return t;
}

struct PreparedTrack {
    TrackAudio audio;
    TrackTimeline timeline;
};

platform::Result<PreparedTrack> prepare_track(fs::path const& project_dir, std::string_view track_key,
                                              std::optional<std::string_view> timeline_json) {
    auto const key = TRY(audio_snippets::parse_track_key(track_key));
    auto audio = TRY(find_track_audio(project_dir, key));
    auto file = TRY(load_timeline(project_dir, track_key, key, timeline_json));
    auto timeline = TRY(track_timeline(std::move(file), audio));
    if (timeline.total_ms > kMaxCompositionMs) {
        return platform::fail("composition of track {} lasts {} ms, longer than the limit of 12 hours ({} ms)",
                              track_key, timeline.total_ms, kMaxCompositionMs);
    }
    return PreparedTrack{std::move(audio), std::move(timeline)};
}

platform::Result<void> render_window(fs::path const& project_dir, PreparedTrack const& track, uint64_t start_ms,
                                     uint64_t end_ms, fs::path const& out_wav, uint32_t sample_rate_hz) {
    uint64_t const total = track.timeline.total_ms;
    uint64_t const start = std::min(start_ms, total);
    uint64_t const end = std::min(end_ms, std::max(total, start + 1));
    if (end <= start) return platform::fail("invalid composition audio window after clamping");
    if (end > kMaxWindowMs) return platform::fail("invalid composition window boundaries");
    auto plan = plan_composition_window(track.timeline.segments, project_dir, track.audio.extract_path,
                                        static_cast<double>(start), static_cast<double>(end), sample_rate_hz);
    if (plan.pieces.empty()) return platform::fail("no pieces generated for composition audio");
    return run_composition_ffmpeg(plan, out_wav, sample_rate_hz);
}

}  // namespace

fs::path resolve_project_or_abs_path(fs::path const& project_dir, std::string_view path) {
    auto const text = trim_blank(path);
    if (text.empty()) return {};
    if (text.starts_with('/') || text.starts_with("\\\\") || (text.size() > 1 && text[1] == ':')) {
        return fs::path(std::string(text));
    }
    return project_dir / std::string(text);
}

CompositionPlan plan_composition_window(std::vector<TimelineBaseSegment> const& segments,
                                        fs::path const& project_dir, fs::path const& default_source,
                                        double start_ms, double end_ms, uint32_t sample_rate_hz) {
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < segments.size(); ++i) {
        auto const& segment = segments[i];
        if (!std::isfinite(segment.start) || !std::isfinite(segment.end) || !(segment.end > segment.start)) continue;
        double const clip_start = std::max(segment.start, start_ms);
        double const clip_end = std::min(segment.end, end_ms);
        if (!(clip_end > clip_start)) continue;
        Candidate c;
        c.layer = i;
        c.start = segment.start;
        c.end = segment.end;
        c.clip_start = clip_start;
        c.clip_end = clip_end;
        double const offset = segment.source_offset.value_or(0);
        c.source_offset = std::isfinite(offset) ? offset : 0;
        c.speed = usable_speed(segment.playback_speed);
        c.volume = usable_volume(segment.volume);
        auto const afix = segment.afix_path ? trim_blank(*segment.afix_path) : std::string_view{};
        c.source = afix.empty() ? default_source : resolve_project_or_abs_path(project_dir, afix);
        c.selection = !afix.empty() && segment.afix_selection;
        if (c.source.empty()) continue;
        candidates.push_back(std::move(c));
    }

    std::vector<double> bounds{start_ms, end_ms};
    for (auto const& c : candidates) {
        bounds.push_back(c.clip_start);
        bounds.push_back(c.clip_end);
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

    std::vector<Stretch> stretches;
    for (size_t b = 0; b + 1 < bounds.size(); ++b) {
        double const a = bounds[b];
        double const z = bounds[b + 1];
        Candidate const* best = nullptr;
        for (auto const& c : candidates) {
            if (c.clip_start < z && c.clip_end > a && (!best || wins_over(c, *best))) best = &c;
        }
        if (!best) {
            if (!stretches.empty() && stretches.back().source.empty() && stretches.back().end == a) {
                stretches.back().end = z;
            } else {
                stretches.push_back({.source = {}, .start = a, .end = z});
            }
            continue;
        }
        double const source_start = best->source_offset + (a - best->start) * best->speed;
        if (!stretches.empty()) {
            auto& last = stretches.back();
            double const continues_at = last.source_start + (last.end - last.start) * last.speed;
            if (!last.source.empty() && last.source == best->source && last.speed == best->speed &&
                last.volume == best->volume && last.end == a && std::abs(continues_at - source_start) < 1e-6) {
                last.end = z;
                continue;
            }
        }
        stretches.push_back({.source = best->source, .start = a, .end = z, .source_start = source_start,
                             .speed = best->speed, .volume = best->volume});
    }

    // Sample positions are rounded once from the window start, so the pieces add up exactly to the
    // window's length and no rounding error builds up along a long composition.
    auto position = [&](double t) {
        return static_cast<uint64_t>(std::llround((t - start_ms) * sample_rate_hz / 1000.0));
    };
    CompositionPlan plan;
    for (auto const& s : stretches) {
        uint64_t const samples = position(s.end) - position(s.start);
        if (samples == 0) continue;
        PlannedPiece piece{.input = std::nullopt, .source_start_ms = std::max(0.0, s.source_start),
                           .speed = s.speed, .volume = s.volume, .samples = samples};
        if (!s.source.empty()) {
            auto it = std::find(plan.inputs.begin(), plan.inputs.end(), s.source);
            piece.input = static_cast<size_t>(it - plan.inputs.begin());
            if (it == plan.inputs.end()) plan.inputs.push_back(s.source);
        }
        plan.pieces.push_back(piece);
    }
    return plan;
}

FfmpegCompositionScript composition_ffmpeg_script(CompositionPlan const& plan, uint32_t sample_rate_hz) {
    // Each input is opened at the earliest source position any piece needs and read only as far as
    // the latest one, so a window near the end of a long recording does not decode all before it.
    std::vector<double> seek(plan.inputs.size(), std::numeric_limits<double>::infinity());
    std::vector<double> until(plan.inputs.size(), 0.0);
    for (auto const& piece : plan.pieces) {
        if (!piece.input) continue;
        double const length_ms = piece.samples * 1000.0 / sample_rate_hz * piece.speed;
        seek[*piece.input] = std::min(seek[*piece.input], piece.source_start_ms);
        until[*piece.input] = std::max(until[*piece.input], piece.source_start_ms + length_ms);
    }
    FfmpegCompositionScript out;
    for (size_t i = 0; i < plan.inputs.size(); ++i) {
        // A little more than needed: the trims in the script decide the exact samples.
        double const span_s = (until[i] - seek[i]) / 1000.0 + 0.1;
        out.input_args.insert(out.input_args.end(),
                              {"-ss", fmt::format("{:.6f}", seek[i] / 1000.0), "-t", fmt::format("{:.6f}", span_s),
                               "-protocol_whitelist", "file", "-i", audio_snippets::ffmpeg_file_arg(plan.inputs[i])});
    }
    std::string labels;
    for (size_t i = 0; i < plan.pieces.size(); ++i) {
        auto const& piece = plan.pieces[i];
        if (piece.input) {
            double const from_s = (piece.source_start_ms - seek[*piece.input]) / 1000.0;
            double const length_s = piece.samples / double(sample_rate_hz) * piece.speed;
            out.filter_script += fmt::format(
                "[{}:a]atrim=start={:.6f}:end={:.6f},asetpts=PTS-STARTPTS{},aresample={},"
                "aformat=sample_fmts=flt:channel_layouts=mono,volume={},apad=whole_len={},atrim=end_sample={}"
                "[p{}];",
                *piece.input, from_s, from_s + length_s, tempo_chain(piece.speed), sample_rate_hz, piece.volume,
                piece.samples, piece.samples, i);
        } else {
            out.filter_script += fmt::format(
                "anullsrc=r={}:cl=mono,aformat=sample_fmts=flt,atrim=end_sample={}[p{}];", sample_rate_hz,
                piece.samples, i);
        }
        labels += fmt::format("[p{}]", i);
    }
    out.filter_script += fmt::format("{}concat=n={}:v=0:a=1[out]", labels, plan.pieces.size());
    return out;
}

platform::Result<void> build_composition_audio_window_wav_with_timeline_json(
    fs::path const& project_dir, std::string_view track_key, uint64_t start_ms, uint64_t end_ms,
    fs::path const& out_wav, uint32_t sample_rate_hz, std::optional<std::string_view> timeline_json) {
    if (end_ms <= start_ms) return platform::fail("invalid composition audio window (non-positive duration)");
    auto const track = TRY(prepare_track(project_dir, track_key, timeline_json));
    return render_window(project_dir, track, start_ms, end_ms, out_wav, sample_rate_hz);
}

std::string file_stamp(fs::path const& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return fmt::format("{}:-", path.string());
    return fmt::format("{}:{}:{}.{:09}", path.string(), info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

platform::Result<std::string> composition_inputs_fingerprint(fs::path const& project_dir, std::string_view track_key,
                                                             std::optional<std::string_view> timeline_json) {
    auto const key = TRY(audio_snippets::parse_track_key(track_key));
    auto const audio = TRY(find_track_audio(project_dir, key));
    std::string text = fmt::format("{}\n{}\n", file_stamp(audio.extract_path), audio.probed_duration_ms);
    bool const inline_timeline = timeline_json && !trim_blank(*timeline_json).empty();
    if (!inline_timeline) {
        // The timeline file's own content: an edit saved within the same second (or on a file
        // system with coarse times) must change the key too.
        auto const path = project_dir / timeline::timeline_track_file_name(key.file_id, key.stream_id);
        auto content = platform::fs::read_file(path, {.max_bytes = kMaxTimelineBytes});
        text += content ? fmt::format("timeline {}\n{}", content->size(), *content) : std::string("timeline -");
    }
    auto const file = TRY(load_timeline(project_dir, track_key, key, timeline_json));
    if (file) {
        for (auto const& segment : file->base) {
            auto const afix = segment.afix_path ? trim_blank(*segment.afix_path) : std::string_view{};
            if (!afix.empty()) text += "\n" + file_stamp(resolve_project_or_abs_path(project_dir, afix));
        }
    }
    return text;
}

platform::Result<uint64_t> composition_total_ms(fs::path const& project_dir, std::string_view track_key,
                                                std::optional<std::string_view> timeline_json) {
    auto const track = TRY(prepare_track(project_dir, track_key, timeline_json));
    return track.timeline.total_ms;
}

platform::Result<uint64_t> build_composition_audio_full_wav_with_timeline_json(
    fs::path const& project_dir, std::string_view track_key, fs::path const& out_wav, uint32_t sample_rate_hz,
    std::optional<std::string_view> timeline_json) {
    auto const track = TRY(prepare_track(project_dir, track_key, timeline_json));
    uint64_t const total = track.timeline.total_ms;
    TRY_VOID(render_window(project_dir, track, 0, std::max<uint64_t>(total, 1), out_wav, sample_rate_hz));
    return total;
}

}  // namespace fendra::composition_audio
