#include "src/app/cli_services.h"

namespace fendra_lib {

CliServices default_cli_services() {
    CliServices services;
    services.export_project = [](platform::shell::App&, std::shared_ptr<fendra::previewserve::PreviewServeState>,
                                 std::string const&, std::optional<std::string> const&,
                                 std::optional<std::string> const&) -> platform::Result<std::string> {
        return platform::fail("Command-line export is not built yet");
    };
    services.retranscribe_project = [](platform::shell::App&, std::string const&) -> platform::Result<void> {
        return platform::fail("Command-line transcription is not built yet");
    };
    return services;
}

}  // namespace fendra_lib
