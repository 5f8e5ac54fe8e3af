/*
 * Checks the limits and the exact JSON text of cursor reports and display entries. The validity
 * tests run tables of cases that sit on a limit or just past it. The JSON tests write a value,
 * compare the text, read it back and then try inputs that must throw, so a change of key names,
 * number form or escaping shows up here.
 */
#include "remote/remote_desktop_cursor.h"

#include <gtest/gtest.h>

#include <limits>

#include "remote/remote_desktop_error.h"

namespace tovrelin::remote {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(RemoteDesktopCursorTest, Validity) {
    struct Case {
        const char* name;
        RemoteDesktopCursor cursor;
        bool valid;
    };
    // Starts each case from the same valid cursor and applies one change, so a wrong result points
    // to the fields touched in that case.
    auto with = [](auto change) {
        RemoteDesktopCursor cursor;
        cursor.shape = 7;
        change(cursor);
        return cursor;
    };
    // The image is tried at 262,144 bytes and at one more, and the extents at 512 and 512.5. NaN
    // and infinity have their own cases because an optional double can hold them.
    const Case cases[] = {
        {"shape only", with([](auto&) {}), true},
        {"position (1, 1)", with([](auto& c) {
             // The far corner counts as inside, while 1.5 in the next case does not.
             c.position = RemoteDesktopPoint{1, 1};
         }),
         true},
        {"position x 1.5", with([](auto& c) {
             c.position = RemoteDesktopPoint{1.5, 0};
         }),
         false},
        {"position y NaN", with([](auto& c) {
             c.position = RemoteDesktopPoint{0, kNaN};
         }),
         false},
        {"image of the limit", with([](auto& c) { c.image = Bytes(262144, 1); }), true},
        {"image one byte over", with([](auto& c) { c.image = Bytes(262145, 1); }), false},
        {"empty image", with([](auto& c) { c.image = Bytes{}; }), true},
        {"width 512, hotspot 0", with([](auto& c) {
             // Puts both ends of the extent range, 512 and 0, in one cursor.
             c.width = 512;
             c.hotspotX = 0;
         }),
         true},
        {"width 512.5", with([](auto& c) { c.width = 512.5; }), false},
        {"height -1", with([](auto& c) { c.height = -1; }), false},
        {"hotspotY infinite", with([](auto& c) { c.hotspotY = kInfinity; }), false},
        {"hotspotY NaN", with([](auto& c) { c.hotspotY = kNaN; }), false},
        {"hotspot beyond the image size", with([](auto& c) {
             c.hotspotX = 300;
             c.width = 16;
         }),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cursor.valid(), c.valid);
    }
}

TEST(RemoteDesktopCursorTest, JsonForm) {
    RemoteDesktopCursor shapeOnly = RemoteDesktopCursor::fromJson(parseJson(R"({"shape":3})"));
    // Fields not named in the initializer stay absent, so this also proves that reading invents no
    // values.
    EXPECT_EQ(shapeOnly, RemoteDesktopCursor{.shape = 3});
    EXPECT_EQ(writeJson(shapeOnly.toJson()), R"({"shape":3})");
    // An explicit null must read the same as a missing key.
    EXPECT_EQ(RemoteDesktopCursor::fromJson(parseJson(R"({"shape":3,"image":null,"width":null})")), shapeOnly);

    // The values follow the order of the members: position, shape, image, width, height, hotspotX,
    // hotspotY. The negative shape shows that reading and writing put no sign rule on it.
    RemoteDesktopCursor full{RemoteDesktopPoint{0.5, 0.25}, -4, Bytes{0x89, 'P', 'N', 'G'}, 16, 24, 1.5, 2};
    // Keys are expected in alphabetical order, not in the order toJson sets them, and whole
    // doubles without a fraction, 16 and not 16.0.
    EXPECT_EQ(
        writeJson(full.toJson()),
        R"({"height":24,"hotspotX":1.5,"hotspotY":2,"image":"iVBORw==","position":{"x":0.5,"y":0.25},"shape":-4,"width":16})");
    EXPECT_EQ(RemoteDesktopCursor::fromJson(full.toJson()), full);

    RemoteDesktopCursor otherImage = full;
    // Flips one bit of the last byte, turning G into F. The length stays the same, so equality has
    // to compare the content.
    otherImage.image->back() ^= 1;
    EXPECT_NE(otherImage, full);

    // All of these are well-formed JSON, so the error comes from fromJson: shape missing twice,
    // shape as a string, base64 short of one padding character, width as a string, and a
    // fractional shape.
    for (const char* bad : {R"({})", R"({"image":"iVBORw=="})", R"({"shape":"3"})", R"({"shape":3,"image":"iVBORw="})",
                            R"({"shape":3,"width":"16"})", R"({"shape":3.5})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(RemoteDesktopCursor::fromJson(parseJson(bad)), JsonError);
    }
}

TEST(RemoteDesktopDisplayTest, Validation) {
    struct Case {
        const char* name;
        RemoteDesktopDisplay display;
        bool valid;
    };
    std::string threeByte;
    // 86 characters of three bytes make 258 bytes, over the limit of 256 though the character
    // count is far below it; 85 would make 255 and fit.
    for (int i = 0; i < 86; ++i) threeByte += "\xE2\x82\xAC";
    // The rows change one property at a time from a display that passes, except 32768 by 1, which
    // joins the largest width to the smallest height.
    const Case cases[] = {
        {"ordinary", {1, "Built-in Display", 1512, 982}, true},
        {"id 0", {0, "Display", 1512, 982}, false},
        {"empty name", {1, "", 1512, 982}, false},
        {"256 letters", {1, std::string(256, 'a'), 1512, 982}, true},
        {"257 letters", {1, std::string(257, 'a'), 1512, 982}, false},
        {"86 three-byte characters", {1, threeByte, 1512, 982}, false},
        {"32768 by 1", {1, "Wide", 32768, 1}, true},
        {"width 32769", {1, "Wide", 32769, 1}, false},
        {"height 0", {1, "Flat", 100, 0}, false},
        {"negative width", {1, "Flat", -1, 100}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.valid) {
            EXPECT_NO_THROW(c.display.validate());
        } else {
            EXPECT_THROW(c.display.validate(), RemoteDesktopError);
        }
    }
}

TEST(RemoteDesktopDisplayTest, JsonForm) {
    // The id is the largest a uint32 holds, so a trip through a signed 32-bit number would spoil
    // it. The slash in the name is there because the writer escapes it.
    RemoteDesktopDisplay display{4294967295u, "Studio/Display", 5120, 2880};
    EXPECT_EQ(writeJson(display.toJson()), R"({"height":2880,"id":4294967295,"name":"Studio\/Display","width":5120})");
    EXPECT_EQ(RemoteDesktopDisplay::fromJson(parseJson(writeJson(display.toJson()))), display);
    // In order: height missing, id one past the uint32 range, id negative, and name null. Unlike
    // the cursor's optional fields, a required one may not be null.
    for (const char* bad :
         {R"({"id":1,"name":"A","width":1})", R"({"id":4294967296,"name":"A","width":1,"height":1})",
          R"({"id":-1,"name":"A","width":1,"height":1})", R"({"id":1,"name":null,"width":1,"height":1})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(RemoteDesktopDisplay::fromJson(parseJson(bad)), JsonError);
    }
}

}  // namespace
}  // namespace tovrelin::remote
