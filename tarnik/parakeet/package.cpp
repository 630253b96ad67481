#include "tarnik/parakeet/package.h"

#include "platform/media/audio_probe.h"
#include "platform/media/resample.h"
#include "tarnik/parakeet/model.h"

namespace tarnik::parakeet {

Result<LoadedAudio> loadAudio(std::filesystem::path const& path) {
    auto decoded = TRY(platform::media::decode_audio_native(path));
    int64_t const frames = int64_t(decoded.frames), channels = std::max<int64_t>(decoded.channels, 1);
    pt::Shape shape = channels == 1 ? pt::Shape{frames} : pt::Shape{frames, channels};
    return LoadedAudio{pt::from_vector(decoded.samples, shape), decoded.sample_rate_hz};
}

ParakeetPackage defaultParakeetPackage() {
    ParakeetPackage package;
    package.loadModel = [](std::filesystem::path const& dir) { return parakeet::loadModel(dir); };
    package.loadAudio = [](std::filesystem::path const& path) { return parakeet::loadAudio(path); };
    package.resample = [](std::span<float const> samples, uint32_t from, uint32_t to) {
        return platform::media::resample_mono(samples, from, to);
    };
    return package;
}

}  // namespace tarnik::parakeet
