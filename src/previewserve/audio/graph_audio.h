#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/result.h"
#include "platform/media/reader_pool.h"
#include "src/previewserve/graph.h"

// Graph audio: a render graph's audio tracks decoded into clips and placed on an output frame
// grid (build), mixed for any frame range (render), and read offline in blocks.
namespace fendra::previewserve::audio {

using graph::PreviewServeGraphV1;

// One decoded source range; immutable once built, shared between the cache, graphs and renderers.
struct AudioClip {
    std::vector<float> samples;  // interleaved: frame f, channel c at f * channels + c
    std::uint64_t frames = 0;
    std::uint16_t channels = 0;
};
using SharedClip = std::shared_ptr<AudioClip const>;

// Decoded clips by key, least recently used first out once the held samples pass the budget.
// Keys carry the source file's revision (modification time and size), so a file rewritten at
// the same path is decoded again instead of playing its old audio.
// Thread: any thread; one mutex, never held while decoding.
class AudioClipCache {
public:
    static constexpr std::size_t kDefaultMaxBytes = std::size_t{768} << 20;
    explicit AudioClipCache(std::size_t max_bytes = kDefaultMaxBytes) : m_max_bytes(max_bytes) {}

    SharedClip find(std::string const& key);
    // Inserts or replaces; graphs that hold a replaced or evicted clip keep it.
    void insert(std::string const& key, SharedClip clip);
    std::size_t size() const;
    std::size_t bytes() const;

private:
    struct Entry {
        SharedClip clip;
        std::list<std::string>::iterator order;
    };
    void evict_locked();
    std::size_t const m_max_bytes;
    mutable std::mutex m_mutex;  // guards everything below
    std::unordered_map<std::string, Entry> m_entries;
    std::list<std::string> m_order;  // front = most recently used
    std::size_t m_bytes = 0;
};

struct AudioClipRangeRequest {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
};

struct AudioSegment {
    std::string key;
    std::uint64_t dst_start_frame = 0;
    std::uint64_t dst_end_frame = 0;
    std::uint64_t src_offset_frames = 0;
    float playback_speed = 1.0f;  // finite, > 0
    float volume = 1.0f;          // finite
};

struct AudioWindow {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    bool operator==(AudioWindow const&) const = default;
};

// A source range that an offline render reads as it goes instead of holding it decoded.
struct StreamedClip {
    std::string path;
    AudioClipRangeRequest range;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::optional<std::int32_t> stream_index;  // absent: the file's default audio stream
};

// A built graph; immutable. `identity` is unique per build (the renderer's cursor keys on it).
struct AudioGraph {
    std::uint64_t identity = 0;
    std::optional<AudioWindow> window;
    std::vector<AudioSegment> segments;  // by dst_start_frame, stable
    std::map<std::string, SharedClip> clips;
    // Clips left undecoded by build_audio_graph_streamed; only GraphStreamRenderer plays them.
    std::map<std::string, StreamedClip> streamed;
    bool covers_whole_timeline = false;
};

// Source ranges up to this long are decoded whole (and cached) by streamed builds too; longer ones
// are read as the render reaches them.
inline constexpr std::uint64_t kWholeClipMaxMs = 120'000;

// The composition length: the largest segment, zoom and click end of the graph (muted tracks
// included); 0 when the graph has none.
std::uint64_t graph_duration_ms(PreviewServeGraphV1 const& graph);

// Places every audible segment (window-restricted when given) and decodes the source ranges it
// needs at the given rate and channel count, reusing clips of `cache`. Blocks while decoding.
// Thread: any thread; touches only its arguments and the cache.
platform::Result<AudioGraph> build_audio_graph_with_loader(PreviewServeGraphV1 const& graph, std::uint32_t sample_rate,
                                                           std::uint16_t channels, AudioClipCache& cache,
                                                           std::optional<AudioWindow> window);

// A whole-timeline build for offline renders: source ranges longer than kWholeClipMaxMs are not
// decoded but left for a GraphStreamRenderer to read as it goes, so memory stays flat in the
// edit's length. Errors as build_audio_graph_with_loader's.
platform::Result<AudioGraph> build_audio_graph_streamed(PreviewServeGraphV1 const& graph, std::uint32_t sample_rate,
                                                        std::uint16_t channels, AudioClipCache& cache);

// Mixes a graph offline, as render_graph_to_buffer does, also playing its streamed clips: each
// audible segment of a streamed clip reads its source through a decoder of its own (a decoder
// that a finished segment leaves just before the next one's start carries on), holding about one
// block of samples. Ranges are cheapest asked in increasing order; an earlier start reopens the
// sources it needs. Errors: the decoder's texts.
// Thread: one owner thread; the graph must outlive the renderer.
class GraphStreamRenderer {
public:
    explicit GraphStreamRenderer(AudioGraph const& graph, std::uint16_t channels);
    ~GraphStreamRenderer();
    GraphStreamRenderer(GraphStreamRenderer const&) = delete;
    GraphStreamRenderer& operator=(GraphStreamRenderer const&) = delete;
    platform::Result<void> render(std::uint64_t start, std::uint64_t end, std::span<float> out);
    // Source decoders opened so far (for tests: forward edits of one file share one).
    std::uint64_t decoders_opened() const { return m_opened; }

private:
    struct Reader;
    platform::Result<Reader*> reader_for(std::size_t segment, std::uint64_t lo);
    AudioGraph const& m_graph;
    std::uint16_t m_channels;
    bool m_valid = false;
    std::uint64_t m_last_start = 0;
    std::size_t m_next = 0;
    std::vector<std::size_t> m_active;
    std::vector<float> m_scratch;
    platform::media::ReaderPool<Reader> m_readers;  // by segment index
    std::uint64_t m_opened = 0;
};

// Mixes frames [start, end) into out ((end - start) * channels values), clamped to [-1, 1].
// Never fails. Thread: any thread; each thread keeps its own segment cursor and scratch.
void render_graph_to_buffer(AudioGraph const& graph, std::uint64_t start, std::uint64_t end, std::span<float> out,
                            std::uint16_t channels);

// Linear resampling of interleaved samples; returns the samples and their frame count.
std::pair<std::vector<float>, std::uint64_t> resample_linear(std::span<float const> samples, std::uint16_t channels,
                                                             std::uint64_t src_frames, std::uint32_t src_rate,
                                                             std::uint32_t dst_rate);

// Reads a WAV file (PCM 8-bit unsigned, 16/24/32-bit, float 32; plain or extensible) as a clip at
// dst_rate and dst_channels, over [start_ms, end_ms) when a range is given.
platform::Result<AudioClip> load_wav_as_f32_interleaved(std::string const& path, std::uint32_t dst_rate,
                                                        std::uint16_t dst_channels,
                                                        std::optional<AudioWindow> range);

// An offline reader over one whole-timeline build: blocks of up to 4096 frames, silence past
// the last segment, nothing past duration_ms.
class PreparedGraphAudioSource {
public:
    static constexpr std::uint64_t block_frames = 4096;
    PreparedGraphAudioSource(AudioGraph graph, std::uint64_t total_frames, std::uint32_t sample_rate,
                             std::uint16_t channels);
    // The next block (frames, samples valid until the next call), or nothing when exhausted.
    std::optional<std::pair<std::uint64_t, std::span<float const>>> next_block();
    std::uint64_t total_frames() const { return m_total_frames; }
    std::uint32_t sample_rate() const { return m_sample_rate; }
    std::uint16_t channels() const { return m_channels; }

private:
    AudioGraph m_graph;
    std::vector<float> m_block;
    std::uint64_t m_total_frames;
    std::uint64_t m_cursor = 0;
    std::uint32_t m_sample_rate;
    std::uint16_t m_channels;
};

platform::Result<PreparedGraphAudioSource> prepare_graph_audio_source_with_cache(PreviewServeGraphV1 const& graph,
                                                                                 std::uint64_t duration_ms,
                                                                                 std::uint32_t sample_rate,
                                                                                 std::uint16_t channels,
                                                                                 AudioClipCache& cache);
platform::Result<PreparedGraphAudioSource> prepare_graph_audio_source(PreviewServeGraphV1 const& graph,
                                                                      std::uint64_t duration_ms,
                                                                      std::uint32_t sample_rate,
                                                                      std::uint16_t channels,
                                                                      std::shared_ptr<AudioClipCache> cache);

}  // namespace fendra::previewserve::audio
