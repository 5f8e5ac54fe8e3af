#pragma once
// What an H.264 encoder is opened with: apart from the encoder, so that the code that drives
// libx264 the encoder's way needs nothing else of it.

namespace tovrelin::media {

struct H264EncoderSettings {
    int width = 0;
    int height = 0;
    // Pictures are taken to be 1/frameRate s apart, whatever the wall clock says: the rate
    // control spends bitrate/frameRate bits per picture on average, and presentation times
    // count in 1/frameRate s. (Timing from presentation times would cost one picture of delay.)
    int frameRate = 60;
    int bitrate = 0;             // average bits per second at opening; also the ceiling of setBitrate
    int keyframeInterval = 600;  // at most this many pictures from one key frame to the next
};

}  // namespace tovrelin::media
