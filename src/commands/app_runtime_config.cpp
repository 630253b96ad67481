#include "src/commands/app_runtime_config.h"

namespace fendra_lib {

AppRuntimeConfig AppRuntimeConfig::from_app(platform::shell::App const& app) {
    auto const* block = app.config().plugin_block("fendra");
    if (!block || !block->is_object()) return {};
    auto it = block->find("appEnvironment");
    if (it == block->end() || it->is_null()) return {};
    // Any other type makes the whole record unreadable, which leaves it at its default.
    if (!it->is_string()) return {};
    return AppRuntimeConfig{it->get<std::string>()};
}

}  // namespace fendra_lib
