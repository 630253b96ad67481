#pragma once

#include <memory>

#include "tarnik/bridge/runners.h"

namespace tarnik::jobs {

// A job's runner over a plain function of the request (the `run_<job>` functions here).
// Thread: as the function; it keeps no state.
template <class Job>
class FunctionRunner final : public bridge::JobRunner<Job> {
public:
    using Function = platform::Result<typename Job::Response> (*)(typename Job::Request const&);
    explicit FunctionRunner(Function function) : m_function(function) {}
    platform::Result<typename Job::Response> run(typename Job::Request const& request) override {
        return m_function(request);
    }

private:
    Function m_function;
};

template <class Job>
std::shared_ptr<bridge::JobRunner<Job>> runner_of(typename FunctionRunner<Job>::Function function) {
    return std::make_shared<FunctionRunner<Job>>(function);
}

}  // namespace tarnik::jobs
