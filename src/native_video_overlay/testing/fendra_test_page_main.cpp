// For tests only, never installed: the fendra program with one test page in place of the
// front-end bundle embedded at build time. Start-up, facilities, commands and the GTK shell are
// the program's own (the same library); only the pages served from app:// differ.
//
//   fendra-test-page PAGE.html [fendra arguments...]
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/backend_gtk.h"
#include "platform/shell/gtk/asset_pack.h"
#include "src/app/startup.h"
#include "src/app/windows_menu.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fendra-test-page PAGE.html [fendra arguments...]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    auto pack = platform::shell::AssetPack::parse_owned(platform::shell::AssetPack::build({{"index.html", page}}));
    if (!pack) {
        std::fprintf(stderr, "%s\n", pack.error().c_str());
        return 2;
    }
    auto assets = std::make_shared<platform::shell::AssetPack const>(std::move(*pack));

    fendra_lib::StartupOptions options;
    options.args = {"fendra"};
    for (int i = 2; i < argc; ++i) options.args.push_back(argv[i]);
    options.make_backend = [assets]() -> std::unique_ptr<platform::shell::Backend> {
        auto gtk = platform::shell::make_gtk_backend({.assets = assets});
        if (gtk) return std::move(*gtk);
        std::fprintf(stderr, "no window: %s\n", gtk.error().c_str());
        return platform::shell::make_headless_backend();
    };
    auto app = fendra_lib::build_app(std::move(options));
    if (!app) {
        std::fprintf(stderr, "error while building the application: %s\n", app.error().c_str());
        return 1;
    }
    auto code = (*app)->run(fendra_lib::on_run_event);
    std::fflush(stdout);
    std::fflush(stderr);
    if (!code) {
        std::fprintf(stderr, "%s\n", code.error().c_str());
        return 1;
    }
    // Tasks of the async runtime may still run; they end with the process, as in the program.
    std::_Exit(*code);
}
