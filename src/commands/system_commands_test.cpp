#include "src/commands/system_commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "platform/shell/backend_gtk.h"
#include "platform/shell/gtk/test_display.h"
#include "platform/shell/headless_driver.h"
#include "src/commands/app_runtime_config.h"
#include "src/commands/dispatcher.h"

namespace fendra::commands {
namespace {

using platform::shell::Answer;
using platform::shell::App;

platform::shell::Context test_context(std::filesystem::path const& dir, Json fendra_block) {
    platform::shell::Context context;
    context.config.product_name = "Fendra";
    context.config.version = "0.6.14";
    context.config.identifier = "dev.test.system";
    context.config.windows = {{"main", "index.html", "Fendra", 800, 600, true}};
    context.config.asset_scope = {"$APPDATA/**/*"};
    if (!fendra_block.is_null()) context.config.plugins["fendra"] = std::move(fendra_block);
    context.args = {"fendra"};
    context.paths.app_data_dir = dir / "data";
    context.paths.app_config_dir = dir / "config";
    context.paths.app_log_dir = dir / "logs";
    return context;
}

// A headless application with the dispatcher, the runtime configuration and a host whose
// providers the test sets.
class SystemSurface {
public:
    SystemSurface(std::shared_ptr<SystemHost> host, Json fendra_block = Json{{"appEnvironment", "release"}}) {
        auto dir = platform::fs::TempDir::create("system-commands");
        VERIFY(dir.has_value());
        m_dir.emplace(std::move(*dir));
        platform::shell::Builder builder;
        builder.invoke_handler(dispatch);
        builder.setup([host](App& app) -> Result<void> {
            app.manage(std::make_shared<fendra_lib::AppRuntimeConfig>(fendra_lib::AppRuntimeConfig::from_app(app)));
            if (host) app.manage(host);
            return {};
        });
        auto app = builder.build(test_context(m_dir->path(), std::move(fendra_block)),
                                 platform::shell::make_headless_backend());
        VERIFY(app.has_value());
        m_app = std::move(*app);
        m_driver.emplace(*m_app);
        m_driver->start();
    }
    ~SystemSurface() { m_driver->stop(0); }
    Answer invoke(std::string const& name, Json args = Json::object()) { return m_driver->invoke(name, std::move(args)); }
    std::filesystem::path const& dir() const { return m_dir->path(); }

private:
    std::optional<platform::fs::TempDir> m_dir;
    std::unique_ptr<App> m_app;
    std::optional<platform::shell::HeadlessDriver> m_driver;
};

std::string answer_text(Answer const& a) { return (a.ok ? "ok " : "error ") + a.value.dump(); }

TEST(SystemCommands, PrivacyPanesOpenThroughTheConfiguredProgram) {
    auto dir = platform::fs::TempDir::create("opener");
    ASSERT_TRUE(dir);
    // The fake opener records its arguments; the camera pane makes it fail, the microphone pane
    // makes it die by a signal.
    auto opener = dir->path() / "opener";
    {
        std::ofstream script(opener);
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (dir->path() / "args.txt").string() << "\"\n"
               << "case \"$1\" in *Camera) exit 3;; *Microphone) kill -9 $$;; esac\nexit 0\n";
    }
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    auto host = std::make_shared<SystemHost>();
    host->privacy_pane_opener = opener.string();
    SystemSurface surface(host);

    struct Case { char const* name; std::string pane; std::string answer; std::string url; };
    std::string const prefix = "x-apple.systempreferences:com.apple.preference.security?Privacy_";
    Case cases[] = {
        {"mixed_case_with_spaces", "  Screen_Recording \t", "ok null", prefix + "ScreenCapture"},
        {"short_name", "ax", "ok null", prefix + "Accessibility"},
        {"unicode_spaces_trimmed", "\u00a0screen\u3000", "ok null", prefix + "ScreenCapture"},
        {"opener_fails", "cam", R"(error "System Settings failed to open (exit code: 3).")", prefix + "Camera"},
        {"opener_killed", "MIC", R"(error "System Settings failed to open (exit code: -1).")", prefix + "Microphone"},
        {"unknown", "bluetooth",
         R"(error "Unsupported privacy pane. Use: accessibility, screen-recording, microphone, camera.")", ""},
        {"inner_space_is_not_trimmed", "screen recording",
         R"(error "Unsupported privacy pane. Use: accessibility, screen-recording, microphone, camera.")", ""},
    };
    auto args_file = dir->path() / "args.txt";
    for (auto const& c : cases) {
        std::filesystem::remove(args_file);
        auto answer = surface.invoke("open_macos_privacy_pane", Json{{"pane", c.pane}, {"appSessionId", "s1"}});
        EXPECT_EQ(answer_text(answer), c.answer) << c.name;
        std::ifstream in(args_file);
        std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(recorded, c.url.empty() ? "" : c.url + "\n") << c.name;
    }

    auto missing_host = std::make_shared<SystemHost>();
    missing_host->privacy_pane_opener = (dir->path() / "no-such-opener").string();
    SystemSurface missing(missing_host);
    EXPECT_EQ(answer_text(missing.invoke("open_macos_privacy_pane", Json{{"pane", "camera"}})),
              R"(error "Failed to launch System Settings: No such file or directory")");
}

TEST(SystemCommands, PermissionStatesComeFromTheProvider) {
    auto host = std::make_shared<SystemHost>();
    std::vector<CaptureMediaType> asked;
    std::int64_t next_status = 0;
    host->media_authorization_status = [&](CaptureMediaType type) {
        asked.push_back(type);
        return next_status;
    };
    bool trusted = false, capture = true;
    host->accessibility_trusted = [&] { return trusted; };
    host->screen_capture_access = [&] { return capture; };
    SystemSurface surface(host);

    struct Case { char const* kind; std::int64_t status; std::string answer; std::optional<CaptureMediaType> type; };
    Case cases[] = {
        {"AUDIO", 3, R"(ok "authorized")", CaptureMediaType::Audio},
        {" mic ", 0, R"(ok "not_determined")", CaptureMediaType::Audio},
        {"Camera", 1, R"(ok "restricted")", CaptureMediaType::Video},
        {"video", 2, R"(ok "denied")", CaptureMediaType::Video},
        {"cam", 7, R"(ok "unknown")", CaptureMediaType::Video},
        {"screen", 3, R"(error "Unsupported kind. Use: microphone, camera.")", std::nullopt},
    };
    for (auto const& c : cases) {
        asked.clear();
        next_status = c.status;
        EXPECT_EQ(answer_text(surface.invoke("macos_media_permission_state", Json{{"kind", c.kind}})), c.answer)
            << c.kind;
        if (c.type) {
            ASSERT_EQ(asked.size(), 1u) << c.kind;
            EXPECT_EQ(asked[0], *c.type) << c.kind;
        } else {
            EXPECT_TRUE(asked.empty()) << c.kind;
        }
    }
    EXPECT_EQ(answer_text(surface.invoke("macos_accessibility_permission_state")), "ok false");
    EXPECT_EQ(answer_text(surface.invoke("macos_accessibility_permission_request")), "ok false");
    trusted = true;
    EXPECT_EQ(answer_text(surface.invoke("macos_accessibility_permission_request", Json{{"appSessionId", "x"}})),
              "ok true");
    EXPECT_EQ(answer_text(surface.invoke("screen_capture_screen_recording_permission_state")), "ok true");
    capture = false;
    EXPECT_EQ(answer_text(surface.invoke("screen_capture_screen_recording_permission_state")), "ok false");
    EXPECT_EQ(answer_text(surface.invoke("macos_accessibility_permission_state", Json{{"appSessionId", 5}})),
              "error \"invalid args `appSessionId` for command `macos_accessibility_permission_state`: "
              "invalid type: integer `5`, expected a string\"");
}

TEST(SystemCommands, EnvironmentIsTrimmedWithReleaseAsDefault) {
    struct Case { char const* name; Json block; std::string answer; };
    Case cases[] = {
        {"configured", Json{{"appEnvironment", "  beta\n"}}, R"(ok "beta")"},
        {"only_spaces", Json{{"appEnvironment", " \u2003 "}}, R"(ok "release")"},
        {"null", Json{{"appEnvironment", nullptr}}, R"(ok "release")"},
        {"number", Json{{"appEnvironment", 5}}, R"(ok "release")"},
        {"no_block", Json(), R"(ok "release")"},
    };
    for (auto const& c : cases) {
        SystemSurface surface(nullptr, c.block);
        EXPECT_EQ(answer_text(surface.invoke("app_get_environment")), c.answer) << c.name;
    }
}

TEST(SystemCommands, ClipboardWithoutADisplayIsAnInitialisationFailure) {
    SystemSurface surface(nullptr);
    EXPECT_EQ(answer_text(surface.invoke("copy_text_to_clipboard", Json{{"text", "x"}})),
              R"(error "clipboard initialization failed: no clipboard without a display")");
}

// Values the page hands to the test, awaited by name.
class Reports {
public:
    void put(std::string const& name, Json value) {
        {
            std::lock_guard lock(m_mutex);
            m_values[name] = std::move(value);
        }
        m_cv.notify_all();
    }
    std::optional<Json> wait(std::string const& name) {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_values.contains(name); })) return std::nullopt;
        return m_values[name];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, Json> m_values;
};

constexpr char const* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>commands</title></head><body><p>commands test</p>
<script>
(async () => {
  const f = window.__FENDRA__;
  const r = {};
  try {
    r.greet = await f.invoke('greet', { name: 'Ada' });
    try { await f.invoke('greet', {}); } catch (e) { r.greetError = e; }
    r.copied = await f.invoke('copy_text_to_clipboard', { text: 'copied from the page ✓' });
    r.environment = await f.invoke('app_get_environment');
    r.kind = await f.invoke('macos_media_permission_state', { kind: 'Camera' });
    try { await f.invoke('open_macos_privacy_pane', { pane: 'nope' }); } catch (e) { r.paneError = e; }
  } catch (e) { r.failure = String(e); }
  f.listen('transcription:progress', (e) => f.invoke('test_report', { name: 'event', value: e.payload }));
  await f.invoke('test_report', { name: 'page', value: r });
})();
</script></body></html>
)HTML";

TEST(SystemCommandsGui, APageCallsCommandsThroughTheBridgeAndTheClipboardHoldsTheText) {
    auto display = platform::shell::testing::TestDisplay::ensure();
    ASSERT_TRUE(display) << display.error();
    auto dir = platform::fs::TempDir::create("system-gui");
    ASSERT_TRUE(dir);
    Reports reports;
    platform::shell::Builder builder;
    builder.invoke_handler([&](App& app, platform::shell::Invocation& inv) {
        if (inv.command != "test_report") return dispatch(app, inv);
        reports.put(inv.payload.json["name"].get<std::string>(), inv.payload.json["value"]);
        inv.responder.resolve(Json());
        return true;
    });
    builder.setup([](App& app) -> Result<void> {
        app.manage(std::make_shared<fendra_lib::AppRuntimeConfig>(fendra_lib::AppRuntimeConfig::from_app(app)));
        return {};
    });
    auto pack = platform::shell::AssetPack::parse_owned(platform::shell::AssetPack::build({{"index.html", kPage}}));
    ASSERT_TRUE(pack);
    auto backend = platform::shell::make_gtk_backend(
        {.assets = std::make_shared<platform::shell::AssetPack const>(std::move(*pack)), .single_instance = false});
    ASSERT_TRUE(backend) << backend.error();
    auto app = builder.build(test_context(dir->path(), Json{{"appEnvironment", " staging "}}), std::move(*backend));
    ASSERT_TRUE(app) << app.error();

    std::optional<Json> page, event;
    std::string clipboard;
    std::thread driver([&] {
        page = reports.wait("page");
        auto out = platform::process::run({.program = "xclip", .args = {"-o", "-selection", "clipboard"}});
        clipboard = out ? out->stdout_bytes : "xclip failed: " + out.error();
        (*app)->emit("transcription:progress", Json{{"stage", "decode"}, {"fraction", 0.5}});
        event = reports.wait("event");
        (*app)->exit(0);
    });
    auto code = (*app)->run();
    driver.join();
    ASSERT_TRUE(code) << code.error();
    ASSERT_TRUE(page) << "the page never reported";
    auto const& r = *page;
    EXPECT_FALSE(r.contains("failure")) << r.dump();
    EXPECT_EQ(r["greet"], "Hello, Ada! Greetings from Fendra.");
    EXPECT_EQ(r["greetError"], "invalid args `name` for command `greet`: command greet missing required key name") << r.dump();
    EXPECT_TRUE(r["copied"].is_null()) << r.dump();
    EXPECT_EQ(r["environment"], "staging");
    EXPECT_EQ(r["kind"], "authorized");
    EXPECT_EQ(r["paneError"], "Unsupported privacy pane. Use: accessibility, screen-recording, microphone, camera.");
    EXPECT_EQ(clipboard, "copied from the page ✓");
    ASSERT_TRUE(event) << "the event never reached the page";
    EXPECT_EQ(event->dump(), R"({"stage":"decode","fraction":0.5})");
}

}  // namespace
}  // namespace fendra::commands
