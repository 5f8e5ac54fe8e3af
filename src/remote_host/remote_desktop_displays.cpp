// The display list of a viewer's displaysRequest.

#include "remote_host/remote_desktop_displays.h"

#include <unicode/ubrk.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "remote/remote_desktop_error.h"

namespace tovrelin::remote_host {

using remote::RemoteDesktopError;
using remote::RemoteDesktopMessage;

namespace {

// Largest width or height displayRecords lists; 32768 itself still passes.
constexpr std::int64_t kLargestEdge = 32768;

// Converts in two passes: the first, without a buffer, only measures the length and sets an
// overflow status, which is why status is reset before the second. Malformed bytes become U+FFFD,
// so a damaged name still gives text.
std::u16string toUtf16(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    std::u16string result(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(result.data(), length, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                         nullptr, &status);
    if (U_FAILURE(status)) return {};
    return result;
}

// Measures first and then converts, like toUtf16, but substitutes nothing: an unpaired surrogate
// makes the result empty.
std::string toUtf8(std::u16string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    std::string result(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(result.data(), length, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return {};
    return result;
}

}  // namespace

// Answers from the kept list while it is younger than kSeconds. If the caller names a display the
// list lacks, it is fetched again whatever its age: with 1 and 2 kept, asking for 7 goes to the
// desktop.
std::vector<desktop::DesktopDisplay> RemoteDesktopDisplayCache::current(std::optional<std::uint32_t> containing,
                                                                        bool forceRefresh) {
    const double now = clock_.uptime();
    if (!forceRefresh && content_ && now - fetchedAt_ < kSeconds) {
        const auto& cached = *content_;
        const bool listed = !containing || std::any_of(cached.begin(), cached.end(),
                                                       [&](const auto& display) { return display.id == *containing; });
        if (listed) return cached;
    }
    // If this throws, the kept list, its time and the main display stay as they were.
    auto fetched = displays_->displays();
    content_ = fetched;
    // Read again, not taken from now, so the list's age does not include the time the fetch took.
    fetchedAt_ = clock_.uptime();
    mainDisplay_.reset();
    return fetched;
}

// An unknown id has already caused a fresh fetch in current(), so an empty result means the newest
// list does not have it either.
std::optional<desktop::DesktopDisplay> RemoteDesktopDisplayCache::display(std::uint32_t displayID) {
    for (auto& display : current(displayID, false)) {
        if (display.id == displayID) return display;
    }
    return std::nullopt;
}

std::uint32_t RemoteDesktopDisplayCache::mainDisplayID() {
    current(std::nullopt, false);  // keeps the list and the main display equally fresh
    if (!mainDisplay_) mainDisplay_ = displays_->mainDisplayID();
    return *mainDisplay_;
}

// Picks from the caller's list, falling back to the main display if the requested one is not in
// it. The main id may come from a newer list than content, so the result can still be empty.
std::optional<desktop::DesktopDisplay> RemoteDesktopDisplayCache::captured(
    const std::vector<desktop::DesktopDisplay>& content, std::uint32_t requested) {
    auto find = [&](std::uint32_t id) -> std::optional<desktop::DesktopDisplay> {
        for (auto& display : content) {
            if (display.id == id) return display;
        }
        return std::nullopt;
    };
    if (auto display = find(requested)) return display;
    return find(mainDisplayID());
}

void RemoteDesktopDisplayCache::drop() {
    content_.reset();
    fetchedAt_ = -std::numeric_limits<double>::infinity();
    mainDisplay_.reset();
}

// Shortens a name to both limits without splitting a character the user sees, such as a letter
// with its combining accent. With 3 characters and 4 bytes allowed, "aé€" gives "aé": 1 + 2 bytes
// fit, and 3 more would make 6.
std::string cutDisplayName(std::string_view name, std::size_t characters, std::size_t bytes) {
    const std::u16string text = toUtf16(name);
    if (text.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    // The iterator reads text in place, so text must stay alive and unchanged until ubrk_close.
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(text.data()),
                                       static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return {};
    std::size_t end = 0;  // UTF-16 index of the last boundary that fits
    std::size_t count = 0;
    std::size_t utf8Bytes = 0;
    std::int32_t previous = ubrk_first(breaks);
    for (std::int32_t next = ubrk_next(breaks); next != UBRK_DONE && count < characters; next = ubrk_next(breaks)) {
        const std::size_t added = toUtf8(std::u16string_view(text).substr(static_cast<std::size_t>(previous),
                                                                          static_cast<std::size_t>(next - previous)))
                                      .size();
        // Stops at the first character that does not fit, even if a shorter one follows, so the
        // result is always a beginning of the name.
        if (utf8Bytes + added > bytes) break;
        utf8Bytes += added;
        ++count;
        end = static_cast<std::size_t>(next);
        previous = next;
    }
    ubrk_close(breaks);
    return toUtf8(std::u16string_view(text).substr(0, end));
}

// Turns the desktop's displays into the records a viewer gets: unusable ones dropped, main display
// first, the others by id. With main display 5, the ids 9, 5, 2 come out as 5, 2, 9.
std::vector<remote::RemoteDesktopDisplay> displayRecords(const std::vector<desktop::DesktopDisplay>& displays,
                                                         std::uint32_t mainDisplayID) {
    struct Candidate {
        std::uint32_t id;
        std::string name;
        std::int64_t width;
        std::int64_t height;
    };
    std::vector<Candidate> candidates;
    std::set<std::uint32_t> seen;
    for (const auto& display : displays) {
        const auto width = static_cast<std::int64_t>(std::llround(display.bounds.width));
        const auto height = static_cast<std::int64_t>(std::llround(display.bounds.height));
        // The id is noted last, after the other two tests, so an inactive entry does not use it
        // up: an active one with the same id further on is still listed.
        if (!display.active || display.id == 0 || !seen.insert(display.id).second) continue;
        if (width < 1 || height < 1 || width > kLargestEdge || height > kLargestEdge) continue;
        candidates.push_back({display.id, display.name, width, height});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        if ((a.id == mainDisplayID) != (b.id == mainDisplayID)) return a.id == mainDisplayID;
        return a.id < b.id;
    });
    // Cut only after sorting, so the main display is never among those left out.
    if (candidates.size() > kMaximumListedDisplays) candidates.resize(kMaximumListedDisplays);

    std::vector<remote::RemoteDesktopDisplay> records;
    for (std::size_t position = 0; position < candidates.size(); ++position) {
        auto& candidate = candidates[position];
        std::string name = cutDisplayName(candidate.name);
        // Numbered by place in the sorted list, from 1. A record skipped below leaves a gap: the
        // third stays "Display 3" even when the second was refused.
        if (name.empty()) name = "Display " + std::to_string(position + 1);
        remote::RemoteDesktopDisplay record{candidate.id, std::move(name), candidate.width, candidate.height};
        try {
            record.validate();
        } catch (const RemoteDesktopError&) {
            continue;  // never send what a viewer would refuse
        }
        records.push_back(std::move(record));
    }
    return records;
}

void RemoteDesktopDisplayRequests::handle(const RemoteDesktopMessage& message, const ClientRef& client,
                                          RequestDone done) {
    finish(done, [&] {
        // Asked afresh: the arrangement may have changed since the last picture.
        cache_.drop();
        // Read past the cache, which stays empty after the drop, so its next user fetches a list
        // of its own.
        const auto displays = displays_->displays();
        const auto mainID = displays_->mainDisplayID();
        // Checked after both reads, so that it holds for the moment of sending: a viewer gone or
        // no longer allowed pictures gets no list.
        if (!replies_.idOf(client) || !access_.picturesAllowed()) {
            throw RemoteDesktopError::disconnected();
        }
        RemoteDesktopMessage reply(RemoteDesktopMessage::Kind::displays, message.id);
        reply.displays = displayRecords(displays, mainID);
        replies_.send(reply, client);
    });
}

}  // namespace tovrelin::remote_host
