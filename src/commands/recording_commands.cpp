// Screen, camera and microphone recording: the display and audio-input listings, both permission
// requests, close_custom_area_overlay_windows, pick/start/stop/discard_screen_recording and
// load_screen_recording_offsets_assets, the camera listing and the four camera preview commands.
#include <algorithm>
#include <functional>
#include <future>

#include "platform/base/text.h"
#include "platform/capture/audio_capture.h"
#include "platform/capture/camera.h"
#include "platform/process/process.h"
#include "src/media_tools/tool_paths.h"
#include "src/recording/camera_devices.h"
#include "src/recording/camera_preview.h"
#include "platform/capture/displays.h"
#include "platform/capture/picker.h"
#include "platform/runtime/runtime.h"
#include "src/commands/blocking_job.h"
#include "src/commands/dispatcher.h"
#include "src/commands/system_commands.h"
#include "src/recording/screen_recording.h"
#include "src/recording/window_utils.h"

namespace fendra::commands {
namespace {

using platform::runtime::Task;
namespace capture = platform::capture;

constexpr char kScreenPermission[] =
    "Screen recording permission is required. Allow access in System Settings > Privacy & Security > Screen "
    "Recording and retry.";

Json display_json(capture::Display const& d, capture::Display const& main) {
    auto const origin = capture::root_to_global_top_left(main, d.x, d.y);
    return Json{{"id", d.id},
                {"label", fmt::format("Display {} ({}x{})", d.id, d.width, d.height)},
                {"width", d.width},
                {"height", d.height},
                {"logicalX", origin.x},
                {"logicalY", origin.y},
                {"logicalWidth", d.width / d.scale},
                {"logicalHeight", d.height / d.scale},
                {"pointPixelScale", d.scale}};
}

Result<Json> displays_json() {
    auto displays = capture::list_displays();
    if (!displays) return platform::fail("Failed to list displays: {}", displays.error());
    auto main = capture::main_display(*displays);
    Json out = Json::array();
    for (auto const& d : *displays) out.push_back(display_json(d, *main));
    return out;
}

Task<Result<Json>> list_screen_recording_displays(CommandContext context, CommandArgs) {
    if (!system_host(context.app())->screen_capture_access()) co_return platform::fail("{}", kScreenPermission);
    std::function<Result<Json>()> job = [] { return displays_json(); };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Task<Result<Json>> list_screen_recording_audio_inputs(CommandContext context, CommandArgs) {
    std::function<Result<Json>()> job = []() -> Result<Json> {
        auto sources = capture::list_audio_sources();
        if (!sources) return platform::fail("Failed waiting for microphone device list: {}", sources.error());
        Json out = Json::array();
        // Sink monitors carry system audio, not a microphone.
        for (auto const& s : *sources)
            if (!s.is_monitor) out.push_back(Json{{"id", s.id}, {"name", s.name}, {"isDefault", s.is_default}});
        return out;
    };
    Result<Result<Json>> outcome = co_await platform::runtime::spawn_blocking(job);
    if (!outcome)
        co_return platform::fail("Failed waiting for microphone device list: {} ({})", outcome.error(), context.command());
    Result<Json> value = std::move(*outcome);
    co_return value;
}

Json camera_list_json(std::vector<recording::ScreenCameraInputDevice> const& cameras) {
    Json out = Json::array();
    for (auto const& c : cameras) out.push_back(Json{{"id", c.id}, {"name", c.name}, {"isDefault", c.is_default}});
    return out;
}

Task<Result<Json>> list_screen_recording_camera_inputs(CommandContext context, CommandArgs) {
    std::function<Result<std::vector<recording::ScreenCameraInputDevice>>()> job =
        []() -> Result<std::vector<recording::ScreenCameraInputDevice>> {
        auto cameras = TRY(capture::list_cameras());
        std::vector<recording::ScreenCameraInputDevice> out;
        for (auto const& c : cameras) out.push_back({c.id, c.name, c.is_default});
        return out;
    };
    Result<Result<std::vector<recording::ScreenCameraInputDevice>>> outcome = co_await platform::runtime::spawn_blocking(job);
    if (!outcome) co_return platform::fail("Failed waiting for camera device list: {} ({})", outcome.error(), context.command());
    if (!*outcome) co_return platform::fail("Failed waiting for camera device list: {}", outcome->error());
    std::vector<recording::ScreenCameraInputDevice> cameras = std::move(**outcome);
    if (cameras.empty()) {
        // ffmpeg's own device listing, where the prepared tool exists.
        std::function<Result<std::vector<recording::ScreenCameraInputDevice>>()> probe =
            []() -> Result<std::vector<recording::ScreenCameraInputDevice>> {
            auto ffmpeg = TRY(utils::ffmpeg_path_prepared());
            std::error_code ec;
            if (!std::filesystem::is_regular_file(ffmpeg, ec)) return std::vector<recording::ScreenCameraInputDevice>{};
            auto out = TRY(platform::process::run({ffmpeg.string(), {"-hide_banner", "-sources", "v4l2"}}));
            return recording::parse_avfoundation_video_devices(out.stdout_bytes + "\n" + out.stderr_bytes);
        };
        Result<Result<std::vector<recording::ScreenCameraInputDevice>>> second = co_await platform::runtime::spawn_blocking(probe);
        if (!second) co_return platform::fail("Failed waiting for camera device list: {} ({})", second.error(), context.command());
        if (*second) cameras = std::move(**second);
    }
    co_return camera_list_json(cameras);
}

// The bubble window's label, read after the session id: trimmed, not empty, and a window of the
// shell. Checked once every argument is read.
Result<std::string> read_camera_preview_label(CommandArgs& args) {
    TRY(args.app_session_id());
    return TRY(args.string("targetWindowLabel"));
}

Result<std::string> camera_preview_label(CommandContext& context, std::string const& raw) {
    std::string label(platform::trim(raw));
    if (label.empty()) return platform::fail("target_window_label is required.");
    auto windows = context.app().windows();
    if (std::none_of(windows.begin(), windows.end(), [&](auto const& w) { return w.label == label; }))
        return platform::fail("Window not found: {}", label);
    macos_camera_preview::set_application(&context.app());
    macos_camera_preview::set_event_sink(
        [app = &context.app()](Json payload) { app->emit("camera-preview:state", std::move(payload)); });
    return label;
}

Task<Result<Json>> macos_camera_preview_show(CommandContext context, CommandArgs args) {
    auto raw = read_camera_preview_label(args);
    if (!raw) co_return std::unexpected(raw.error());
    auto camera = args.optional_string("cameraDeviceId");
    if (!camera) co_return std::unexpected(camera.error());
    auto microphone = args.optional_string("microphoneDeviceId");
    if (!microphone) co_return std::unexpected(microphone.error());
    auto diameter = args.f64("diameterPx");
    if (!diameter) co_return std::unexpected(diameter.error());
    auto label = camera_preview_label(context, *raw);
    if (!label) co_return std::unexpected(label.error());
    platform::shell::App* app = &context.app();
    std::function<Result<Json>()> job = [app, label = *label, camera = *camera, microphone = *microphone,
                                         diameter = *diameter]() -> Result<Json> {
        TRY_VOID(macos_camera_preview::macos_camera_preview_show(*app, label, camera, microphone, diameter));
        return Json(nullptr);
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

// A preview step on a blocking worker for a checked label.
Task<Result<Json>> camera_preview_job(CommandContext context, CommandArgs args,
                                      std::function<Result<Json>(platform::shell::App&, std::string const&)> step) {
    auto raw = read_camera_preview_label(args);
    if (!raw) co_return std::unexpected(raw.error());
    auto label = camera_preview_label(context, *raw);
    if (!label) co_return std::unexpected(label.error());
    platform::shell::App* app = &context.app();
    std::function<Result<Json>()> job = [app, label = *label, step = std::move(step)] { return step(*app, label); };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Task<Result<Json>> macos_camera_preview_hide(CommandContext context, CommandArgs args) {
    return camera_preview_job(std::move(context), std::move(args),
                              [](platform::shell::App& app, std::string const& label) -> Result<Json> {
                                  TRY_VOID(macos_camera_preview::macos_camera_preview_hide(app, label));
                                  return Json(nullptr);
                              });
}

Task<Result<Json>> macos_camera_preview_is_ready(CommandContext context, CommandArgs args) {
    return camera_preview_job(std::move(context), std::move(args),
                              [](platform::shell::App& app, std::string const& label) -> Result<Json> {
                                  return Json(TRY(macos_camera_preview::macos_camera_preview_is_ready(app, label)));
                              });
}

Task<Result<Json>> macos_camera_preview_state(CommandContext context, CommandArgs args) {
    return camera_preview_job(std::move(context), std::move(args),
                              [](platform::shell::App& app, std::string const& label) -> Result<Json> {
                                  return TRY(macos_camera_preview::macos_camera_preview_state(app, label));
                              });
}

Result<Json> screen_capture_request_screen_recording_permission(CommandContext& context, CommandArgs& args) {
    TRY(args.app_session_id());
    // The X server asks nobody: access is what the host answers.
    return Json(system_host(context.app())->screen_capture_access());
}

Task<Result<Json>> macos_media_permission_request(CommandContext context, CommandArgs args) {
    auto session = args.app_session_id();
    if (!session) co_return std::unexpected(session.error());
    auto kind = args.string("kind");
    if (!kind) co_return std::unexpected(kind.error());
    std::string k = *kind;
    k.erase(0, k.find_first_not_of(" \t\r\n"));
    k.erase(k.find_last_not_of(" \t\r\n") + 1);
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    CaptureMediaType type;
    if (k == "microphone")
        type = CaptureMediaType::Audio;
    else if (k == "camera")
        type = CaptureMediaType::Video;
    else
        co_return platform::fail("Unsupported kind. Use: microphone, camera.");
    co_return Json(system_host(context.app())->media_authorization_status(type) == 3);
}

Result<Json> close_custom_area_overlay_windows(CommandContext& context, CommandArgs&) {
    recording::window_utils::close_custom_area_overlay_windows_impl(context.app());
    return Json(nullptr);
}

// Where recordings go and how the recording reaches the front end and the shell.
Result<recording::ScreenRecordingHost> recording_host(platform::shell::App& app) {
    auto data = app.app_data_dir();
    if (!data) return std::unexpected(data.error());
    recording::ScreenRecordingHost host;
    host.recordings_root = *data / "recordings";
    platform::shell::App* handle = &app;
    host.emit_state = [handle](Json payload) { handle->emit("screen-recording:state", std::move(payload)); };
    macos_camera_preview::set_event_sink(
        [handle](Json payload) { handle->emit("camera-preview:state", std::move(payload)); });
    macos_camera_preview::set_application(handle);
    host.close_overlay_windows = [handle] {
        // Window calls belong to the main thread; the stop waits for them to have run.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        auto posted = handle->run_on_main_thread([handle, done] {
            recording::window_utils::close_custom_area_overlay_windows_impl(*handle);
            done->set_value();
        });
        if (posted) future.wait_for(std::chrono::seconds(5));
    };
    std::shared_ptr<SystemHost const> system = system_host(app);
    host.start_interaction_monitor = [system](recording::macos::telemetry::RecordingInteractionsCaptureTarget const& target,
                                              std::filesystem::path const& movie, std::uint64_t start_unix_ms) {
        bool const trusted = system && system->accessibility_trusted && system->accessibility_trusted();
        return recording::macos::telemetry::start_recording_interaction_monitor(target, movie, start_unix_ms, trusted);
    };
    return host;
}

Task<Result<Json>> pick_screen_recording_source(CommandContext context, CommandArgs args) {
    auto mode = args.string("mode");
    if (!mode) co_return std::unexpected(mode.error());
    auto include = args.optional_boolean("includeFendraWindows");
    if (!include) co_return std::unexpected(include.error());
    capture::PickOptions options;
    if (*mode == "display")
        options.mode = capture::PickMode::Display;
    else if (*mode == "window")
        options.mode = capture::PickMode::Window;
    else
        co_return platform::fail("unknown pick mode: {} (use \"display\" or \"window\")", *mode);
    options.include_own_windows = include->value_or(false);
    std::function<Result<Json>()> job = [options]() -> Result<Json> {
        auto picked = TRY(capture::pick_screen_source(options));
        if (picked.cancelled) return Json{{"cancelled", true}, {"kind", nullptr}, {"display", nullptr}, {"window", nullptr}};
        if (picked.display) {
            auto displays = TRY(capture::list_displays());
            auto main = capture::main_display(displays);
            return Json{{"cancelled", false},
                        {"kind", "display"},
                        {"display", display_json(*picked.display, *main)},
                        {"window", nullptr}};
        }
        auto const& w = *picked.window;
        return Json{{"cancelled", false},
                    {"kind", "window"},
                    {"display", nullptr},
                    {"window", Json{{"id", w.id},
                                    {"title", w.title},
                                    {"x", w.rect.x},
                                    {"y", w.rect.y},
                                    {"width", w.rect.width},
                                    {"height", w.rect.height}}}};
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Task<Result<Json>> start_screen_recording(CommandContext context, CommandArgs args) {
    auto raw = args.optional_with<Json>("options", [](Json const& j) -> Result<Json> { return j; });
    if (!raw) co_return std::unexpected(raw.error());
    auto options = recording::read_start_options(raw->value_or(Json(nullptr)));
    if (!options) co_return std::unexpected(invalid_args_message("options", context.command(), options.error()));
    auto host = recording_host(context.app());
    if (!host) co_return std::unexpected(host.error());
    std::function<Result<Json>()> job = [host = *host, options = *options]() {
        return recording::start_screen_recording(host, options);
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Task<Result<Json>> stop_screen_recording(CommandContext context, CommandArgs) {
    auto host = recording_host(context.app());
    if (!host) co_return std::unexpected(host.error());
    std::function<Result<Json>()> job = [host = *host]() -> Result<Json> {
        return Json(TRY(recording::stop_screen_recording(host)));
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Task<Result<Json>> discard_screen_recording(CommandContext context, CommandArgs) {
    auto host = recording_host(context.app());
    if (!host) co_return std::unexpected(host.error());
    std::function<Result<Json>()> job = [host = *host]() -> Result<Json> {
        TRY_VOID(recording::discard_screen_recording(host));
        return Json(nullptr);
    };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

Task<Result<Json>> load_screen_recording_offsets_assets(CommandContext context, CommandArgs args) {
    auto path = args.string("recordingPath");
    if (!path) co_return std::unexpected(path.error());
    std::function<Result<Json>()> job = [path = *path] { return recording::load_screen_recording_offsets_assets(path); };
    Result<Json> answer = co_await run_blocking_job(context.command(), std::move(job));
    co_return answer;
}

}  // namespace

void register_recording_commands(CommandTable& table) {
    table.bind_async("list_screen_recording_displays", &list_screen_recording_displays);
    table.bind_async("list_screen_recording_audio_inputs", &list_screen_recording_audio_inputs);
    table.bind_async("list_screen_recording_camera_inputs", &list_screen_recording_camera_inputs);
    table.bind_async("macos_camera_preview_show", &macos_camera_preview_show);
    table.bind_async("macos_camera_preview_hide", &macos_camera_preview_hide);
    table.bind_async("macos_camera_preview_is_ready", &macos_camera_preview_is_ready);
    table.bind_async("macos_camera_preview_state", &macos_camera_preview_state);
    table.bind_sync("screen_capture_request_screen_recording_permission",
                    &screen_capture_request_screen_recording_permission);
    table.bind_sync("close_custom_area_overlay_windows", &close_custom_area_overlay_windows);
    table.bind_async("pick_screen_recording_source", &pick_screen_recording_source);
    table.bind_async("start_screen_recording", &start_screen_recording);
    table.bind_async("stop_screen_recording", &stop_screen_recording);
    table.bind_async("discard_screen_recording", &discard_screen_recording);
    table.bind_async("load_screen_recording_offsets_assets", &load_screen_recording_offsets_assets);
    table.bind_async("macos_media_permission_request", &macos_media_permission_request);
}

}  // namespace fendra::commands
