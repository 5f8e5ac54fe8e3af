/*
 * Pins hexadecimal conversion in both directions, including empty input, and the texts decoding
 * must refuse.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace tovrelin {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    Bytes bytes{0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
    EXPECT_EQ(hexEncode(bytes), "00017f80abcdefff");
    EXPECT_EQ(hexDecode("00017f80abcdefff"), bytes);
    EXPECT_EQ(hexDecode("00017F80ABCDEFFF"), bytes);
    EXPECT_EQ(hexDecode(""), Bytes{});
    EXPECT_EQ(hexEncode(Bytes{}), "");
}

TEST(Hex, RefusesMalformedText) {
    // ':', '@', '`' and 'g' sit right beside the accepted character ranges, so they catch
    // off-by-one bounds.
    for (const char* text : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1", ":0", "@0", "`0"}) {
        EXPECT_THROW(hexDecode(text), Error) << text;
    }
}

}  // namespace
}  // namespace tovrelin
