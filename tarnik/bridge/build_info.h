#pragma once

namespace tarnik {

// The runtime's identity, written into the transcripts its recognisers produce.
struct TarnikBuildInfo {
    static constexpr char const* backend = "tarnik";
    static constexpr char const* revision = "0.1.5";
};

}  // namespace tarnik
