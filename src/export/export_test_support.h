#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/temp_dir.h"
#include "platform/json/json.h"
#include "platform/process/process.h"

// For the export tests: the generated fixture project, the real binaries and their outputs.
namespace fendra::media_export::testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline std::string build_path(char const* rel) { return std::string(FENDRA_BUILD_DIR) + "/" + rel; }
inline std::string invoke_binary() { return build_path("src/invoke/fendra-invoke"); }
inline std::string fendra_binary() { return build_path("src/app/fendra"); }

// The project of scripts/make-export-fixture, made once per test process and copied per use.
inline fs::path fixture_project() {
    static std::unique_ptr<platform::fs::TempDir> dir = [] {
        auto d = platform::fs::TempDir::create("export-fixture");
        EXPECT_TRUE(d) << d.error();
        auto out = platform::process::run(
            {.program = std::string(FENDRA_SOURCE_DIR) + "/scripts/make-export-fixture",
             .args = {(d->path() / "project").string()}});
        EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
        return std::make_unique<platform::fs::TempDir>(std::move(*d));
    }();
    return dir->path() / "project";
}

// A fresh copy of the fixture project under `parent` (media files linked, documents copied).
inline fs::path copy_fixture(fs::path const& parent, std::string const& name = "project") {
    fs::path to = parent / name;
    fs::copy(fixture_project(), to, fs::copy_options::recursive | fs::copy_options::create_hard_links);
    // Documents are replaced, not shared, so a test may edit them.
    for (auto const& e : fs::directory_iterator(to))
        if (e.path().extension() == ".json") {
            fs::path tmp = e.path().string() + ".copy";
            fs::copy_file(e.path(), tmp);
            fs::rename(tmp, e.path());
        }
    return to;
}

inline std::string read_all(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Files an export leaves behind besides its outputs: temporaries of its own naming.
inline std::vector<std::string> leftover_temporaries(fs::path const& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.find(".previewserve-") != std::string::npos || name.find(".partial") != std::string::npos)
            found.push_back(name);
    }
    return found;
}

// Runs fendra-invoke on a script; answers every stdout line as JSON.
inline std::vector<Json> invoke_script(fs::path const& app_data, std::vector<Json> const& calls,
                                       std::string* stderr_text = nullptr) {
    std::string script;
    for (auto const& c : calls) script += c.dump() + "\n";
    auto out = platform::process::run(
        {.program = invoke_binary(), .args = {"--app-data", app_data.string(), "--timeout", "120"}, .stdin_bytes = script});
    EXPECT_TRUE(out) << out.error();
    if (!out) return {};
    EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
    if (stderr_text) *stderr_text = out->stderr_bytes;
    std::vector<Json> lines;
    std::istringstream in(out->stdout_bytes);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

// The "export:" events of an invoke run, as (name, payload).
inline std::vector<std::pair<std::string, Json>> export_events(std::vector<Json> const& lines) {
    std::vector<std::pair<std::string, Json>> out;
    for (auto const& l : lines)
        if (l.contains("event") && l["event"].get<std::string>().starts_with("export:"))
            out.emplace_back(l["event"].get<std::string>(), l["payload"]);
    return out;
}

inline std::vector<Json> answers(std::vector<Json> const& lines) {
    std::vector<Json> out;
    for (auto const& l : lines)
        if (!l.contains("event")) out.push_back(l);
    return out;
}

// ffprobe's view of the first stream and the format.
inline Json probe(fs::path const& file) {
    auto out = platform::process::run({.program = "ffprobe",
                                       .args = {"-v", "error", "-show_streams", "-show_format", "-of", "json",
                                                file.string()}});
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    if (!out || !out->success()) return Json::object();
    return Json::parse(out->stdout_bytes);
}

}  // namespace fendra::media_export::testing
