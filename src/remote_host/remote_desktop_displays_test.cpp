// The display list: order, limits, fallback names, names cut between characters within the
// record's byte limit, and records a viewer would refuse left out.

#include "remote_host/remote_desktop_displays.h"

#include "remote_host/testing/remote_desktop_control_fixture.h"

namespace tovrelin::remote_host::testing {
namespace {

using desktop::DesktopDisplay;

// The defaults describe a display that is kept, so each test spells out just the property it is
// about.
DesktopDisplay display(std::uint32_t id, std::string name = {}, double width = 1920, double height = 1080,
                       bool active = true) {
    return {id, std::move(name), {0, 0, width, height}, active, 60};
}

std::vector<std::uint32_t> ids(const std::vector<remote::RemoteDesktopDisplay>& records) {
    std::vector<std::uint32_t> result;
    for (auto& record : records) result.push_back(record.id);
    return result;
}

TEST(RemoteDesktopDisplays, MainFirstThenByNumberAtMost32) {
    // Main display 2 comes last in the input and still leads; 1 and 3 follow by number.
    EXPECT_EQ(ids(displayRecords({display(3), display(1), display(2)}, 2)), (std::vector<std::uint32_t>{2, 1, 3}));
    std::vector<DesktopDisplay> many;
    // Passed in from 40 down to 1, so the expected order cannot come from the input order.
    for (std::uint32_t id = 40; id >= 1; --id) many.push_back(display(id));
    auto records = displayRecords(many, 7);
    ASSERT_EQ(records.size(), 32u);
    EXPECT_EQ(records.front().id, 7u);
    // With 7 moved to the front, the other 31 places go to 1 to 6 and 8 to 32, so 32 closes the
    // list.
    EXPECT_EQ(records.back().id, 32u);
}

TEST(RemoteDesktopDisplays, UnsendableDisplaysAreLeftOutAndNamesFallBackByPosition) {
    // Three of the eight displays survive: 5, 6 and 10. A side of 32768 is still carried while
    // 32769 is not, and of two displays with number 5 the first one stays.
    auto records =
        displayRecords({display(5, "Wide", 32768, 1), display(6, "", 1440, 900), display(7, "Zero", 0, 900),
                        display(8, "Huge", 32769, 900), display(9, "Off", 800, 600, false), display(0, "No number"),
                        display(5, "Same number again"), display(10, "\xFF\xFE", 800, 600)},
                       5);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (remote::RemoteDesktopDisplay{5, "Wide", 32768, 1}));
    // The fallback counts places in the list, not display numbers: display 6 stands second.
    EXPECT_EQ(records[1], (remote::RemoteDesktopDisplay{6, "Display 2", 1440, 900}));
    // Each of the two bad bytes gets its own U+FFFD, which makes the name usable, so it does not
    // fall back to "Display 3".
    EXPECT_EQ(records[2].name, "\xEF\xBF\xBD\xEF\xBF\xBD");  // malformed bytes shown as U+FFFD
    for (auto& record : records) EXPECT_NO_THROW(record.validate());
}

TEST(RemoteDesktopDisplays, NamesAreCutBetweenCharactersWithinTheByteLimit) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // Three four-byte emoji held together by two three-byte joiners (4+3+4+3+4), which a reader
    // sees as a single character.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 18 bytes
    const std::string accented = "e\xCC\x81";  // e + U+0301
    std::string families;
    for (int i = 0; i < 14; ++i) families += family;  // 252 bytes
    // In the third case 63 letters and the accented one make 64 characters, although they are 65
    // code points; the "d" would be the 65th.
    const Case cases[] = {
        {std::string(70, 'a'), std::string(64, 'a')},
        {std::string(64, 'b'), std::string(64, 'b')},
        {std::string(63, 'c') + accented + "d", std::string(63, 'c') + accented},
        {families + family, families},  // 15 characters, 270 bytes: the 15th would pass 256
        {"\xED\x95\x9C\xEA\xB8\x80", "\xED\x95\x9C\xEA\xB8\x80"},
    };
    for (const auto& c : cases) {
        const auto cut = cutDisplayName(c.name);
        EXPECT_EQ(cut, c.expected);
        EXPECT_LE(cut.size(), 256u);
    }
    // 86 three-byte characters are 258 bytes: cut to 85.
    std::string hangul;
    for (int i = 0; i < 86; ++i) hangul += "\xED\x95\x9C";
    // The character limit is raised to 100 so that the byte limit does the cutting. 85 characters
    // fill 255 bytes, and the one byte left of 256 cannot hold a part of the next.
    EXPECT_EQ(cutDisplayName(hangul, 100).size(), 255u);
}

TEST(RemoteDesktopDisplays, RequestAnswersTheListAndClosesWhileLocked) {
    ScreenServiceFixture fixture;
    auto viewer = controllingSession(fixture);
    // The second display is the main one and has an overlong name, so the reply shows both the
    // ordering and the cut.
    fixture.desktop.displays->set({display(1, "Built-in"), display(2, std::string(70, 'n'))}, 2);
    RemoteDesktopMessage request(Kind::displaysRequest, Uuid::random());
    viewer->send(request);
    auto reply = fixture.next(*viewer);
    ASSERT_TRUE(reply && reply->kind == Kind::displays && reply->id == request.id);
    ASSERT_TRUE(reply->displays);
    EXPECT_EQ(ids(*reply->displays), (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(reply->displays->front().name, std::string(64, 'n'));

    fixture.desktop.lock->set(desktop::ScreenLockState::locked);
    viewer->send(request);
    EXPECT_TRUE(fixture.closedByHost(*viewer));
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
