#include "platform/base/result.h"
#include "tarnik/bridge/build_info.h"
#include "tarnik/bridge/envelope.h"
#include "tarnik/bridge/runners.h"
#include "tarnik/bridge/tarnik_bridge.h"
#include "tarnik/runtime/engines.h"

namespace tarnik::bridge {
namespace {

// The one shape of every entry point: hold the request for the call, answer with a new reply
// handed to the caller's pool. Nothing escapes as an exception and the reply is never null.
template <class Job>
TarnikString* entry_point(TarnikString* request) {
    tarnik_string_retain(request);
    TarnikString* reply = nullptr;
    try {
        tarnik::runtime::install_engines();
        reply = make_string_object(run_job_request<Job>(string_object_text(request)));
    } catch (...) {
        reply = make_string_object(kEncodeFailedReply);
    }
    tarnik_string_release(request);
    return tarnik_string_autorelease(reply);
}

}  // namespace
}  // namespace tarnik::bridge

using namespace tarnik::bridge;

extern "C" {

const char* tarnik_build_backend(void) { return tarnik::TarnikBuildInfo::backend; }
const char* tarnik_build_revision(void) { return tarnik::TarnikBuildInfo::revision; }

TarnikString* tarnik_whisper_run(TarnikString* request) { return entry_point<WhisperJob>(request); }
TarnikString* tarnik_parakeet_run(TarnikString* request) { return entry_point<ParakeetJob>(request); }
TarnikString* tarnik_f5tts_run(TarnikString* request) { return entry_point<F5TtsJob>(request); }
TarnikString* tarnik_chatterbox_run(TarnikString* request) { return entry_point<ChatterboxJob>(request); }
TarnikString* tarnik_w2v2_align_run(TarnikString* request) { return entry_point<W2V2AlignJob>(request); }
TarnikString* tarnik_gemma3_run(TarnikString* request) { return entry_point<Gemma3Job>(request); }
TarnikString* tarnik_disfluency_bert_run(TarnikString* request) {
    return entry_point<DisfluencyBertJob>(request);
}
TarnikString* tarnik_silero_vad_run(TarnikString* request) { return entry_point<SileroVadJob>(request); }

}  // extern "C"
