#include "platform/coreml/model.h"

namespace platform::coreml {

Result<std::unique_ptr<Runner>> open_bert_runner(std::filesystem::path const& dir, PackageManifest const&) {
    return fail("{}: bert-token-classifier packages cannot be run yet", dir.string());
}

}  // namespace platform::coreml
