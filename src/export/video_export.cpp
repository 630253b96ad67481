#include "src/export/video_export.h"

namespace fendra::media_export {

platform::runtime::Task<platform::Result<PreviewServeMediaExportResult>> export_previewserve_media_avfoundation(
    VideoExportInputs inputs) {
    (void)inputs;
    co_return platform::fail("MP4 export is not built yet");
}

}  // namespace fendra::media_export
