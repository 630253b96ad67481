#include "src/app/cli_services.h"

#include "src/export/cli_export.h"
#include "src/transcription/transcription.h"

namespace fendra_lib {

CliServices default_cli_services() {
    CliServices services;
    services.export_project = fendra::media_export::run_cli_export;
    services.retranscribe_project = [](platform::shell::App& app, std::string const& project) -> platform::Result<void> {
        return fendra::transcription::retranscribe_all_blocking(app, project);
    };
    return services;
}

}  // namespace fendra_lib
