#pragma once

// What the benchmarks share: their command line, the seconds each case took, and the peer's lines.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace fendra::bench {

struct BenchArgs {
    int threads;
    int repeats;
    bool peer = true;
    std::vector<char*> rest;  // argv[0] and google-benchmark's own flags
};

// Reads --threads=N, --repeats=N and --no-peer over the given defaults.
inline BenchArgs parse_bench_args(int argc, char** argv, int threads, int repeats = 5) {
    BenchArgs args{threads, repeats};
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a.starts_with("--threads=")) args.threads = std::stoi(a.substr(10));
        else if (a.starts_with("--repeats=")) args.repeats = std::stoi(a.substr(10));
        else if (a == "--no-peer") args.peer = false;
        else args.rest.push_back(argv[i]);
    }
    return args;
}

// Keeps each case's time in seconds (cases report in milliseconds) while printing as usual.
class SecondsCollector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(std::vector<Run> const& runs) override {
        for (auto const& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                seconds[r.run_name.function_name] = r.GetAdjustedRealTime() / 1e3;
        ConsoleReporter::ReportRuns(runs);
    }
};

// Runs a peer whose output lines are "name seconds" and keeps each name's best (smallest) time;
// empty when the peer cannot start.
inline std::map<std::string, double> read_peer_lines(std::string const& cmd) {
    std::map<std::string, double> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char name[128];
    double secs;
    while (std::fscanf(p, "%127s %lf", name, &secs) == 2)
        if (!out.contains(name) || secs < out[name]) out[name] = secs;
    pclose(p);
    return out;
}

}  // namespace fendra::bench
