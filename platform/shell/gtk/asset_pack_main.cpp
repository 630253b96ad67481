// Packs a front-end bundle folder into the asset pack the executable embeds. A missing folder
// gives an empty pack, so a build without a front end shows the built-in page.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/shell/gtk/asset_pack.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <bundle folder> <output pack>\n", argv[0]);
        return 2;
    }
    std::filesystem::path root = argv[1];
    std::vector<std::uint8_t> pack;
    std::error_code error;
    if (std::filesystem::is_directory(root, error)) {
        auto built = platform::shell::AssetPack::build_from_directory(root);
        if (!built) {
            std::fprintf(stderr, "%s\n", built.error().c_str());
            return 1;
        }
        pack = std::move(*built);
    } else {
        pack = platform::shell::AssetPack::build({});
    }
    std::filesystem::path out = argv[2];
    auto temporary = out;
    temporary += ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<char const*>(pack.data()), std::streamsize(pack.size()));
        if (!file.flush()) {
            std::fprintf(stderr, "could not write %s\n", temporary.c_str());
            return 1;
        }
    }
    std::filesystem::rename(temporary, out, error);
    if (error) {
        std::fprintf(stderr, "could not write %s: %s\n", out.c_str(), error.message().c_str());
        return 1;
    }
    return 0;
}
