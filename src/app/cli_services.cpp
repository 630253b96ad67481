#include "src/app/cli_services.h"

#include "src/export/cli_export.h"

namespace fendra_lib {

CliServices default_cli_services() {
    CliServices services;
    services.export_project = fendra::media_export::run_cli_export;
    services.retranscribe_project = [](platform::shell::App&, std::string const&) -> platform::Result<void> {
        return platform::fail("Command-line transcription is not built yet");
    };
    return services;
}

}  // namespace fendra_lib
