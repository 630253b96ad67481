#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/shell/app.h"
#include "platform/shell/updater/updater.h"

// The stable and beta release channels: which manifest each reads, the replies and progress
// events of the two update commands, and their error texts. The shell's updater does the work.
//
// Thread: every function may run on any thread; the install runs on the calling thread and
// emits its events from it, in chunk order.
namespace fendra::update_channels {

using platform::Result;
using Json = nlohmann::ordered_json;
using platform::shell::updater::Update;

enum class UpdateChannel { Stable, Beta };

// "stable", "beta".
std::string_view channel_name(UpdateChannel channel);
// Exact, case-sensitive.
std::optional<UpdateChannel> parse_channel(std::string_view name);
// "/updates/latest.json", "/updates/beta/latest.json".
std::string_view manifest_path(UpdateChannel channel);

// The channel's offered update, none, or an error with one of the prefixes "Invalid updater
// endpoint: ", "Failed to configure updater endpoint: ", "Failed to build updater: ",
// "Update check failed: ".
Result<std::optional<Update>> check_for_channel(platform::shell::App const& app, UpdateChannel channel);

// The publication date as RFC 3339 ("Z" for offset zero, fractional seconds only when not
// zero), none without a date, or "Failed to format update publication date".
Result<std::optional<std::string>> format_update_date(Update const& update);

// The reply of updater_check_channel: channel, currentVersion, version, date, body, rawJson.
Json update_channel_metadata(UpdateChannel channel, Update const& update, std::optional<std::string> const& date);

enum class UpdateChannelDownloadEventKind { Started, Progress, Finished };

// "updater-channel:download-event"
inline constexpr char const* kDownloadEventName = "updater-channel:download-event";

// The event payload: channel, event, and data ({"contentLength"} for Started, {"chunkLength"} for
// Progress, none for Finished).
Json update_channel_download_event(UpdateChannel channel, UpdateChannelDownloadEventKind kind,
                                   std::optional<uint64_t> value = std::nullopt);

// The bodies of the two commands (blocking).
Result<Json> check_channel(platform::shell::App& app, UpdateChannel channel);
Result<Json> download_and_install_channel(platform::shell::App& app, UpdateChannel channel);

}  // namespace fendra::update_channels
