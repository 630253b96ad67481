#include "tarnik/chatterbox/weights.h"

#include <fmt/format.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace tarnik::chatterbox {

namespace tn = platform::tensor;
using platform::fail;
using tn::Tensor;

namespace {

constexpr size_t kSampleKeys = 12;
constexpr size_t kWarningKeys = 5;

// Hands the pages of a source tensor back once its values are in the network. A checkpoint read by
// mapping the file would otherwise stay resident beside the converted weights (the whole file on
// top of the f32 parameters); the pages of a mapped file are read again from the file if anyone
// touches them later, and for memory of our own the request is only a hint (nothing is lost).
void release_source_pages(Tensor const& t) {
    constexpr size_t kMinBytes = size_t(1) << 20;
    if (t.nbytes() < kMinBytes || !t.is_contiguous()) return;
    uintptr_t const page = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t const begin = (reinterpret_cast<uintptr_t>(t.raw_data()) + page - 1) / page * page;
    uintptr_t const end = (reinterpret_cast<uintptr_t>(t.raw_data()) + t.nbytes()) / page * page;
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT);
}

std::string mapped_key(std::string const& key, std::string_view prefix, CheckpointKeyMap const& remap) {
    std::string rest = key.substr(prefix.size());
    return remap ? remap(rest) : rest;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Every "NAME_<digits>" of `names` becomes "<out(NAME)><digits>", left to right, as a global regex
// replacement of (a|b|c)_(\d+) would do.
std::string replace_numbered(std::string const& key, std::vector<std::string_view> const& names,
                             std::string (*out)(std::string_view name)) {
    std::string result;
    size_t i = 0;
    while (i < key.size()) {
        bool matched = false;
        for (std::string_view name : names) {
            if (key.compare(i, name.size(), name) != 0) continue;
            size_t d = i + name.size();
            if (d >= key.size() || key[d] != '_') continue;
            size_t e = d + 1;
            while (e < key.size() && std::isdigit(static_cast<unsigned char>(key[e]))) ++e;
            if (e == d + 1) continue;
            result += out(name);
            result.append(key, d + 1, e - d - 1);
            i = e;
            matched = true;
            break;
        }
        if (!matched) result += key[i++];
    }
    return result;
}

std::string replace_all_in_name(std::string s, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

std::string join_first(std::vector<std::string> const& keys, size_t count) {
    std::string out;
    for (size_t i = 0; i < keys.size() && i < count; ++i) {
        if (i) out += ", ";
        out += keys[i];
    }
    return out;
}

}  // namespace

std::set<std::string> network_parameter_keys(Module const& network) {
    std::set<std::string> keys;
    for (auto const& [key, value] : network.parameters()) keys.insert(key);
    return keys;
}

std::set<std::string> checkpoint_keys(ParameterMap const& raw, std::string_view prefix, CheckpointKeyMap const& remap) {
    std::set<std::string> keys;
    for (auto const& [key, value] : raw)
        if (starts_with(key, prefix)) keys.insert(mapped_key(key, prefix, remap));
    return keys;
}

Result<WeightLoadReport> load_network_weights(Module& network, std::string_view network_name, ParameterMap const& raw,
                                              std::string_view prefix, Dtype dtype, CheckpointKeyMap const& remap,
                                              Coverage const& coverage) {
    bool converts = false;
    for (auto const& [key, value] : network.parameters())
        converts = converts || (tn::is_floating(value.dtype()) && value.dtype() != dtype);
    if (converts) network.set_dtype(dtype);

    std::map<std::string, Tensor> params;
    for (auto const& [key, value] : network.parameters()) params.emplace(key, value);

    // Parameter key -> (checkpoint key, tensor); of two keys mapping to one name the later wins.
    std::map<std::string, std::pair<std::string, Tensor>> chosen;
    for (auto const& [key, value] : raw) {
        if (!starts_with(key, prefix)) continue;
        std::string name = mapped_key(key, prefix, remap);
        if (params.contains(name)) chosen.insert_or_assign(std::move(name), std::pair{key, value});
    }
    for (auto const& [name, entry] : chosen) {
        Tensor const& param = params.at(name);
        Tensor const& value = entry.second;
        if (value.shape() != param.shape())
            return fail("{}: tensor \"{}\" has shape {}, expected {}", network_name, entry.first,
                        tn::shape_string(value.shape()), tn::shape_string(param.shape()));
        bool const kind_ok = tn::is_floating(param.dtype()) ? tn::is_floating(value.dtype()) : value.dtype() == param.dtype();
        if (!kind_ok)
            return fail("{}: tensor \"{}\" holds {} values, expected {}", network_name, entry.first,
                        tn::dtype_name(value.dtype()), tn::dtype_name(param.dtype()));
    }
    if (coverage.required) {
        std::vector<std::string> unfilled;
        for (auto const& [name, value] : params)
            if (!chosen.contains(name) && !coverage.constructed.contains(name)) unfilled.push_back(name);
        if (!unfilled.empty())
            return fail("{}: {} of {} parameters have no tensor under \"{}\" in the checkpoint: {}{}", network_name,
                        unfilled.size(), params.size(), prefix, join_first(unfilled, kSampleKeys),
                        unfilled.size() > kSampleKeys ? fmt::format(" and {} more", unfilled.size() - kSampleKeys)
                                                      : std::string());
    }
    // The parameter handles share the network's storage, so this fills the network itself.
    for (auto const& [name, entry] : chosen) {
        tn::copy_into(params.at(name), entry.second);
        release_source_pages(entry.second);
    }
    network.train(false);

    WeightLoadReport report{.loaded = chosen.size()};
    for (auto const& [name, value] : params)
        if (!chosen.contains(name)) report.kept.push_back(name);
    if (!report.kept.empty() && !coverage.required)
        fmt::print(stderr, "[chatterbox] warning: {}: {} of {} parameters kept their constructed values (first: {})\n",
                   network_name, report.kept.size(), params.size(), join_first(report.kept, kWarningKeys));
    return report;
}

std::string remapCheckpointKey(std::string const& key) {
    std::string k = key;
    if (starts_with(k, "mel2wav.f0_predictor.")) k = "f0_predictor." + k.substr(std::string_view("mel2wav.f0_predictor.").size());
    if (!starts_with(k, "flow.decoder.estimator.")) return k;
    k = replace_numbered(k, {"down_blocks", "mid_blocks", "up_blocks"},
                         [](std::string_view name) { return std::string(name) + "."; });
    k = replace_numbered(k, {"transformer"}, [](std::string_view) { return std::string("transformer_blocks."); });
    k = replace_all_in_name(k, ".resnet.", ".resnet_causal.");
    k = replace_all_in_name(k, ".final_block.", ".final_block_causal.");
    return k;
}

std::vector<std::string> weight_coverage_report(std::string_view network, std::set<std::string> const& expected,
                                                std::set<std::string> const& present) {
    std::vector<std::string> missing, extra;
    for (auto const& k : expected)
        if (!present.contains(k)) missing.push_back(k);
    for (auto const& k : present)
        if (!expected.contains(k)) extra.push_back(k);
    if (missing.empty() && extra.empty()) return {};
    std::vector<std::string> lines{fmt::format("debug[chatterbox] {} weight coverage: expected={} present={} missing={} extra={}",
                                               network, expected.size(), present.size(), missing.size(), extra.size())};
    if (!missing.empty())
        lines.push_back(fmt::format("debug[chatterbox] {} missing keys sample: {}", network, join_first(missing, kSampleKeys)));
    if (!extra.empty())
        lines.push_back(fmt::format("debug[chatterbox] {} extra keys sample: {}", network, join_first(extra, kSampleKeys)));
    return lines;
}

void print_weight_coverage_report(std::string_view network, std::set<std::string> const& expected,
                                  std::set<std::string> const& present) {
    char const* debug = std::getenv("TARNIK_DEBUG");
    if (!debug || std::string_view(debug) != "1") return;
    for (auto const& line : weight_coverage_report(network, expected, present)) fmt::print(stderr, "{}\n", line);
}

}  // namespace tarnik::chatterbox
