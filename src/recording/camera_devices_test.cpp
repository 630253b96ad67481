// ffmpeg's v4l2 source listing, as ffmpeg 5 prints it.
#include "src/recording/camera_devices.h"

#include <gtest/gtest.h>

namespace fendra::recording {
namespace {

TEST(CameraDeviceListing, ReadsFfmpegSourcesAndSkipsTheRest) {
    EXPECT_TRUE(parse_avfoundation_video_devices("Auto-detected sources for video4linux2,v4l2:\n").empty());
    auto listed = parse_avfoundation_video_devices(
        "Auto-detected sources for video4linux2,v4l2:\n"
        "* /dev/video0 [Integrated Camera: Integrated C]\n"
        "  /dev/video2 [USB Camera]\r\n"
        "  garbage [x]\n"
        "Cannot list sources: Not implemented\n");
    EXPECT_EQ(listed, (std::vector<ScreenCameraInputDevice>{{"/dev/video0", "Integrated Camera: Integrated C", true},
                                                            {"/dev/video2", "USB Camera", false}}));
}

}  // namespace
}  // namespace fendra::recording
