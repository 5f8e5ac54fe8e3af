#include "remote_host/viewer_write_queue.h"

#include <gtest/gtest.h>

namespace tovrelin::remote_host {
namespace {

TEST(ViewerWriteQueue, CapRefusesTheFrameThatWouldPassItButNeverALoneFrame) {
    ViewerWriteQueue queue(100);
    EXPECT_TRUE(queue.push(Bytes(150)));  // alone: taken even above the cap
    EXPECT_FALSE(queue.push(Bytes(1)));
    queue.pop();
    EXPECT_TRUE(queue.push(Bytes(60)));
    EXPECT_TRUE(queue.push(Bytes(40)));
    EXPECT_FALSE(queue.push(Bytes(1)));
    EXPECT_EQ(queue.queuedBytes(), 100u);
    EXPECT_EQ(queue.front().size(), 60u);  // order kept
    queue.pop();
    EXPECT_EQ(queue.queuedBytes(), 40u);
    // A frame taken out whole frees its room as a pop does.
    EXPECT_EQ(queue.take(), Bytes(40));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.queuedBytes(), 0u);
    EXPECT_TRUE(queue.push(Bytes(100)));
}

}  // namespace
}  // namespace tovrelin::remote_host
