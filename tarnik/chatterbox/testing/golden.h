#pragma once

// Test helpers: the committed front-end goldens and the closed-form test signal their script uses.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/tensor/npz.h"
#include "platform/tensor/tensor.h"

namespace tarnik::chatterbox::testing {

// 0.6 sin(0.013 (k + 1) i) + 0.3 sin(1.7 i + k) + 0.1 cos(0.0007 i^2) (scripts/golden/chatterbox_frontend.py).
inline std::vector<double> test_signal(int64_t n, int k) {
    std::vector<double> x(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        double const t = double(i);
        x[size_t(i)] = 0.6 * std::sin(0.013 * (k + 1) * t) + 0.3 * std::sin(1.7 * t + k) + 0.1 * std::cos(0.0007 * t * t);
    }
    return x;
}

inline platform::tensor::Tensor test_signal_f32(int64_t n, int k, double gain = 1.0) {
    std::vector<float> v;
    for (double x : test_signal(n, k)) v.push_back(float(gain * x));
    return platform::tensor::from_vector<float>(v, {n});
}

// The arrays of tarnik/chatterbox/testdata/frontend_golden.npz, read once.
inline std::map<std::string, platform::tensor::Tensor> const& frontend_golden() {
    static auto const golden = [] {
        auto r = platform::tensor::read_npz(std::string(FENDRA_SOURCE_DIR) + "/tarnik/chatterbox/testdata/frontend_golden.npz");
        EXPECT_TRUE(r) << r.error();
        return r ? *r : std::map<std::string, platform::tensor::Tensor>{};
    }();
    return golden;
}

inline platform::tensor::Tensor golden(std::string const& name) {
    auto const& g = frontend_golden();
    auto it = g.find(name);
    EXPECT_NE(it, g.end()) << "golden " << name;
    return it == g.end() ? platform::tensor::zeros({0}) : it->second;
}

// Runs scripts/golden/<script> with Debian's python and the arguments; the npz it wrote at
// `out_npz` is returned (empty on failure, with the script's error reported).
inline std::map<std::string, platform::tensor::Tensor> run_golden_script(std::string const& script,
                                                                         std::vector<std::string> args,
                                                                         std::string const& out_npz) {
    args.insert(args.begin(), std::string(FENDRA_SOURCE_DIR) + "/scripts/golden/" + script);
    auto out = platform::process::run({.program = "/usr/bin/python3", .args = args});
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    if (!out || !out->success()) return {};
    auto r = platform::tensor::read_npz(out_npz);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::map<std::string, platform::tensor::Tensor>{};
}

}  // namespace tarnik::chatterbox::testing
