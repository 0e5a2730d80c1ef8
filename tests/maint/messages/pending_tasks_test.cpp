// SPDX-License-Identifier: MIT
// The last-read work the purge leaves in the journal: its tables survive the trip through
// the journal's bytes unchanged, and recovery applies them to USER.DAT once, for every
// area together, or refuses work it does not know.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maint/messages/message_passes.h"
#include "maint/messages/pending_tasks.h"
#include "tests/maint/messages/message_fixture.h"

namespace pellmere::maint {
namespace {

// Checks the last-read task from both ends. LastReadTask packs an area number and its map of new
// message numbers into bytes, DecodeLastReadTask turns them back into a table or refuses them, and
// RenumberPointer looks up a pointer in that table. FinishMessagePurgeTasks then takes a list of
// such tasks and rewrites the pointers in USER.DAT, which the tests compare byte for byte.
class FinishMessagePurgeTasksTest : public testing::MessagePassTest {};

TEST(LastReadTask, GivesTheSameRenumberingAsTheAreasMap) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> map;  // entry 0 unused
    };
    // In the first map the even messages are kept and become 1 to 3000. The second keeps all
    // 40000, more than the 32768 that decoding accepts, so LastReadTask has to limit what it
    // stores for the task to decode.
    std::vector<std::uint32_t> everyOther(6001, 0), large(40001, 0);
    for (std::uint32_t m = 2, n = 1; m < everyOther.size(); m += 2) everyOther[m] = n++;
    for (std::uint32_t m = 1; m < large.size(); ++m) large[m] = m;
    const Case cases[] = {
        {"an empty area", {0}},
        {"messages 2 and 4 of 5 dropped", {0, 1, 0, 2, 0, 3}},
        {"the first messages dropped", {0, 0, 0, 1, 2}},
        {"everything dropped", {0, 0, 0, 0}},
        {"every other message of 6000", everyOther},
        {"more messages than a pointer can name", large},
    };
    const std::uint16_t pointers[] = {0,    1,    2,    3,     4,     5,     7,    100,
                                      5120, 5121, 6000, 32767, 32768, 32769, 65535};
    for (const Case& c : cases) {
        LastReadTable table;
        ASSERT_TRUE(DecodeLastReadTask(LastReadTask(9, c.map), table)) << c.name;
        EXPECT_EQ(table.area, 9u) << c.name;
        // The table made straight from the map is the reference. The two are compared by the
        // pointers they give and not entry by entry, including pointers past the area's last
        // message.
        const std::vector<std::uint16_t> nearest = NearestKeptTable(c.map);
        for (std::uint16_t pointer : pointers)
            EXPECT_EQ(RenumberPointer(table.nearest, pointer), RenumberPointer(nearest, pointer))
                << c.name << ", pointer " << pointer;
    }
}

TEST(LastReadTask, RefusesDataThatIsNotWhole) {
    const platform::PendingTask good = LastReadTask(3, {0, 1, 0, 2});
    struct Case {
        const char* name;
        platform::PendingTask task;
    };
    // Each case damages a fresh copy of the good task, so one fault at a time causes the refusal.
    auto changed = [&](auto change) {
        platform::PendingTask t = good;
        change(t);
        return t;
    };
    const Case cases[] = {
        {"another kind", changed([](auto& t) { t.kind = "rename"; })},
        {"no data", changed([](auto& t) { t.data.clear(); })},
        {"a byte short", changed([](auto& t) { t.data.pop_back(); })},
        {"a byte too many", changed([](auto& t) { t.data.push_back(0); })},
        {"area 64", changed([](auto& t) { t.data[0] = 64; })},
        {"more than 32768 messages", changed([](auto& t) {
             // The count follows the area byte, low byte first: 0x01 and 0x80 make 0x8001, or
             // 32769. The data has the length that goes with this count, 5 + 4097 bytes, so it is
             // the limit on messages that must refuse it and not a wrong length.
             t.data.assign(5 + 32769 / 8 + 1, 0);
             t.data[1] = 0x01;
             t.data[2] = 0x80;
         })},
    };
    for (const Case& c : cases) {
        LastReadTable table;
        EXPECT_FALSE(DecodeLastReadTask(c.task, table)) << c.name;
    }
}

// USER.DAT of `users` records whose last-read words of areas 0 and 5 hold `pointers`,
// every other byte patterned, and a trailing piece shorter than a record.
std::string UsersWith(const std::vector<std::uint16_t>& area0,
                      const std::vector<std::uint16_t>& area5) {
    std::string users(area0.size() * 400, '\0');
    // The pattern repeats every 256 bytes and a record has 400, so neighbouring records differ and
    // a record written to the wrong place shows up.
    for (std::size_t i = 0; i < users.size(); ++i) users[i] = static_cast<char>(i * 7 + 5);
    for (std::size_t u = 0; u < area0.size(); ++u) {
        // The area5 list is read with the same index, so it must be at least as long as area0.
        testing::PutU16At(users, u * 400 + user::LastReadOffset(0), area0[u]);
        testing::PutU16At(users, u * 400 + user::LastReadOffset(5), area5[u]);
    }
    return users + std::string(399, '\x7E');
}

TEST_F(FinishMessagePurgeTasksTest, RewritesUserDatOnceForEveryArea) {
    // 200 users, so the file takes three chunks; area 0 lost messages 2 and 4 of 5, area
    // 5 lost its first message of 3.
    std::vector<std::uint16_t> old0, old5, new0, new5;
    // A pointer to a dropped message moves back to the nearest kept one before it: 4 becomes 2,
    // the new number of message 3. The 9 lies past the last message and becomes 3, the last new
    // number.
    const std::uint16_t p0[] = {0, 1, 2, 3, 4, 5, 9}, r0[] = {0, 1, 1, 2, 2, 3, 3};
    // Message 1 is dropped with nothing kept before it, so its pointer becomes 0. The 40000 also
    // becomes 0, unlike the 9 above.
    const std::uint16_t p5[] = {0, 1, 2, 3, 40000}, r5[] = {0, 0, 1, 2, 0};
    // The lists have 7 and 5 entries, so every pairing of the two occurs within 35 users.
    for (unsigned u = 0; u < 200; ++u) {
        old0.push_back(p0[u % 7]);
        new0.push_back(r0[u % 7]);
        old5.push_back(p5[u % 5]);
        new5.push_back(r5[u % 5]);
    }
    Write("USER.DAT", UsersWith(old0, old5));
    const std::vector<platform::PendingTask> tasks = {LastReadTask(0, {0, 1, 0, 2, 0, 3}),
                                                      LastReadTask(5, {0, 0, 1, 2})};
    ASSERT_TRUE(testing::Succeeded(FinishMessagePurgeTasks(run_, tasks)));

    EXPECT_EQ(Read("USER.DAT"), UsersWith(new0, new5));
    EXPECT_FALSE(Exists("USER.$$$"));
    EXPECT_EQ(ConsoleLines(), "Last-read pointers renumbered in USER.DAT for 2 message areas\n");
}

TEST_F(FinishMessagePurgeTasksTest, NothingPendingTouchesNothing) {
    ASSERT_TRUE(testing::Succeeded(FinishMessagePurgeTasks(run_, {})));
    // Success without a USER.DAT shows that an empty list is settled before the file is needed;
    // with a task pending, a missing file is a failure.
    EXPECT_FALSE(Exists("USER.DAT"));
    EXPECT_EQ(ConsoleLines(), "");
}

TEST_F(FinishMessagePurgeTasksTest, RefusesWorkItCannotDo) {
    struct Case {
        const char* name;
        std::vector<platform::PendingTask> tasks;
        bool users;
        const char* message;
    };
    // In the first case a good task stands before the unknown one, and USER.DAT must still be
    // unchanged: the whole list has to be accepted before any of it is applied.
    const Case cases[] = {
        {"a kind it does not know",
         {LastReadTask(0, {0, 1}), {"mystery", {1, 2}}},
         true,
         R"(Unable to finish the pending task "mystery" of SWABDECK\.JNL)"},
        {"a table that is not whole",
         {{kLastReadTaskKind, {1, 2, 3}}},
         true,
         R"(Unable to finish the pending task "last-read")"},
        {"no user file", {LastReadTask(0, {0, 1})}, false, "Unable to open USER.DAT file"},
    };
    for (const Case& c : cases) {
        StartOver();
        if (c.users) Write("USER.DAT", UsersWith({1, 2}, {3, 4}));
        EXPECT_TRUE(FailedShowing(FinishMessagePurgeTasks(run_, c.tasks), c.message)) << c.name;
        if (c.users) {
            EXPECT_EQ(Read("USER.DAT"), UsersWith({1, 2}, {3, 4})) << c.name;
        }
        EXPECT_FALSE(Exists("USER.$$$")) << c.name;
    }
}

}  // namespace
}  // namespace pellmere::maint
