#include "server/request/result_log.h"

#include <gtest/gtest.h>

namespace {

constexpr u8 kNone = 0;
constexpr u8 kDone = 1;
constexpr u8 kFlight = 2;
constexpr ResultSender kFrom{1, 2};

VornSeriId idOf(u32 counter)
{
    VornSeriId s{};
    s.nodeId = 1;
    s.sid = 2;
    s.time = 3;
    s.counter = counter;
    return s;
}

// A record's id stays known for as long as any record of it is in the log:
// dropping an older record of an id admitted twice must not forget the newer
// one, and a dropped serial number is no longer found.
TEST(ResultLog, DroppingTheOldestKeepsNewerRecordsOfItsId)
{
    ResultLog log(3);
    log.add(10, idOf(7), kFrom, kFlight);
    ASSERT_TRUE(log.setState(10, kNone));  // its request failed
    log.add(11, idOf(7), kFrom, kFlight);  // the copy admitted again
    log.add(12, idOf(8), kFrom, kFlight);
    log.add(13, idOf(9), kFrom, kFlight);  // drops serial 10
    EXPECT_EQ(log.size(), 3u);
    EXPECT_FALSE(log.setState(10, kDone));
    EXPECT_EQ(log.stateOf(idOf(7), kFrom, 99), kFlight);
    ASSERT_TRUE(log.setState(11, kDone));
    EXPECT_EQ(log.stateOf(idOf(7), kFrom, 99), kDone);
    log.add(14, idOf(10), kFrom, kFlight);  // drops serial 11, the last of id 7
    EXPECT_EQ(log.stateOf(idOf(7), kFrom, 99), 99);
    EXPECT_EQ(log.stateOf(idOf(8), kFrom, 99), kFlight);
}

// The newest record of an id decides, whatever became of older ones; one
// serial number recorded twice is set on its oldest record first.
TEST(ResultLog, NewestRecordOfAnIdDecides)
{
    struct Case {
        const char *what;
        u8 first;   // state given to the older record
        u8 second;  // state given to the newer record (kFlight: left as added)
        u8 want;
    } cases[] = {
        {"older done, newer in flight", kDone, kFlight, kFlight},
        {"older failed, newer done", kNone, kDone, kDone},
        {"older done, newer failed", kDone, kNone, kNone},
    };
    for (const Case &c : cases) {
        ResultLog log(10);
        log.add(20, idOf(1), kFrom, kFlight);
        log.add(21, idOf(1), kFrom, kFlight);
        ASSERT_TRUE(log.setState(20, c.first)) << c.what;
        ASSERT_TRUE(log.setState(21, c.second)) << c.what;
        EXPECT_EQ(log.stateOf(idOf(1), kFrom, 99), c.want) << c.what;
        EXPECT_EQ(log.stateOf(idOf(1), ResultSender{1, 3}, 99), 99) << c.what;
    }
    ResultLog twice(10);
    twice.add(30, idOf(1), kFrom, kFlight);
    twice.add(30, idOf(2), kFrom, kFlight);
    ASSERT_TRUE(twice.setState(30, kDone));
    EXPECT_EQ(twice.stateOf(idOf(1), kFrom, 99), kDone);
    EXPECT_EQ(twice.stateOf(idOf(2), kFrom, 99), kFlight);
}

// Past many times its size the log still holds exactly the newest records.
TEST(ResultLog, WrapsManyTimesAndKeepsTheNewest)
{
    ResultLog log(100);
    for (u32 i = 0; i < 1050; i++) {
        log.add(1000 + i, idOf(i), kFrom, kFlight);
    }
    EXPECT_EQ(log.size(), 100u);
    EXPECT_FALSE(log.setState(1000 + 949, kDone));
    EXPECT_TRUE(log.setState(1000 + 950, kDone));
    EXPECT_EQ(log.stateOf(idOf(950), kFrom, 99), kDone);
    EXPECT_EQ(log.stateOf(idOf(949), kFrom, 99), 99);
    EXPECT_EQ(log.stateOf(idOf(1049), kFrom, 99), kFlight);
}

}  // namespace
