// Fuzz target: preparing the delivery job of a task event, with its folder and deduplicator, over
// a series of steps. Each 4-byte step is [action and event] [recipients] [time] [flags]: prepare
// one of four events (two of them repeats of each other) for a subset of five registrations
// (three devices of one computer, one of another, one disabled) or for 33, with or without a
// channel; or drop the event's job file (a device was revoked), or put a broken or foreign job
// in its place; inputs past 8 steps are cut. Every answer is checked against what the caller
// relies on:
//   - a stored job comes back as it was, with no key read and the deduplicator untouched;
//   - a new job is written before it is returned, has one delivery per recipient in order, one
//     record id for all with a channel and one each without, and read the key once;
//   - a suppression or a refusal writes nothing and leaves the deduplicator as it was.
// The folder lives in memory (/dev/shm when there is one), so the flushes cost nothing.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/testing/fuzz_input.h"
#include "terminal/cloud_task_delivery_queue.h"

using namespace tovrelin;
using namespace tovrelin::terminal;

namespace {

constexpr double kStart = 800'000'000.0;
// Eight steps reach every state a longer series can (four events, their files, the windows),
// and each step may seal six envelopes and write a job: longer inputs only slow the search.
constexpr std::size_t kMaximumInput = 8 * 4;
using Action = CloudTaskRegistration::Action;

std::string keyLine(const crypto::Ed25519PublicKey& key) {
    Bytes blob = {0, 0, 0, 11};
    append(blob, std::string_view("ssh-ed25519"));
    append(blob, Bytes{0, 0, 0, 32});
    append(blob, key.raw());
    return "ssh-ed25519 " + base64Encode(blob);
}

struct Fixture {
    std::filesystem::path folder;
    std::string root;
    crypto::Ed25519PrivateKey senderKey = crypto::Ed25519PrivateKey::fromRaw(Bytes(32, 7));
    std::vector<CloudTaskRegistration> registrations;
    std::array<Uuid, 4> eventIDs = {
        *Uuid::parse("0A0B0C0D-0E0F-4011-8213-141516171819"),
        *Uuid::parse("1A0B0C0D-0E0F-4011-8213-141516171819"),
        *Uuid::parse("2A0B0C0D-0E0F-4011-8213-141516171819"),
        *Uuid::parse("3A0B0C0D-0E0F-4011-8213-141516171819"),
    };
    Uuid channelID = *Uuid::parse("12345678-9ABC-4DEF-8123-456789ABCDEF");

    Fixture() {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : P_tmpdir;
        std::string pattern = std::string(base) + "/cloud-task-prepare-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        root = (folder / "notifications").string();
        const Uuid macs[2] = {*Uuid::parse("0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0"),
                              *Uuid::parse("1F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0")};
        for (std::uint8_t i = 0; i < 5; ++i) {
            const auto deviceKey = crypto::Ed25519PrivateKey::fromRaw(Bytes(32, std::uint8_t(20 + i)));
            const auto recipientKey = crypto::X25519PrivateKey::fromRaw(Bytes(32, std::uint8_t(40 + i)));
            const std::string digit(1, char('1' + i));
            const Uuid device = *Uuid::parse("A" + digit + "AAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
            const Uuid recipient = *Uuid::parse("B" + digit + "BBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB");
            registrations.emplace_back(macs[i == 3 ? 1 : 0], device, recipient, recipientKey.publicKey().raw(),
                                       keyLine(deviceKey.publicKey()), i == 4 ? Action::disable : Action::enable,
                                       deviceKey, kStart - 60);
        }
        // The path outlives this object: the handler runs after static objects are gone.
        static std::string removeAtExit;
        removeAtExit = folder.string();
        std::atexit([] { std::filesystem::remove_all(removeAtExit); });
    }

    static Fixture& fixture() {
        static Fixture instance;
        return instance;
    }

    // Each input starts without the folder. An input leaves at most the four events' job files
    // behind, so those are removed by name, without walking the folder; anything else left there
    // (which no input should leave) is removed the long way.
    void reset() const {
        for (const Uuid& id : eventIDs) ::unlink((root + "/" + CloudTaskDeliveryJob::fileName(id)).c_str());
        if (::rmdir(root.c_str()) != 0 && errno != ENOENT) std::filesystem::remove_all(root);
    }
};

[[noreturn]] void fail(const char* what, std::size_t step) {
    std::fprintf(stderr, "step %zu: %s\n", step, what);
    std::abort();
}

bool sameMemory(const TaskPushDeduplicator& a, const TaskPushDeduplicator& b) {
    return a.recent == b.recent && a.letThrough == b.letThrough;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    tovrelin::testing::limitInputLength(argc, argv, kMaximumInput);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& fixture = Fixture::fixture();
    fixture.reset();
    const CloudTaskDeliveryQueue queue(fixture.root);
    const TaskPushStore& files = queue.files();
    TaskPushDeduplicator deduplicator;
    std::map<Uuid, std::optional<CloudTaskDeliveryJob>> held;  // event -> its job, or a broken file
    double now = kStart;

    size = std::min(size, kMaximumInput);
    for (std::size_t offset = 0, step = 0; offset + 4 <= size; offset += 4, ++step) {
        const std::uint8_t action = data[offset];
        const std::uint8_t chosen = data[offset + 1];
        const std::uint8_t time = data[offset + 2];
        const std::uint8_t flags = data[offset + 3];
        now += time % 64;

        const std::size_t which = (action >> 2) % 4;
        const Uuid& id = fixture.eventIDs[which];
        const std::string name = CloudTaskDeliveryJob::fileName(id);

        if (action % 4 == 1) {
            if (std::filesystem::exists(fixture.root)) files.remove(name);
            held.erase(id);
            continue;
        }
        if (action % 4 == 2) {
            files.prepare();
            Json broken = Json::object();
            if (flags & 1) {
                CloudTaskDeliveryJob foreign;
                foreign.eventID = fixture.eventIDs[(which + 1) % 4];
                foreign.createdAt = now;
                broken = foreign.toJson();
            } else if (flags & 2) {
                broken = Json::array();
            }
            files.write(broken, name);
            held[id] = std::nullopt;  // a job no prepare may hand back
            continue;
        }

        // Events 0 and 1 are the same session, kind and turn: the second is a repeat of the first.
        const std::string session = which == 3 ? "tovrelin-codex-11111111-2222-4333-8444-555555555555"
                                               : "tovrelin-claude-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
        const TaskPushKind kind = which == 2 ? TaskPushKind::error : TaskPushKind::completed;
        std::optional<std::string> turn;
        if (which < 2) turn = "turn-1";
        // Mostly fresh; sometimes too old or too far ahead.
        const double createdAt = now - (flags & 0x40 ? 301 : 0) + (flags & 0x80 ? 31 : 0);
        const TaskPushEvent event(session, kind, turn, createdAt, id);

        std::vector<CloudTaskRegistration> recipients;
        if (chosen & 0x80) {
            recipients.assign(33, fixture.registrations[0]);
        } else {
            for (std::size_t i = 0; i < 5; ++i) {
                if (chosen & (1u << i)) recipients.push_back(fixture.registrations[i]);
            }
            if (chosen & 0x20 && !recipients.empty()) recipients.push_back(recipients.front());  // one device twice
        }
        std::optional<Uuid> channel;
        if (flags & 4) channel = fixture.channelID;

        // What the folder holds for the event, as this run put it there: no file reads needed.
        const auto entry = held.find(id);
        const bool existed = entry != held.end();
        const CloudTaskDeliveryJob* stored = existed && entry->second ? &*entry->second : nullptr;
        const TaskPushDeduplicator before = deduplicator;
        int keyReads = 0;
        const auto senderKey = [&] {
            ++keyReads;
            return fixture.senderKey;
        };

        std::optional<CloudTaskDeliveryJob> job;
        bool refused = false;
        try {
            job = queue.prepare(event, recipients, senderKey, deduplicator, channel, now);
        } catch (const Error&) {
            refused = true;
        }
        if (keyReads > 1) fail("the key was read more than once", step);
        if (refused || !job) {
            if (!sameMemory(before, deduplicator)) fail("a refusal or suppression changed the deduplicator", step);
            if (!existed && std::filesystem::exists(fixture.root + "/" + name)) {
                fail("a refusal or suppression wrote a job", step);
            }
            if (!refused && existed) fail("a stored job was suppressed", step);
            if (!refused && keyReads != 0) fail("a suppression read the key", step);
            continue;
        }
        if (job->eventID != id) fail("a job of another event", step);
        if (existed) {
            if (!stored || *job != *stored) fail("a stored job came back changed (or a broken one came back)", step);
            if (keyReads != 0 || !sameMemory(before, deduplicator)) fail("a stored job sealed or counted again", step);
            continue;
        }
        if (keyReads != 1) fail("a new job without reading the key", step);
        // Written before it is returned: the next prepare of the event must read back this very job.
        if (!std::filesystem::exists(fixture.root + "/" + name)) fail("a new job was not written", step);
        held[id] = *job;
        if (job->deliveries.size() != recipients.size() || job->channelID != channel) fail("the wrong job", step);
        std::set<Uuid> records;
        for (std::size_t i = 0; i < recipients.size(); ++i) {
            if (!(job->deliveries[i].recipient == recipients[i]) || job->deliveries[i].delivered) {
                fail("a delivery for the wrong recipient", step);
            }
            records.insert(job->deliveries[i].envelope.recordID);
        }
        if (records.size() != (channel ? 1 : recipients.size())) fail("record ids shared the wrong way", step);
        TaskPushDeduplicator expected = before;
        if (!expected.shouldDeliver(event, now) || !sameMemory(expected, deduplicator)) {
            fail("the deduplicator did not note the new job", step);
        }
    }
    return 0;
}
