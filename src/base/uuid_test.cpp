#include "base/uuid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <compare>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace tovrelin {
namespace {

TEST(Uuid, ParsesEitherCaseAndWritesBothForms) {
    struct Case {
        const char* text;
        const char* bytesHex;
    };
    const Case cases[] = {
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8c36c495a93fc0c247a3e6e5f"},
        {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "e621e1f8c36c495a93fc0c247a3e6e5f"},
        {"e621E1f8-C36c-495A-93fC-0c247A3E6e5F", "e621e1f8c36c495a93fc0c247a3e6e5f"},
        {"00000000-0000-0000-0000-000000000000", "00000000000000000000000000000000"},
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "ffffffffffffffffffffffffffffffff"},
        {"01234567-89AB-CDEF-0123-456789ABCDEF", "0123456789abcdef0123456789abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto uuid = Uuid::parse(c.text);
        ASSERT_TRUE(uuid);
        EXPECT_EQ(hexEncode(uuid->bytes), c.bytesHex);
        std::string upper = c.text;
        std::string lower = c.text;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(uuid->string(), upper);
        EXPECT_EQ(Uuid::view(uuid->text()), upper);
        EXPECT_EQ(uuid->lowerString(), lower);
    }
}

TEST(Uuid, RefusesEverythingButTheGroupedForm) {
    const char* refused[] = {
        "",
        "E621E1F8C36C495A93FC0C247A3E6E5F",        // no dashes
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5",     // one digit short
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",   // one digit long
        "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",  // braces
        "urn:uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
        "E621E1F8C-36C-495A-93FC-0C247A3E6E5F",     // dash moved
        "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",     // dash moved
        "E621E1F8-C36C-495A-93FC0-C247A3E6E5F",     // dash moved
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",     // not hexadecimal
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5 ",     // space
        " E621E1F8-C36C-495A-93FC-0C247A3E6E5",     // space
        "E621E1F8_C36C_495A_93FC_0C247A3E6E5F",     // wrong separator
        "E621E1F8-C36C-495A-93FC+0C247A3E6E5F",     // wrong separator
        "+621E1F8-C36C-495A-93FC-0C247A3E6E5F",     // sign
        "E621E1F8-C36C-495A-93FC--C247A3E6E5F",     // dash as digit
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5\xC6",  // a byte past ASCII
        "E621E1F8-C36C-495A-93FC-0C247A3E6E:F",     // the character after '9'
        "E621E1F8-C36C-495A-93FC-0C247A3E6E@F",     // the character before 'A'
    };
    for (const char* text : refused) {
        EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
    }
}

// Ids sort as their bytes do, first byte first, whatever the machine's integer order; sets of
// them iterate in the order of their text.
TEST(Uuid, OrdersAsItsBytes) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    const Case cases[] = {
        {"00000000-0000-0000-0000-0000000000FF", "01000000-0000-0000-0000-000000000000"},  // first byte decides
        {"00000000-0000-00FF-0000-000000000000", "00000000-0000-0100-0000-000000000000"},  // last byte of a half
        {"00000000-0000-0000-00FF-FFFFFFFFFFFF", "00000000-0000-0000-0100-000000000000"},  // second half
        {"7FFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "80000000-0000-0000-0000-000000000000"},  // no sign bit
        {"FFFFFFFF-FFFF-FFFF-7FFF-FFFFFFFFFFFF", "FFFFFFFF-FFFF-FFFF-8000-000000000000"},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5E", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},  // last byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lower) + " < " + c.higher);
        const Uuid a = *Uuid::parse(c.lower);
        const Uuid b = *Uuid::parse(c.higher);
        EXPECT_TRUE(a < b);
        EXPECT_FALSE(b < a);
        EXPECT_TRUE(a != b);
        EXPECT_EQ(a <=> a, std::strong_ordering::equal);
        EXPECT_EQ(b <=> a, std::strong_ordering::greater);
    }
    std::set<Uuid> ids;
    std::set<std::string> texts;
    for (int i = 0; i < 200; ++i) {
        const Uuid id = Uuid::random();
        ids.insert(id);
        texts.insert(id.string());
    }
    std::vector<std::string> inOrder;
    for (const Uuid& id : ids) inOrder.push_back(id.string());
    EXPECT_EQ(inOrder, std::vector<std::string>(texts.begin(), texts.end()));
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
    std::set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        Uuid uuid = Uuid::random();
        ASSERT_EQ(uuid.bytes[6] >> 4, 4);
        ASSERT_EQ(uuid.bytes[8] >> 6, 2);
        std::string text = uuid.string();
        ASSERT_EQ(text[14], '4');
        ASSERT_EQ(Uuid::parse(text), uuid);
        ASSERT_TRUE(seen.insert(uuid).second) << text;
    }
}

// Ids come from a per-thread reserve of kernel random bytes: no two threads, and no parent and
// child of a fork, may be handed the same bytes.
TEST(Uuid, RandomIsDistinctAcrossThreadsAndForks) {
    std::vector<std::vector<Uuid>> drawn(4);
    {
        std::vector<std::thread> threads;
        for (auto& ids : drawn) {
            threads.emplace_back([&ids] {
                for (int i = 0; i < 500; ++i) ids.push_back(Uuid::random());
            });
        }
        for (auto& thread : threads) thread.join();
    }
    std::set<Uuid> seen;
    for (const auto& ids : drawn) {
        for (const auto& id : ids) {
            ASSERT_EQ(id.bytes[6] >> 4, 4);
            ASSERT_EQ(id.bytes[8] >> 6, 2);
            ASSERT_TRUE(seen.insert(id).second) << id.string();
        }
    }

    // The parent's reserve is part used when it forks; the child's first ids must still be new.
    const Uuid before = Uuid::random();
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Uuid ids[3] = {Uuid::random(), Uuid::random(), Uuid::random()};
        const auto wrote = ::write(pipe[1], ids, sizeof ids);
        ::_exit(wrote == static_cast<ssize_t>(sizeof ids) ? 0 : 1);
    }
    ::close(pipe[1]);
    Uuid theirs[3];
    std::size_t got = 0;
    while (got < sizeof theirs) {
        const auto n = ::read(pipe[0], reinterpret_cast<char*>(theirs) + got, sizeof theirs - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, sizeof theirs);
    const Uuid ours[3] = {Uuid::random(), Uuid::random(), Uuid::random()};
    std::set<Uuid> all = {before, ours[0], ours[1], ours[2]};
    for (const auto& id : theirs) {
        EXPECT_EQ(id.bytes[6] >> 4, 4);
        EXPECT_TRUE(all.insert(id).second) << "the child drew the parent's " << id.string();
    }
}

}  // namespace
}  // namespace tovrelin
