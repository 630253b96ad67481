#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "src/effects/interaction_log.h"
#include "src/models/config.h"
#include "src/project/project_data.h"

namespace fendra {
namespace {

namespace fs = std::filesystem;

// The documents the core reads, each replaced by a FIFO nobody writes to and by a link to
// /dev/zero: every reader answers at once with a clear message instead of blocking or growing
// without bound.
TEST(RegularFiles, DocumentsReplacedBySpecialFilesFailFast) {
    auto dir = platform::fs::TempDir::create("special-docs").value();
    struct Reader {
        char const* file;
        std::function<std::string(fs::path const& dir)> read;  // the error, or "ok"
    };
    std::vector<Reader> readers = {
        {"project.json",
         [](fs::path const& d) {
             auto r = read_project_data(d);
             return r ? std::string("ok") : r.error();
         }},
        {"config.json",
         [](fs::path const& d) {
             auto r = models::load_config(d);
             return r ? std::string("ok") : r.error();
         }},
        {"recording-interactions.v1.jsonl",
         [](fs::path const& d) {
             auto r = effects::zoom::RecordingInteractionsFile::load_from_path(
                 (d / "recording-interactions.v1.jsonl").string());
             return r ? std::string("ok") : r.error();
         }},
    };
    std::map<std::string, std::string> prefixes = {
        {"project.json", "Failed to read project.json: "},
        {"config.json", "Failed to read config.json: "},
        {"recording-interactions.v1.jsonl",
         "Failed to read " + (dir.path() / "recording-interactions.v1.jsonl").string() + ": "},
    };
    for (auto const& reader : readers) {
        SCOPED_TRACE(reader.file);
        auto path = dir.path() / reader.file;
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        EXPECT_EQ(reader.read(dir.path()), prefixes[reader.file] + "not a regular file");
        fs::remove(path);
        fs::create_symlink("/dev/zero", path);
        EXPECT_EQ(reader.read(dir.path()), prefixes[reader.file] + "not a regular file");
        fs::remove(path);
    }
}

// A project document beyond any real project's size is refused before it is read whole.
TEST(RegularFiles, OversizedProjectIsRefused) {
    auto dir = platform::fs::TempDir::create("big-project").value();
    auto path = dir.path() / "project.json";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    fs::resize_file(path, platform::fs::kMaxDocumentBytes + 1);
    auto r = read_project_data(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("Failed to read project.json: larger than {} bytes",
                                     platform::fs::kMaxDocumentBytes));
}

}  // namespace
}  // namespace fendra
