#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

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

// The project of scripts/make-export-fixture (its media imported through the app's own probe and
// extract commands), made once per build (ctest runs every test in a process of its own) under the
// build folder, keyed by the modification times of the script and of fendra-invoke, which does the
// import; a lock file keeps parallel test processes from making it twice. Tests copy it before use.
inline fs::path fixture_project() {
    static fs::path const made = [] {
        fs::path script = fs::path(FENDRA_SOURCE_DIR) / "scripts/make-export-fixture";
        auto stamp = fs::last_write_time(script).time_since_epoch().count() ^
                     fs::last_write_time(invoke_binary()).time_since_epoch().count();
        fs::path root = fs::path(FENDRA_BUILD_DIR) / "test-fixtures";
        fs::create_directories(root);
        fs::path project = root / fmt::format("export-{:x}", static_cast<std::uint64_t>(stamp));
        int lock = ::open((root / "export.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(lock, 0);
        ::flock(lock, LOCK_EX);
        if (!fs::exists(project / "project.json")) {
            fs::path partial = root / fmt::format("export-{:x}.partial", static_cast<std::uint64_t>(stamp));
            fs::remove_all(partial);
            auto out = platform::process::run({.program = script.string(), .args = {partial.string(), "--build", FENDRA_BUILD_DIR}});
            EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
            fs::remove_all(project);
            fs::rename(partial, project);
        }
        ::flock(lock, LOCK_UN);
        ::close(lock);
        return project;
    }();
    return made;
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

// `fendra` as a user runs it, with its home and XDG folders under `home`.
inline platform::process::Command fendra_command(fs::path const& home, std::vector<std::string> args) {
    return {.program = fendra_binary(),
            .args = std::move(args),
            .working_directory = home,
            .env = {{"HOME", home.string()},
                    {"XDG_DATA_HOME", (home / "data").string()},
                    {"XDG_CONFIG_HOME", (home / "config").string()}}};
}

// The last line of standard error: the program's own message after the export's log lines.
inline std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    auto at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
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
