#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/media_time.h"

// The export's object model: assets opened from files, a composition that places time ranges of
// their tracks on composition tracks, the audio mix that gives those tracks their volume, and the
// video composition that names the compositor drawing every output frame. Plain values owned by
// shared pointers; no libav type appears here.
namespace platform::media {

class VideoCompositor;

enum class MediaKind { Video, Audio };

class Asset;

// One stream of an asset.
struct AssetTrack {
    std::shared_ptr<Asset const> asset;
    MediaKind kind = MediaKind::Video;
    int stream_index = 0;
    int width = 0;   // video: coded size
    int height = 0;
    double nominal_fps = 0;
};

// A media file. A still image (PNG) is a video asset of one frame lasting one frame period of
// whatever reads it; its duration is 0.
class Asset : public std::enable_shared_from_this<Asset> {
public:
    // Opens the file through the file protocol only. Errors: the media-input check's texts,
    // "failed to open '{path}': {why}".
    static Result<std::shared_ptr<Asset const>> open(std::string const& path);

    std::string const& path() const { return m_path; }
    MediaTime duration() const { return m_duration; }
    bool still_image() const { return m_still; }
    // The first track of the kind (the enabled video stream first), or none.
    std::optional<AssetTrack> first_track(MediaKind kind) const;
    // The audio track of stream `stream_index` (the file's numbering), or none when that stream
    // is not audio.
    std::optional<AssetTrack> audio_track(int stream_index) const;

private:
    std::string m_path;
    MediaTime m_duration;
    bool m_still = false;
    std::optional<int> m_video_stream;
    int m_width = 0, m_height = 0;
    double m_fps = 0;
    std::optional<int> m_audio_stream;
    std::vector<int> m_audio_streams;  // every audio stream's index
};

// A stretch of a composition track: composition time [comp_start_ms, comp_end_ms) shows the
// source from source_start_ms on, composition time mapping linearly onto source_duration_ms. No
// source means an empty stretch (a gap).
struct CompositionEdit {
    double comp_start_ms = 0;
    double comp_end_ms = 0;
    std::optional<AssetTrack> source;
    double source_start_ms = 0;
    double source_duration_ms = 0;

    // The source time shown at composition time t (inside the edit).
    double source_time_at(double t_ms) const;
};

struct CompositionTrack {
    std::int32_t track_id = 0;
    MediaKind kind = MediaKind::Video;
    std::vector<CompositionEdit> edits;  // in time order, touching, from 0
    double end_ms() const { return edits.empty() ? 0.0 : edits.back().comp_end_ms; }
    // The non-empty edit at composition time t, or null in a gap or past the end.
    CompositionEdit const* edit_at(double t_ms) const;
};

// Thread: built on one thread, then read-only (share it as shared_ptr<Composition const>).
class Composition {
public:
    // Adds an empty track. preferred_id 0 lets the composition choose (the next free id); an id
    // already taken also gets the next free one. Never null; stays valid as tracks are added.
    CompositionTrack* add_track(MediaKind kind, std::int32_t preferred_id);

    // Inserts source[range] of `source` at composition time `at`: stretches at or after `at` move
    // later by the range's duration, an edit spanning `at` is split, and a track that ends before
    // `at` gets a gap up to it. Errors: "time range is invalid", "source track kind does not match
    // the composition track", "source range lies outside the asset".
    Result<void> insert_time_range(CompositionTrack& track, MediaTimeRange source_range, AssetTrack const& source,
                                   MediaTime at);

    // Changes the duration of composition range `range` of the track to `to_duration`: the
    // stretches inside are scaled, later ones move. Error: "time range is invalid".
    Result<void> scale_time_range(CompositionTrack& track, MediaTimeRange range, MediaTime to_duration);

    // The largest edit end over all tracks.
    MediaTime duration() const;

    std::deque<CompositionTrack> const& tracks() const { return m_tracks; }
    CompositionTrack const* track(std::int32_t id) const;

private:
    std::deque<CompositionTrack> m_tracks;  // a deque: add_track's pointers stay valid
};

struct VolumeRamp {
    MediaTimeRange range;
    float start_volume = 1.0f;
    float end_volume = 1.0f;
};

enum class TimePitchAlgorithm { Varispeed };

struct AudioMixInputParameters {
    std::int32_t track_id = 0;
    TimePitchAlgorithm pitch = TimePitchAlgorithm::Varispeed;
    std::vector<VolumeRamp> ramps;

    // The gain at composition time t: the ramp holding t (interpolated), else the end volume of
    // the last ramp before t, else 1.
    float volume_at(double t_ms) const;
};

struct AudioMix {
    std::vector<AudioMixInputParameters> inputs;
};

struct VideoCompositionLayerInstruction {
    std::int32_t track_id = 0;
};

struct VideoCompositionInstruction {
    MediaTimeRange time_range;
    bool enable_post_processing = false;
    std::vector<VideoCompositionLayerInstruction> layers;
};

using VideoCompositorFactory = std::function<std::shared_ptr<VideoCompositor>()>;

struct VideoComposition {
    // One instruction per stretch of composition time with a constant set of video tracks that
    // show something, each listing those tracks; one instruction over the whole duration when the
    // set never changes.
    static VideoComposition with_properties_of(Composition const& composition);

    VideoCompositorFactory compositor_factory;
    MediaTime frame_duration{1, 30};
    double render_width = 0;
    double render_height = 0;
    std::vector<VideoCompositionInstruction> instructions;
};

}  // namespace platform::media
