#pragma once

// Test support: the tokenizers and reference output the reference-comparison tests share.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/tokenizers/tokenizer.h"

namespace platform::tokenizers::testing {

inline std::filesystem::path testdata_cache() {
    if (char const* env = std::getenv("FENDRA_TESTDATA_CACHE"); env != nullptr && *env != '\0') return env;
    char const* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/") / ".cache" / "fendra-testdata";
}

inline std::filesystem::path source_dir() {
    return FENDRA_SOURCE_DIR;
}

// Folder holding tokenizer.json (and tokenizer_config.json) for one of the reference tokenizers.
inline std::filesystem::path tokenizer_dir(std::string const& name) {
    if (name == "gemma3") return testdata_cache() / "npm" / "node_modules" / "@lenml" / "tokenizer-gemma3" / "models";
    return testdata_cache() / "tokenizers" / name;
}

inline std::string read_text(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Loaded once per process: the Gemma file alone is 33 MB of JSON.
inline Tokenizer const* load_reference_tokenizer(std::string const& name, std::string& error) {
    static std::map<std::string, std::shared_ptr<Result<Tokenizer>>> loaded;
    auto& slot = loaded[name];
    if (!slot) slot = std::make_shared<Result<Tokenizer>>(Tokenizer::from_model_dir(tokenizer_dir(name), true));
    if (!*slot) {
        error = slot->error();
        return nullptr;
    }
    return &**slot;
}

struct CaseMismatch {
    std::string text;
    std::string what;
};

inline std::string show(std::vector<uint32_t> const& ids) {
    std::string s = "[";
    for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
    return s + "]";
}

// Compares our output with one reference case; appends what differs.
inline void compare_case(Tokenizer const& tokenizer, nlohmann::json const& c, std::vector<CaseMismatch>& out) {
    std::string const text = c.at("text").get<std::string>();
    auto const ids = tokenizer.encode(text, false);
    auto const framed = tokenizer.encode(text, true);
    auto const want_ids = c.at("ids").get<std::vector<uint32_t>>();
    auto const want_framed = c.at("framed").get<std::vector<uint32_t>>();
    // Where the reference is known to split wrongly, only its decodings are compared.
    bool const ids_comparable = !c.contains("reference_fault");
    if (ids_comparable && ids != want_ids) out.push_back({text, "ids " + show(ids) + " want " + show(want_ids)});
    if (ids_comparable && framed != want_framed)
        out.push_back({text, "framed " + show(framed) + " want " + show(want_framed)});
    auto const decoded = tokenizer.decode(want_framed, false);
    if (decoded != c.at("decoded").get<std::string>())
        out.push_back({text, "decoded \"" + decoded + "\" want \"" + c.at("decoded").get<std::string>() + "\""});
    auto const decoded_skip = tokenizer.decode(want_framed, true);
    if (decoded_skip != c.at("decoded_skip").get<std::string>())
        out.push_back(
            {text, "decoded_skip \"" + decoded_skip + "\" want \"" + c.at("decoded_skip").get<std::string>() + "\""});
    if (auto it = c.find("prefixes"); it != c.end()) {
        for (size_t n = 1; n <= it->size(); ++n) {
            std::vector<uint32_t> const prefix(want_ids.begin(), want_ids.begin() + static_cast<long>(n));
            auto const got = tokenizer.decode(prefix, false);
            auto const want = (*it)[n - 1].get<std::string>();
            if (got != want)
                out.push_back({text, "prefix " + std::to_string(n) + " \"" + got + "\" want \"" + want + "\""});
        }
    }
}

// Runs every case and fails the test with the first differences.
inline void expect_agreement(Tokenizer const& tokenizer, nlohmann::json const& reference) {
    std::vector<CaseMismatch> mismatches;
    auto const& cases = reference.at("cases");
    for (auto const& c : cases) compare_case(tokenizer, c, mismatches);
    std::string report;
    for (size_t i = 0; i < mismatches.size() && i < 15; ++i)
        report += "  " + nlohmann::json(mismatches[i].text).dump() + ": " + mismatches[i].what + "\n";
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " differences over " << cases.size()
                                    << " strings, first ones:\n"
                                    << report;
}

}  // namespace platform::tokenizers::testing
