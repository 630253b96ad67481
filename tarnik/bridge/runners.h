#pragma once

#include <atomic>
#include <memory>

#include "tarnik/bridge/job_records.h"

// Each job of the runtime runs behind a runner: the decoded request in, the result record or
// the error's message out. The entry points call the runner installed for their job; until a
// real one is installed, every job answers that its model cannot be loaded.
namespace tarnik::bridge {

// Per job: its records, entry point name, failure code and what its model is called in messages.
struct WhisperJob {
    using Request = TarnikWhisperRequest;
    using Response = TarnikWhisperResponse;
    static constexpr char const* entry_point = "tarnik_whisper_run";
    static constexpr char const* error_code = "whisper_run_failed";
};
struct ParakeetJob {
    using Request = TarnikParakeetRequest;
    using Response = TarnikParakeetResponse;
    static constexpr char const* entry_point = "tarnik_parakeet_run";
    static constexpr char const* error_code = "parakeet_run_failed";
};
struct F5TtsJob {
    using Request = TarnikF5Request;
    using Response = TarnikF5Response;
    static constexpr char const* entry_point = "tarnik_f5tts_run";
    static constexpr char const* error_code = "f5tts_run_failed";
};
struct ChatterboxJob {
    using Request = TarnikChatterboxRequest;
    using Response = TarnikChatterboxResponse;
    static constexpr char const* entry_point = "tarnik_chatterbox_run";
    static constexpr char const* error_code = "chatterbox_run_failed";
};
struct W2V2AlignJob {
    using Request = TarnikW2V2AlignRequest;
    using Response = TarnikW2V2AlignResponse;
    static constexpr char const* entry_point = "tarnik_w2v2_align_run";
    static constexpr char const* error_code = "w2v2_align_run_failed";
};
struct Gemma3Job {
    using Request = TarnikGemma3Request;
    using Response = TarnikGemma3Response;
    static constexpr char const* entry_point = "tarnik_gemma3_run";
    static constexpr char const* error_code = "gemma3_run_failed";
};
struct DisfluencyBertJob {
    using Request = TarnikDisfluencyBertRequest;
    using Response = TarnikDisfluencyBertResponse;
    static constexpr char const* entry_point = "tarnik_disfluency_bert_run";
    static constexpr char const* error_code = "disfluency_bert_run_failed";
};
struct SileroVadJob {
    using Request = TarnikSileroVadRequest;
    using Response = TarnikSileroVadResponse;
    static constexpr char const* entry_point = "tarnik_silero_vad_run";
    static constexpr char const* error_code = "silero_vad_run_failed";
};

// Thread: run() is called on the thread that made the bridge call, possibly on several threads
// at once; a runner keeps no state between calls unless it guards it itself.
template <class Job>
class JobRunner {
public:
    virtual ~JobRunner() = default;
    // The job's result record, or the message of why it failed.
    virtual Result<typename Job::Response> run(typename Job::Request const& request) = 0;
};

using WhisperRunner = JobRunner<WhisperJob>;
using ParakeetRunner = JobRunner<ParakeetJob>;
using F5TtsRunner = JobRunner<F5TtsJob>;
using ChatterboxRunner = JobRunner<ChatterboxJob>;
using W2V2AlignRunner = JobRunner<W2V2AlignJob>;
using Gemma3Runner = JobRunner<Gemma3Job>;
using DisfluencyBertRunner = JobRunner<DisfluencyBertJob>;
using SileroVadRunner = JobRunner<SileroVadJob>;

// The runner that stands in until a job's engine exists: it checks the model location the way
// the job does before loading anything, then fails because there is nothing to load it with.
template <class Job>
std::shared_ptr<JobRunner<Job>> make_unloadable_model_runner();

// The process-wide runner slot of a job. A call runs, in this order, the runner a caller
// installed (a test's ScopedRunner), else the job's engine (tarnik/runtime installs it once),
// else the stand-in. Installing is atomic and may race with calls: a call keeps the runner it
// started with.
template <class Job>
class RunnerSlot {
public:
    static std::shared_ptr<JobRunner<Job>> current() {
        if (auto runner = slot().load()) return runner;
        if (auto runner = engine().load()) return runner;
        return standin();
    }
    // Installs `runner` over the engine and returns the one it replaces (empty when there was
    // none). An empty pointer takes the override away again.
    static std::shared_ptr<JobRunner<Job>> install(std::shared_ptr<JobRunner<Job>> runner) {
        return slot().exchange(std::move(runner));
    }
    // The job's engine, which answers whenever no override is installed.
    static void install_engine(std::shared_ptr<JobRunner<Job>> runner) { engine().store(std::move(runner)); }

private:
    static std::atomic<std::shared_ptr<JobRunner<Job>>>& slot() {
        static std::atomic<std::shared_ptr<JobRunner<Job>>> s;
        return s;
    }
    static std::atomic<std::shared_ptr<JobRunner<Job>>>& engine() {
        static std::atomic<std::shared_ptr<JobRunner<Job>>> s;
        return s;
    }
    static std::shared_ptr<JobRunner<Job>> const& standin() {
        static std::shared_ptr<JobRunner<Job>> const s = make_unloadable_model_runner<Job>();
        return s;
    }
};

// Installs a runner for the lifetime of the object and puts the previous one back after.
template <class Job>
class ScopedRunner {
public:
    explicit ScopedRunner(std::shared_ptr<JobRunner<Job>> runner)
        : m_previous(RunnerSlot<Job>::install(std::move(runner))) {}
    ~ScopedRunner() { RunnerSlot<Job>::install(std::move(m_previous)); }
    ScopedRunner(ScopedRunner const&) = delete;
    ScopedRunner& operator=(ScopedRunner const&) = delete;

private:
    std::shared_ptr<JobRunner<Job>> m_previous;
};

// The whole entry point of a job, for tests that call it without the C symbol: decode, run,
// encode. Returns the reply text.
template <class Job>
std::string run_job_request(std::string_view request_text);

}  // namespace tarnik::bridge
