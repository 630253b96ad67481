#pragma once

#include "platform/base/guarded.h"

namespace fendra::previewserve {

// The process-wide preview-server data: sessions, graphs, positions, pump settings and the audio
// engine handle. The preview server fills it in; until then it holds nothing.
struct PreviewServeInner {};

// The shared preview-server state, registered once at setup and handed to every preview-server
// and export command and to the command-line export.
// Thread: any thread; everything inside is reached through `inner` (one mutex).
struct PreviewServeState {
    platform::Guarded<PreviewServeInner> inner;
};

}  // namespace fendra::previewserve
