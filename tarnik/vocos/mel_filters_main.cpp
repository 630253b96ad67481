// tarnik-mel-filters OUTPUT.npy: writes the vocoder's built-in 24 kHz mel filter table (100 HTK
// filters over the 513 bins of a 1024-point FFT, 0 to 12 kHz, no area normalisation) as a
// little-endian f32 .npy file, through a temporary and a rename. The build runs it to fill the
// F5-TTS package's bundle beside the app; docs/f5tts.md describes the table.
#include <cstdio>
#include <filesystem>

#include "platform/fs/fs.h"
#include "tarnik/vocos/mel.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarnik-mel-filters OUTPUT.npy\n");
        return 2;
    }
    std::filesystem::path const out(argv[1]);
    if (out.has_parent_path()) {
        if (auto made = platform::fs::create_directories(out.parent_path()); !made) {
            std::fprintf(stderr, "tarnik-mel-filters: %s\n", made.error().c_str());
            return 1;
        }
    }
    auto written = platform::fs::write_file_atomic(out, tarnik::vocos::encode_npy(tarnik::vocos::mel_filter_bank(24000, 1024, 100)));
    if (!written) {
        std::fprintf(stderr, "tarnik-mel-filters: %s\n", written.error().c_str());
        return 1;
    }
    return 0;
}
