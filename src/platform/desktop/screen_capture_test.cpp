// A still screen is told once a second, counted from the last frame or the last report: a capture
// that reported on every quiet pass, or that kept counting from an old report while frames came,
// would flood or mislead the viewer's stall detection.

#include "platform/desktop/screen_capture.h"

#include <gtest/gtest.h>

namespace tovrelin::desktop {
namespace {

TEST(QuietScreenTest, ReportsOnceASecondSinceTheLastFrameOrReport) {
    struct Step {
        double at;
        bool frame;  // a frame goes out at `at`; otherwise the capture asks whether to report
        bool due;
    };
    // The capture starts at 10.
    const Step steps[] = {
        {10.0, false, false}, {10.999, false, false}, {11.0, false, true},  // a second of quiet
        {11.5, false, false}, {12.0, false, true},                          // counted from the report
        {12.4, true, false},  {13.0, false, false},   {13.4, false, true},  // a frame starts it again
        {20.0, false, true},  {20.1, false, false},                         // a long gap: one report
    };
    QuietScreen quiet(10.0);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        if (step.frame) {
            quiet.delivered(step.at);
        } else {
            EXPECT_EQ(quiet.reportDue(step.at), step.due);
        }
    }
    EXPECT_EQ(QuietScreen::report().status, CaptureFrameStatus::idle);
    EXPECT_FALSE(QuietScreen::report().picture);
}

}  // namespace
}  // namespace tovrelin::desktop
