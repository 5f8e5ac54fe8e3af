#include "platform/media/pixel_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tovrelin::media {
namespace {

// Whether the page holding `address` is still mapped in this process.
bool mapped(const void* address) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) / page * page);
    unsigned char resident = 0;
    if (::mincore(start, page, &resident) == 0) return true;
    EXPECT_EQ(errno, ENOMEM);
    return false;
}

// A stream frees one scaled picture per frame. The allocator kept freed pictures for later (after
// the first one it stops mapping pictures of that size at all), so a viewer held megabytes of
// pictures nobody used: a picture's memory must go back to the system with the picture.
TEST(PixelBuffer, LargePictureGoesBackToTheSystemWhenFreed) {
    for (int round = 0; round < 3; ++round) {
        const std::uint8_t* middle = nullptr;
        {
            PixelBuffer picture(PixelFormat::nv12, 1600, 900);
            std::memset(picture.plane(0), 0x10, static_cast<std::size_t>(picture.stride(0)) * picture.rows(0));
            std::memset(picture.plane(1), 0x80, static_cast<std::size_t>(picture.stride(1)) * picture.rows(1));
            middle = picture.plane(0) + picture.stride(0) * 450;
            ASSERT_TRUE(mapped(middle));
        }
        EXPECT_FALSE(mapped(middle)) << "round " << round;
    }
}

TEST(PixelBuffer, LayoutAndCopyOfMappedAndSmallPictures) {
    struct Case {
        PixelFormat format;
        int width, height;
    };
    for (const Case& c : {Case{PixelFormat::nv12, 1600, 900}, Case{PixelFormat::bgra, 1920, 1080},
                          Case{PixelFormat::i420, 33, 17}, Case{PixelFormat::nv12, 2, 2}}) {
        PixelBuffer picture(c.format, c.width, c.height);
        for (int p = 0; p < picture.planeCount(); ++p) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(picture.plane(p)) % 64, 0u);
            EXPECT_EQ(picture.stride(p) % 64, 0);
            EXPECT_GE(picture.stride(p), picture.rowBytes(p));
            for (int y = 0; y < picture.rows(p); ++y) {
                std::memset(picture.plane(p) + picture.stride(p) * y, (y * 7 + p) & 0xff,
                            static_cast<std::size_t>(picture.rowBytes(p)));
            }
        }
        PixelBuffer copy(picture);
        PixelBuffer assigned;
        assigned = picture;
        PixelBuffer moved(std::move(copy));
        for (const PixelBuffer* other : {&assigned, &moved}) {
            ASSERT_EQ(other->planeCount(), picture.planeCount());
            for (int p = 0; p < picture.planeCount(); ++p) {
                ASSERT_NE(other->plane(p), picture.plane(p));
                for (int y = 0; y < picture.rows(p); ++y) {
                    ASSERT_EQ(std::memcmp(other->plane(p) + other->stride(p) * y, picture.plane(p) + picture.stride(p) * y,
                                          static_cast<std::size_t>(picture.rowBytes(p))),
                              0);
                }
            }
        }
    }
}

}  // namespace
}  // namespace tovrelin::media
