// One run of the self-update paths against the tools a user would otherwise chain by hand.
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/fs/temp_dir.h"
#include "platform/shell/backend.h"
#include "platform/shell/headless_driver.h"
#include "platform/shell/updater/testing/update_host.h"
#include "platform/shell/updater/updater.h"
#include "src/update_channels/update_channels.h"

namespace fs = std::filesystem;
namespace up = platform::shell::updater;
namespace ut = platform::shell::updater::testing;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double timed(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return seconds_since(start);
}

void write_random(fs::path const& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint64_t x = 88172645463325252ull;
    for (size_t done = 0; done < bytes; done += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(block.data() + i, &x, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
    }
}

bool run(std::vector<std::string> argv) {
    std::string program = argv.front();
    argv.erase(argv.begin());
    auto out = platform::process::run({.program = program, .args = argv});
    if (!out || !out->success()) {
        std::fprintf(stderr, "%s failed: %s\n", program.c_str(), out ? out->stderr_bytes.c_str() : out.error().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    auto dir = platform::fs::TempDir::create("bench-updater").value();
    auto key = ut::KeyPair::make(dir.path(), "bench").value();
    auto parsed_key = up::parse_public_key(key.configured()).value();

    // 1. Verification of 512 MiB.
    constexpr size_t kVerifyBytes = size_t{512} << 20;
    auto big = dir.path() / "big.bin";
    write_random(big, kVerifyBytes);
    std::string signature_text = key.sign(big).value();
    auto signature = up::parse_signature(signature_text).value();
    bool ok = true;
    double ours = timed([&] { ok = bool(up::verify_file(big, signature, parsed_key)); });
    double peer = timed([&] { ok = run({"minisign", "-Vm", big.string(), "-p", key.pub.string(), "-q"}) && ok; });
    std::vector<unsigned char> bytes(kVerifyBytes);
    {
        std::ifstream in(big, std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    unsigned char digest[64];
    double floor = timed([&] { crypto_generichash(digest, sizeof digest, bytes.data(), bytes.size(), nullptr, 0); });
    bytes = {};
    double gb = static_cast<double>(kVerifyBytes) / 1e9;
    std::printf("verify 512 MiB: ours %.3f s (%.2f GB/s), minisign -Vm %.3f s, ratio %.2f; crypto_generichash alone %.3f s (%.2f GB/s)%s\n",
                ours, gb / ours, peer, ours / peer, floor, gb / floor, ok ? "" : " [FAILED]");
    fs::remove(big);

    // 2. Download + verify + install of a 200 MiB package from the loopback https host.
    constexpr size_t kPackageBytes = size_t{200} << 20;
    auto root = dir.path() / "pkg";
    fs::create_directories(root);
    fs::copy_file(ut::test_program(true), root / "fendra");
    write_random(root / "payload", kPackageBytes);
    auto tgz = dir.path() / "fendra.tar.gz";
    ut::make_tar_gz(root, {"payload", "fendra"}, tgz).value();
    fs::remove(root / "payload");
    std::string package_signature = key.sign(tgz).value();
    auto host = ut::UpdateHost::start(dir.path()).value();
    std::string url = host->base_url() + "/pkg.tar.gz";
    nlohmann::ordered_json manifest = {
        {"version", "0.6.15"},
        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", package_signature}}}}}};
    host->route("/updates/latest.json", {.body = manifest.dump()});
    host->route("/pkg.tar.gz", {.body = ut::read_text(tgz)});
    fs::create_directories(dir.path() / "app");
    auto install = dir.path() / "app" / "fendra";
    fs::copy_file("/bin/true", install);
    ::setenv("FENDRA_UPDATE_INSTALL_PATH", install.c_str(), 1);
    platform::shell::AppConfig config;
    config.version = "0.6.14";
    config.plugins["updater"] = {{"endpoints", {host->base_url() + up::kStableManifestPath}}, {"pubkey", key.configured()}};
    size_t chunks = 0;
    double ours_install = timed([&] {
        auto builder = up::UpdaterBuilder::from_config(config);
        auto update = builder.build().value().check().value();
        auto done = update->download_and_install([&](uint64_t, std::optional<uint64_t>) { ++chunks; }, [] {});
        if (!done) std::fprintf(stderr, "install failed: %s\n", done.error().c_str());
    });
    auto downloaded = dir.path() / "curl.tar.gz";
    ut::write_text(dir.path() / "curl.minisig", package_signature);
    double peer_install = timed([&] {
        run({"curl", "-s", "--cacert", host->certificate().string(), "-o", downloaded.string(), url});
        run({"minisign", "-V", "-q", "-m", downloaded.string(), "-x", (dir.path() / "curl.minisig").string(), "-p",
             key.pub.string()});
        run({"mv", downloaded.string(), (dir.path() / "app" / "moved.tar.gz").string()});
    });
    std::printf("download + verify + install 200 MiB: ours %.3f s (%zu chunks), curl -o + minisign -V + mv %.3f s, ratio %.2f\n",
                ours_install, chunks, peer_install, ours_install / peer_install);

    // 3. The per-chunk events through a headless window.
    platform::shell::Context context;
    context.config.product_name = "Fendra";
    context.config.version = "0.6.14";
    context.config.identifier = "dev.bench.updater";
    context.config.windows = {{"main", "index.html", "Fendra", 800, 600, true}};
    context.paths.app_data_dir = dir.path() / "data";
    context.paths.app_config_dir = dir.path() / "config";
    context.paths.app_log_dir = dir.path() / "logs";
    context.paths.applications_dir = dir.path() / "applications";
    platform::shell::Builder builder;
    auto app = builder.build(std::move(context), platform::shell::make_headless_backend()).value();
    platform::shell::HeadlessDriver driver(*app);
    driver.start();
    using fendra::update_channels::UpdateChannel;
    using fendra::update_channels::UpdateChannelDownloadEventKind;
    size_t events = chunks ? chunks : 3200;
    double emit_time = timed([&] {
        for (size_t i = 0; i < events; ++i)
            app->emit(fendra::update_channels::kDownloadEventName,
                      fendra::update_channels::update_channel_download_event(UpdateChannel::Stable,
                                                                             UpdateChannelDownloadEventKind::Progress, 65536));
    });
    std::printf("%zu progress events through a headless window: %.3f ms (%.2f us each)\n", events, emit_time * 1e3,
                emit_time * 1e6 / static_cast<double>(events));
    driver.stop(0);
    return 0;
}
