/*
 * Exercises the archive interface from its public header: building records, serialising them,
 * reading them back, and refusing damaged buffers. Most tests follow one path: start a record, set
 * items through the ops table, turn the archive into bytes, parse those into a second archive and
 * read that one. Setters and getters report trouble only through the archive's last error, so the
 * tests check it after a group of calls and clear it before provoking the next error. The last
 * part builds one fixed sample buffer, then cuts it or patches single fields at known offsets and
 * expects a null archive each time.
 */
#include "outside/nodefabric/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Ties an archive to its smart pointer, so it is freed even when a failed ASSERT returns early
// from a test. Strings and blobs read from an archive point into memory it owns and must not be
// used after its pointer is gone.
struct ArchiveDeleter {
    void operator()(ARCHIVE_OBJ_S *a) const { freeArchiveObj(a); }
};
using ArchivePtr = std::unique_ptr<ARCHIVE_OBJ_S, ArchiveDeleter>;

// Sizes the buffer with getArchiveObjLen first, because serArchiveObj refuses a buffer shorter
// than the archive needs. The checks are EXPECT because ASSERT can only be used in functions
// returning void; after a failure the test goes on with whatever was produced.
std::vector<u8> serialise(ARCHIVE_OBJ_S *a) {
    u32 len = 0;
    EXPECT_EQ(0, getArchiveObjLen(a, &len));
    std::vector<u8> buf(len);
    EXPECT_EQ(0, serArchiveObj(a, buf.data(), len));
    return buf;
}

// The byte buffer dies when this function returns, so the new archive must hold its own copy of
// everything. A refused buffer comes back as an empty pointer.
ArchivePtr roundTrip(ARCHIVE_OBJ_S *a) {
    std::vector<u8> buf = serialise(a);
    return ArchivePtr(deserArchiveObj(buf.data(), static_cast<u32>(buf.size())));
}

// One row per item type: writes the value, reads it back after a round trip
// and compares. `check` returns true when the read value is the written one.
struct TypeCase {
    // Shown in failure messages, and also compared by substring in the mistyped-item test to find
    // rows that share a type, so a new name must not contain another row's name unless both use
    // the same type.
    const char *name;
    void (*set)(ARCHIVE_OBJ_S *, u32);
    // Each check starts its local from a value other than the expected one, so a getter that
    // leaves its output untouched makes the check fail.
    bool (*check)(ARCHIVE_OBJ_S *, u32);
};

// Starts with a zero byte and has another in the middle, so code that handled a blob as a C string
// would cut it short.
const u8 kBlob[] = {0x00, 0xff, 0x10, 0x00, 0x7f};

// The values are picked to expose lost bytes and wrong sign handling: unsigned ones have the top
// bit set, signed ones are negative. Integers are stored zero-extended from their width, so -2 as
// s16 is held as 0xFFFE, written as two bytes, and must come back as -2.
const TypeCase kTypeCases[] = {
    {"u8", [](ARCHIVE_OBJ_S *a, u32 i) { a->ops->setUint8(a, i, 0xfe); },
     [](ARCHIVE_OBJ_S *a, u32 i) { u8 v = 0; a->ops->getUint8(a, i, &v); return v == 0xfe; }},
    {"u16", [](ARCHIVE_OBJ_S *a, u32 i) { a->ops->setUint16(a, i, 0xfedc); },
     [](ARCHIVE_OBJ_S *a, u32 i) { u16 v = 0; a->ops->getUint16(a, i, &v); return v == 0xfedc; }},
    {"u32", [](ARCHIVE_OBJ_S *a, u32 i) { a->ops->setUint32(a, i, 0xfedcba98u); },
     [](ARCHIVE_OBJ_S *a, u32 i) { u32 v = 0; a->ops->getUint32(a, i, &v); return v == 0xfedcba98u; }},
    {"u64", [](ARCHIVE_OBJ_S *a, u32 i) { a->ops->setUint64(a, i, 0xfedcba9876543210ull); },
     [](ARCHIVE_OBJ_S *a, u32 i) {
         u64 v = 0;
         a->ops->getUint64(a, i, &v);
         return v == 0xfedcba9876543210ull;
     }},
    {"s8", [](ARCHIVE_OBJ_S *a, u32 i) { a->ops->setInt8(a, i, -128); },
     [](ARCHIVE_OBJ_S *a, u32 i) { s8 v = 0; a->ops->getInt8(a, i, &v); return v == -128; }},
    {"s16", [](ARCHIVE_OBJ_S *a, u32 i) { a->ops->setInt16(a, i, -2); },
     [](ARCHIVE_OBJ_S *a, u32 i) { s16 v = 0; a->ops->getInt16(a, i, &v); return v == -2; }},
    {"s32", [](ARCHIVE_OBJ_S *a, u32 i) { a->ops->setInt32(a, i, -2147483647 - 1); },
     [](ARCHIVE_OBJ_S *a, u32 i) { s32 v = 0; a->ops->getInt32(a, i, &v); return v == -2147483647 - 1; }},
    {"s64", [](ARCHIVE_OBJ_S *a, u32 i) { a->ops->setInt64(a, i, -5); },
     [](ARCHIVE_OBJ_S *a, u32 i) { s64 v = 0; a->ops->getInt64(a, i, &v); return v == -5; }},
    {"string", [](ARCHIVE_OBJ_S *a, u32 i) { a->ops->setString(a, i, "db_name"); },
     [](ARCHIVE_OBJ_S *a, u32 i) {
         char *v = nullptr;
         a->ops->getString(a, i, &v);
         return v != nullptr && std::string(v) == "db_name";
     }},
    {"empty string", [](ARCHIVE_OBJ_S *a, u32 i) { a->ops->setString(a, i, ""); },
     [](ARCHIVE_OBJ_S *a, u32 i) {
         char *v = nullptr;
         a->ops->getString(a, i, &v);
         // An empty string must still give a pointer to its terminator, which tells it apart from
         // the null that v starts with.
         return v != nullptr && v[0] == '\0';
     }},
    {"blob", [](ARCHIVE_OBJ_S *a, u32 i) { a->ops->setBlob(a, i, kBlob, sizeof kBlob); },
     [](ARCHIVE_OBJ_S *a, u32 i) {
         u8 *v = nullptr;
         u32 n = 0;
         a->ops->getBlob(a, i, &v, &n);
         return v != nullptr && n == sizeof kBlob && std::memcmp(v, kBlob, n) == 0;
     }},
    {"empty blob", [](ARCHIVE_OBJ_S *a, u32 i) { a->ops->setBlob(a, i, nullptr, 0); },
     [](ARCHIVE_OBJ_S *a, u32 i) {
         u8 *v = nullptr;
         // Starts at 99 so that a getter which never writes the length cannot pass as an empty
         // blob.
         u32 n = 99;
         a->ops->getBlob(a, i, &v, &n);
         // Although the blob was set from a null pointer with length 0, reading it must give a
         // non-null pointer.
         return v != nullptr && n == 0;
     }},
};

// Covers the lowest and highest item numbers in one record, so each value is also parsed next to a
// neighbour of the same type.
TEST(ArchiveTest, EveryItemTypeSurvivesARoundTrip) {
    for (const TypeCase &c : kTypeCases) {
        SCOPED_TRACE(c.name);
        ArchivePtr a(createArchiveObj());
        ASSERT_NE(nullptr, a);
        ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 42));
        c.set(a.get(), 0);
        c.set(a.get(), 51);  // highest item number of a default archive
        // The error is sticky, so one look after both sets covers both.
        ASSERT_EQ(0, a->ops->getLastError(a.get()));
        // Readable in place, before serialising.
        EXPECT_TRUE(c.check(a.get(), 51));
        ArchivePtr b = roundTrip(a.get());
        ASSERT_NE(nullptr, b);
        u64 op = 0;
        ASSERT_EQ(0, IArchiveStartObjOper(b.get(), &op));
        EXPECT_EQ(42u, op);
        EXPECT_TRUE(c.check(b.get(), 0));
        EXPECT_TRUE(c.check(b.get(), 51));
        EXPECT_EQ(0, b->ops->getLastError(b.get()));
    }
}

// Getters never convert: a u8 read as u16, or even as s8 of the same width, is a type error.
// Twelve rows give 144 pairs; 16 share a type and are skipped, leaving 128.
TEST(ArchiveTest, EveryTypeReadAsEveryOtherTypeIsAMistypedItem) {
    for (const TypeCase &writer : kTypeCases) {
        for (const TypeCase &reader : kTypeCases) {
            // Looks for either name inside the other, which matches a row with itself and "blob"
            // with "empty blob".
            bool sameKind = std::string(writer.name).find(reader.name) != std::string::npos ||
                            std::string(reader.name).find(writer.name) != std::string::npos;
            if (sameKind) {
                continue;  // "string" vs "empty string" share a type
            }
            SCOPED_TRACE(std::string(writer.name) + " read as " + reader.name);
            // Every pair needs a fresh archive, since an error left by the previous pair would
            // make the last check pass without proving anything.
            ArchivePtr a(createArchiveObj());
            ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 1));
            writer.set(a.get(), 7);
            EXPECT_FALSE(reader.check(a.get(), 7));
            EXPECT_EQ(ARCHIVE_ERR_ITEM_TYPE, a->ops->getLastError(a.get()));
        }
    }
}

TEST(ArchiveTest, AbsentItemSetsStickyErrorUntilCleared) {
    ArchivePtr a(createArchiveObj());
    ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 18));
    a->ops->setUint32(a.get(), 1, 7);
    // An arbitrary start value that shows whether the failed get writes to its output.
    u32 v = 1234;
    a->ops->getUint32(a.get(), 2, &v);
    EXPECT_EQ(ARCHIVE_ERR_ITEM_ABSENT, a->ops->getLastError(a.get()));
    EXPECT_EQ(1234u, v) << "an absent item leaves the output alone";
    // A later successful get does not clear the error.
    a->ops->getUint32(a.get(), 1, &v);
    EXPECT_EQ(7u, v);
    EXPECT_EQ(ARCHIVE_ERR_ITEM_ABSENT, a->ops->getLastError(a.get()));
    a->ops->clearLastError(a.get());
    EXPECT_EQ(0, a->ops->getLastError(a.get()));
}

TEST(ArchiveTest, OptionalItemPattern) {
    // Writer leaves item 25 out; reader takes the default and clears the error.
    ArchivePtr a(createArchiveObjWithItemNum(26));
    ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 18));
    a->ops->setString(a.get(), 19, "type");
    a->ops->setString(a.get(), 20, "name");
    ArchivePtr b = roundTrip(a.get());
    ASSERT_NE(nullptr, b);
    char *type = nullptr;
    char *name = nullptr;
    b->ops->getString(b.get(), 19, &type);
    b->ops->getString(b.get(), 20, &name);
    // Required items must be checked before the optional one is read, because all gets share one
    // error and a missing required item would otherwise look like the missing option.
    ASSERT_EQ(0, b->ops->getLastError(b.get()));
    s32 option = -7;
    b->ops->getInt32(b.get(), 25, &option);
    ASSERT_NE(0, b->ops->getLastError(b.get()));
    // The default is assigned after the failed get, and the error is cleared so that later reads
    // start clean; without the clear, the next check would still see this absence.
    option = 0;
    b->ops->clearLastError(b.get());
    EXPECT_EQ(0, option);
    EXPECT_STREQ("type", type);
    EXPECT_STREQ("name", name);
}

TEST(ArchiveTest, MonitorFlavourReportsAbsenceWithItsOwnCodeAcrossTheWire) {
    ArchivePtr a(newArchiveObj(1, 38));
    // The chosen code is not itself serialised. It sets a flag bit in the head, from which the
    // receiving side selects the same code again.
    ASSERT_EQ(0, setArchiveObjAbsentItemError(a.get(), ARCHIVE_ERR_ITEM_ABSENT_MON));
    ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 11));
    a->ops->setUint16(a.get(), 4, 3);
    ArchivePtr b = roundTrip(a.get());
    ASSERT_NE(nullptr, b);
    u64 feature = 77;
    b->ops->getUint64(b.get(), 33, &feature);
    EXPECT_EQ(ARCHIVE_ERR_ITEM_ABSENT_MON, b->ops->getLastError(b.get()));
    EXPECT_EQ(77u, feature);
    // A mistyped item is still a type error, not an absence.
    b->ops->clearLastError(b.get());
    u32 wrong = 0;
    b->ops->getUint32(b.get(), 4, &wrong);
    EXPECT_EQ(ARCHIVE_ERR_ITEM_TYPE, b->ops->getLastError(b.get()));
    // The receiver may also choose the flavour itself; only the two codes exist.
    EXPECT_EQ(0, setArchiveObjAbsentItemError(b.get(), ARCHIVE_ERR_ITEM_ABSENT));
    b->ops->clearLastError(b.get());
    b->ops->getUint64(b.get(), 34, &feature);
    EXPECT_EQ(ARCHIVE_ERR_ITEM_ABSENT, b->ops->getLastError(b.get()));
    EXPECT_EQ(ARCHIVE_ERR_PARAM, setArchiveObjAbsentItemError(b.get(), 5));
}

TEST(ArchiveTest, FirstRecordIsCurrentAfterDeserialiseAndAfterRewind) {
    ArchivePtr a(createArchiveObj());
    for (u64 op = 26; op <= 28; ++op) {
        ASSERT_EQ(0, OArchiveStartObjOper(a.get(), op));
        a->ops->setUint64(a.get(), 21, op * 100);
    }
    ArchivePtr b = roundTrip(a.get());
    ASSERT_NE(nullptr, b);
    u32 count = 0;
    ASSERT_EQ(0, getArchiveObjOperNum(b.get(), &count));
    EXPECT_EQ(3u, count);

    // Runs twice, before and after a rewind, to show that both leave the archive in the same
    // position. A failed ASSERT in here leaves only the lambda, not the test.
    auto readCheck = [&](ARCHIVE_OBJ_S *x) {
        // Before any start call the first record is readable...
        u64 v = 0;
        // Parsing makes record 0 current while also leaving it as the next one to be started, so
        // this read does not use it up.
        x->ops->getUint64(x, 21, &v);
        EXPECT_EQ(2600u, v);
        // ...and the first start call gives that same record.
        for (u64 want = 26; want <= 28; ++want) {
            u64 op = 0;
            ASSERT_EQ(0, IArchiveStartObjOper(x, &op));
            EXPECT_EQ(want, op);
            x->ops->getUint64(x, 21, &v);
            EXPECT_EQ(want * 100, v);
        }
        u64 op = 0;
        // Running out of records is reported by the return value alone; the sticky item error
        // stays 0, so a normal read loop does not look like a failed get.
        EXPECT_EQ(ARCHIVE_ERR_NO_RECORD, IArchiveStartObjOper(x, &op));
        EXPECT_EQ(0, x->ops->getLastError(x));
    };
    readCheck(b.get());
    ASSERT_EQ(0, mvArchiveObjFristOperPos(b.get()));
    readCheck(b.get());
}

TEST(ArchiveTest, LastRecordPositionReadsAndAppends) {
    ArchivePtr a(createArchiveObj());
    u64 op = 0;
    EXPECT_NE(0, mvArchiveObjLastOperPos(a.get())) << "no last record in an empty archive";
    EXPECT_EQ(ARCHIVE_ERR_NO_RECORD, IArchiveStartObjOper(a.get(), &op));
    EXPECT_EQ(0, mvArchiveObjFristOperPos(a.get())) << "rewinding an empty archive is fine";
    // The first record stays without items, so only the last one can supply item 13 below.
    ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 45));
    ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 40));
    a->ops->setUint32(a.get(), 13, 2);
    ArchivePtr b = roundTrip(a.get());
    ASSERT_EQ(0, mvArchiveObjLastOperPos(b.get()));
    u32 n = 0;
    b->ops->getUint32(b.get(), 13, &n);
    EXPECT_EQ(2u, n);
    // Moving to the last record also puts the read position past the end, so there is nothing left
    // to start.
    EXPECT_EQ(ARCHIVE_ERR_NO_RECORD, IArchiveStartObjOper(b.get(), &op));
}

TEST(ArchiveTest, WritingAnItemAgainReplacesItAndKeepsOldPointersValid) {
    ArchivePtr a(createArchiveObj());
    ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 8));
    a->ops->setString(a.get(), 5, "table_a");
    char *first = nullptr;
    a->ops->getString(a.get(), 5, &first);
    // The new text gets its own storage and the old bytes are kept until the archive is freed,
    // which is what keeps the first pointer usable.
    a->ops->setString(a.get(), 5, "table_bb");
    a->ops->setUint64(a.get(), 17, 1);
    a->ops->setUint64(a.get(), 17, 2);
    a->ops->setUint32(a.get(), 3, 9);  // inserted before item 5: moves items around
    EXPECT_STREQ("table_a", first) << "a pointer handed out stays valid until the archive is freed";
    ArchivePtr b = roundTrip(a.get());
    char *table = nullptr;
    u64 v = 0;
    b->ops->getString(b.get(), 5, &table);
    b->ops->getUint64(b.get(), 17, &v);
    EXPECT_STREQ("table_bb", table);
    EXPECT_EQ(2u, v);
    // The replaced items appear once each on the wire: the rewritten archive is
    // exactly as long as one written once with the final values.
    ArchivePtr c(createArchiveObj());
    ASSERT_EQ(0, OArchiveStartObjOper(c.get(), 8));
    c->ops->setUint32(c.get(), 3, 9);
    c->ops->setString(c.get(), 5, "table_bb");
    c->ops->setUint64(c.get(), 17, 2);
    // The two archives set their items in different orders. Their bytes can only match because
    // items are kept sorted by number and a rewritten item takes the place of the old one.
    EXPECT_EQ(serialise(c.get()), serialise(a.get()));
    // An item may change its type when written again.
    a->ops->setBlob(a.get(), 5, kBlob, 2);
    a->ops->getString(a.get(), 5, &table);
    EXPECT_EQ(ARCHIVE_ERR_ITEM_TYPE, a->ops->getLastError(a.get()));
}

TEST(ArchiveTest, AppendingToAReceivedArchiveAllowsItemsUpTo51) {
    // A set request is built with item capacity 22; publication later appends
    // a record with item 51 (0x33) to the stored copy.
    ArchivePtr a(createArchiveObjWithItemNum(22));
    ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 38));
    a->ops->setInt32(a.get(), 3, 5);
    // Capacity 22 allows items 0 to 21, so 51 is refused while the archive is being built.
    a->ops->setString(a.get(), 51, "too high");
    EXPECT_EQ(ARCHIVE_ERR_ITEM_RANGE, a->ops->getLastError(a.get()));
    a->ops->clearLastError(a.get());
    ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 40));
    a->ops->setUint32(a.get(), 13, 1);

    // The head carries capacity 22, but a received archive accepts at least the default range,
    // which is why item 51 works on this copy.
    ArchivePtr b = roundTrip(a.get());
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(0, mvArchiveObjLastOperPos(b.get()));
    ASSERT_EQ(0, OArchiveStartObjOper(b.get(), 8));
    // The second pass writes the same items of the same record, so its values replace the first:
    // item 5 ends as "t2" and item 0x11 as 11.
    for (int subscriber = 0; subscriber < 2; ++subscriber) {
        b->ops->setInt32(b.get(), 3, 5);
        b->ops->setString(b.get(), 0x33, "VORN_DB_DEFAULT_NAME");
        b->ops->setString(b.get(), 5, subscriber == 0 ? "t1" : "t2");
        b->ops->setUint64(b.get(), 0x11, 10 + subscriber);
        b->ops->setUint64(b.get(), 0x12, 20);
    }
    ASSERT_EQ(0, b->ops->getLastError(b.get()));
    b->ops->setUint8(b.get(), 52, 1);
    EXPECT_EQ(ARCHIVE_ERR_ITEM_RANGE, b->ops->getLastError(b.get()));

    // The archive came with capacity 22 and now holds item 51. Serialising must raise the capacity
    // in the head to 52, since the parser refuses any item number at or above it.
    ArchivePtr c = roundTrip(b.get());
    ASSERT_NE(nullptr, c);
    u32 count = 0;
    getArchiveObjOperNum(c.get(), &count);
    // Two records from the sender plus the appended one; the second pass of the loop added none.
    ASSERT_EQ(3u, count);
    ASSERT_EQ(0, mvArchiveObjLastOperPos(c.get()));
    char *pub = nullptr;
    char *table = nullptr;
    u64 acked = 0;
    c->ops->getString(c.get(), 0x33, &pub);
    c->ops->getString(c.get(), 5, &table);
    c->ops->getUint64(c.get(), 0x11, &acked);
    ASSERT_EQ(0, c->ops->getLastError(c.get()));
    EXPECT_STREQ("VORN_DB_DEFAULT_NAME", pub);
    EXPECT_STREQ("t2", table);
    EXPECT_EQ(11u, acked);
}

TEST(ArchiveTest, ItemNumbersStayBelowTheCapacity) {
    ArchivePtr a(createArchiveObjWithItemNum(2));
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 44));
    // Capacity limits the item number, not the value: with capacity 2, items 0 and 1 are allowed
    // and 2 is the first one out of range.
    a->ops->setUint32(a.get(), 1, 100000);
    EXPECT_EQ(0, a->ops->getLastError(a.get()));
    a->ops->setUint32(a.get(), 2, 1);
    EXPECT_EQ(ARCHIVE_ERR_ITEM_RANGE, a->ops->getLastError(a.get()));
    EXPECT_EQ(nullptr, createArchiveObjWithItemNum(0));
    EXPECT_EQ(nullptr, newArchiveObj(1, ARCHIVE_MAX_ITEM_NUM + 1));
}

TEST(ArchiveTest, ItemsSetBeforeAnyRecordTravelAndReadWithoutStartingOne) {
    // A node map: items 0 and 1 written without a record of its own.
    ArchivePtr a(newArchiveObj(1, 2));
    const u8 nodes[24] = {1, 0, 2, 0, 3, 0, 0, 0, 9, 0, 0, 0, 2, 0, 2, 0, 3, 0, 0, 0, 10, 0, 0, 0};
    // No record has been started. Items are serialised only inside records, so the first set has
    // to provide one for the data to survive the round trip.
    a->ops->setUint32(a.get(), 0, 2);
    a->ops->setBlob(a.get(), 1, nodes, sizeof nodes);
    ASSERT_EQ(0, a->ops->getLastError(a.get()));
    ArchivePtr b = roundTrip(a.get());
    ASSERT_NE(nullptr, b);
    u32 n = 0;
    u8 *blob = nullptr;
    u32 len = 0;
    // Works without a start call because the first parsed record is already current.
    b->ops->getUint32(b.get(), 0, &n);
    b->ops->getBlob(b.get(), 1, &blob, &len);
    ASSERT_EQ(0, b->ops->getLastError(b.get()));
    EXPECT_EQ(2u, n);
    ASSERT_EQ(sizeof nodes, len);
    EXPECT_EQ(0, std::memcmp(nodes, blob, len));
}

TEST(ArchiveTest, EmptyArchiveHasNoRecordAndAbsentItems) {
    ArchivePtr a(createArchiveObj());
    // With no records the serialised form is just the 20-byte head, and that must still be
    // accepted.
    ArchivePtr b = roundTrip(a.get());
    ASSERT_NE(nullptr, b);
    u32 count = 9;
    ASSERT_EQ(0, getArchiveObjOperNum(b.get(), &count));
    EXPECT_EQ(0u, count);
    u32 v = 0;
    b->ops->getUint32(b.get(), 0, &v);
    // With no current record a get reports an absent item, not a missing record.
    EXPECT_EQ(ARCHIVE_ERR_ITEM_ABSENT, b->ops->getLastError(b.get()));
}

TEST(ArchiveTest, NullArgumentsAreRefusedWithoutCrashing) {
    u32 n = 0;
    u64 op = 0;
    EXPECT_NE(0, OArchiveStartObjOper(nullptr, 1));
    EXPECT_NE(0, IArchiveStartObjOper(nullptr, &op));
    EXPECT_NE(0, getArchiveObjOperNum(nullptr, &n));
    EXPECT_NE(0, getArchiveObjLen(nullptr, &n));
    EXPECT_NE(0, mvArchiveObjFristOperPos(nullptr));
    EXPECT_NE(0, mvArchiveObjLastOperPos(nullptr));
    EXPECT_EQ(nullptr, deserArchiveObj(nullptr, 100));
    freeArchiveObj(nullptr);
    ArchivePtr a(createArchiveObj());
    EXPECT_NE(0, IArchiveStartObjOper(a.get(), nullptr));
    ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 1));
    a->ops->setString(a.get(), 1, nullptr);
    EXPECT_EQ(ARCHIVE_ERR_PARAM, a->ops->getLastError(a.get()));
    a->ops->clearLastError(a.get());
    // Null is refused here because the length is 3; null with length 0 is a valid empty blob.
    a->ops->setBlob(a.get(), 1, nullptr, 3);
    EXPECT_EQ(ARCHIVE_ERR_PARAM, a->ops->getLastError(a.get()));
    a->ops->clearLastError(a.get());
    // Item 2 is written as u8 first, so the error from the next call can only come from the null
    // output, not from absence or a wrong type.
    a->ops->setUint8(a.get(), 2, 1);
    a->ops->getUint8(a.get(), 2, nullptr);
    EXPECT_EQ(ARCHIVE_ERR_PARAM, a->ops->getLastError(a.get()));
    u8 small[4];
    EXPECT_EQ(ARCHIVE_ERR_BUFFER, serArchiveObj(a.get(), small, sizeof small));
}

TEST(ArchiveTest, BackSearchFindsTheLastMatchingRecord) {
    ArchivePtr a(createArchiveObj());
    // The name "x" is in the first and last records, so the opcode found tells which end the
    // search favours.
    const char *names[] = {"x", "y", "x"};
    for (u16 i = 0; i < 3; ++i) {
        ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 100 + i));
        a->ops->setString(a.get(), 1, names[i]);
        a->ops->setUint16(a.get(), 2, i);
        a->ops->setInt64(a.get(), 3, -static_cast<s64>(i));
    }
    u64 op = 0;
    // A hit makes the found record current, and getRecordOpcode then reads it: 102 is the last of
    // the two records holding "x".
    ASSERT_EQ(0, a->ops->backSearchString(a.get(), 1, "x"));
    a->ops->getRecordOpcode(a.get(), &op);
    EXPECT_EQ(102u, op);
    ASSERT_EQ(0, a->ops->backSearchUint16(a.get(), 2, 1));
    a->ops->getRecordOpcode(a.get(), &op);
    EXPECT_EQ(101u, op);
    ASSERT_EQ(0, a->ops->backSearchInt64(a.get(), 3, 0));
    a->ops->getRecordOpcode(a.get(), &op);
    EXPECT_EQ(100u, op);
    EXPECT_EQ(ARCHIVE_ERR_NO_RECORD, a->ops->backSearchString(a.get(), 1, "z"));
}

TEST(ArchiveTest, ReceivedArchiveKeepsNoReferenceToTheBuffer) {
    ArchivePtr a(createArchiveObj());
    ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 9));
    a->ops->setString(a.get(), 5, "subscribed");
    a->ops->setBlob(a.get(), 6, kBlob, sizeof kBlob);
    std::vector<u8> buf = serialise(a.get());
    ArchivePtr b(deserArchiveObj(buf.data(), static_cast<u32>(buf.size())));
    ASSERT_NE(nullptr, b);
    // Overwriting the bytes exposes any pointer into this buffer even if its memory is not
    // released, as shrink_to_fit is only a request.
    std::fill(buf.begin(), buf.end(), 0xAA);
    buf.clear();
    buf.shrink_to_fit();
    char *table = nullptr;
    u8 *blob = nullptr;
    u32 len = 0;
    b->ops->getString(b.get(), 5, &table);
    b->ops->getBlob(b.get(), 6, &blob, &len);
    ASSERT_EQ(0, b->ops->getLastError(b.get()));
    EXPECT_STREQ("subscribed", table);
    ASSERT_EQ(sizeof kBlob, len);
    EXPECT_EQ(0, std::memcmp(kBlob, blob, len));
}

TEST(ArchiveTest, RecordCountGivenAtCreationIsRoomNotALimit) {
    ArchivePtr a(createArchiveObjWithRecordNum(1));
    for (u64 op = 0; op < 5; ++op) {
        ASSERT_EQ(0, OArchiveStartObjOper(a.get(), op));
    }
    u32 count = 0;
    ASSERT_EQ(0, getArchiveObjOperNum(a.get(), &count));
    EXPECT_EQ(5u, count);
    // The public field must follow the real record count, not the number given at creation.
    EXPECT_EQ(5u, a->recordNum);
}

TEST(ArchiveTest, SerialiseWritesExactlyTheReportedLength) {
    ArchivePtr a(createArchiveObj());
    ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 1));
    a->ops->setString(a.get(), 0, "abc");
    u32 len = 0;
    ASSERT_EQ(0, getArchiveObjLen(a.get(), &len));
    // Eight guard bytes follow the archive, which itself takes 45: head 20, record head 12, and 13
    // for the item (5 + 4 + 3 + 1).
    std::vector<u8> buf(len + 8, 0x5A);
    ASSERT_EQ(0, serArchiveObj(a.get(), buf.data(), len + 8));
    for (u32 i = len; i < len + 8; ++i) {
        EXPECT_EQ(0x5A, buf[i]) << "byte " << i << " beyond the archive was written";
    }
    // Parsing gets the archive's own length, not the buffer's, because the total in the head must
    // equal the length passed in.
    EXPECT_NE(nullptr, ArchivePtr(deserArchiveObj(buf.data(), len)));
    // One byte too few is refused before anything is written.
    EXPECT_EQ(ARCHIVE_ERR_BUFFER, serArchiveObj(a.get(), buf.data(), len - 1));
}

// The serialised layout is shared by every process, so it is pinned here.
TEST(ArchiveTest, GoldenBytes) {
    ArchivePtr a(newArchiveObj(1, 5));
    ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 0x0102030405060708ull));
    // Items are set in the order 2, 0, 4 but must appear as 0, 2, 4 in the bytes.
    a->ops->setString(a.get(), 2, "ab");
    a->ops->setUint16(a.get(), 0, 0xBEEF);
    a->ops->setBlob(a.get(), 4, "\x01", 1);
    // The total adds up as head 20, record head 12, then items of 7, 12 and 10 bytes: 61, or 0x3d.
    const std::vector<u8> want = {
        0x56, 0x41, 0x52, 0x43,  // magic "VARC"
        0x01, 0x00,              // version 1
        0x00, 0x00,              // flags
        0x05, 0x00, 0x00, 0x00,  // item capacity 5
        0x01, 0x00, 0x00, 0x00,  // 1 record
        0x3d, 0x00, 0x00, 0x00,  // total length 61
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // opcode
        0x03, 0x00, 0x00, 0x00,                          // 3 items
        0x00, 0x00, 0x00, 0x00, 0x02, 0xEF, 0xBE,        // item 0: u16
        0x02, 0x00, 0x00, 0x00, 0x09, 0x02, 0x00, 0x00, 0x00, 'a', 'b', 0x00,  // item 2: string
        0x04, 0x00, 0x00, 0x00, 0x0a, 0x01, 0x00, 0x00, 0x00, 0x01,            // item 4: blob
    };
    EXPECT_EQ(want, serialise(a.get()));
}

// --- malformed buffers ---

std::vector<u8> sampleBuffer() {
    // The corruption table addresses this buffer by fixed offsets, so a change to any item, string
    // or blob length here means recomputing those offsets and the expected size of 92.
    ArchivePtr a(newArchiveObj(2, 8));
    EXPECT_EQ(0, OArchiveStartObjOper(a.get(), 26));
    a->ops->setInt32(a.get(), 1, -1);
    a->ops->setString(a.get(), 3, "name");
    EXPECT_EQ(0, OArchiveStartObjOper(a.get(), 27));
    a->ops->setBlob(a.get(), 2, "\x01\x02\x03", 3);
    a->ops->setUint64(a.get(), 7, 5);
    return serialise(a.get());
}

// Overwrites width bytes in place, lowest byte first as in the serialised form. There is no bounds
// check: off + width must not exceed the buffer size.
void putLe(std::vector<u8> &b, size_t off, u64 v, int width) {
    for (int i = 0; i < width; ++i) {
        b[off + i] = static_cast<u8>(v >> (8 * i));
    }
}

TEST(ArchiveDeserialiseTest, SampleIsValid) {
    std::vector<u8> buf = sampleBuffer();
    ArchivePtr a(deserArchiveObj(buf.data(), static_cast<u32>(buf.size())));
    ASSERT_NE(nullptr, a);
    // Capacity 8 must come back unchanged even though the received archive itself accepts the
    // larger default range; the head value is kept separately for this.
    EXPECT_EQ(buf, serialise(a.get()));
}

TEST(ArchiveDeserialiseTest, EveryTruncationIsRefused) {
    std::vector<u8> buf = sampleBuffer();
    for (size_t n = 0; n < buf.size(); ++n) {
        std::vector<u8> cut(buf.begin(), buf.begin() + n);
        // Keep the head's total length consistent with the cut, so the
        // record walk itself must notice the missing bytes.
        if (n >= ARCHIVE_SER_HEAD_LEN) {
            // Without this patch the mismatch between total and actual length would refuse every
            // cut, and the record parser would never be reached. Cuts shorter than the head have
            // no complete total field to patch.
            putLe(cut, 16, n, 4);
        }
        EXPECT_EQ(nullptr, deserArchiveObj(cut.data(), static_cast<u32>(cut.size()))) << "length " << n;
    }
}

// Offsets in the sample: head 0..19; record 1 at 20 (opcode 20, count 28);
// its item 1 at 32 (number 32, type 36, value 37..40); item 3 at 41 (number
// 41, type 45, length 46..49, "name" 50..53, NUL 54); record 2 at 55
// (opcode 55, count 63); item 2 at 67 (type 71, length 72..75, bytes
// 76..78); item 7 at 79 (type 83, value 84..91).
struct Corruption {
    const char *what;
    size_t offset;
    u64 value;
    int width;
};

// Each row damages one field and leaves the rest valid. With a record count of 1, parsing stops at
// offset 55 and the 37 bytes left over cause the refusal. With an item count of 1, item 3 is read
// as a record head whose count is far above capacity 8. A string length of 5 takes the terminator
// in as text, which is an embedded NUL. A blob length of 20 exceeds the 16 bytes left after offset
// 76.
const Corruption kCorruptions[] = {
    {"magic", 0, 0x43524157, 4},
    {"version", 4, 2, 2},
    {"unknown flag", 6, 0x8000, 2},
    {"item capacity 0", 8, 0, 4},
    {"item capacity too large", 8, ARCHIVE_MAX_ITEM_NUM + 1, 4},
    {"item capacity below an item number", 8, 3, 4},
    {"record count huge", 12, 0xFFFFFFFF, 4},
    {"record count one too many", 12, 3, 4},
    {"record count one too few", 12, 1, 4},
    {"total length larger", 16, 93, 4},
    {"total length smaller", 16, 91, 4},
    {"item count huge", 28, 0xFFFFFFFF, 4},
    {"item count above capacity", 28, 9, 4},
    {"item count one too many", 28, 3, 4},
    {"item count one too few", 28, 1, 4},
    {"item number out of order", 41, 1, 4},
    {"item number at capacity", 41, 8, 4},
    {"unknown type 0", 36, 0, 1},
    {"unknown type 11", 36, 11, 1},
    {"string length huge", 46, 0xFFFFFFFF, 4},
    {"string length one too long", 46, 5, 4},
    {"string with embedded NUL", 51, 0, 1},
    {"string without terminator", 54, 'x', 1},
    {"blob length huge", 72, 0xFFFFFFFF, 4},
    {"blob length past the end", 72, 20, 4},
    {"second record item count huge", 63, 0x7FFFFFFF, 4},
};

TEST(ArchiveDeserialiseTest, CorruptedFieldsAreRefused) {
    const std::vector<u8> good = sampleBuffer();
    // Stops early if the sample's size has changed, since the offsets in the table would then hit
    // other fields.
    ASSERT_EQ(92u, good.size());
    for (const Corruption &c : kCorruptions) {
        std::vector<u8> bad = good;
        putLe(bad, c.offset, c.value, c.width);
        // Catches a row that writes the value already there, which would test nothing.
        ASSERT_NE(good, bad) << c.what << ": the corruption must change the buffer";
        EXPECT_EQ(nullptr, deserArchiveObj(bad.data(), static_cast<u32>(bad.size()))) << c.what;
    }
}

TEST(ArchiveDeserialiseTest, TrailingBytesAndShortBuffersAreRefused) {
    std::vector<u8> buf = sampleBuffer();
    std::vector<u8> longer = buf;
    longer.push_back(0);
    // The head still says 92 while 93 bytes are passed, so the head check alone refuses this.
    EXPECT_EQ(nullptr, deserArchiveObj(longer.data(), static_cast<u32>(longer.size())));
    // Now the head agrees with the length, both records parse, and only the check for unread bytes
    // can notice the extra one.
    putLe(longer, 16, longer.size(), 4);
    EXPECT_EQ(nullptr, deserArchiveObj(longer.data(), static_cast<u32>(longer.size())));
    EXPECT_EQ(nullptr, deserArchiveObj(buf.data(), 0));
    EXPECT_EQ(nullptr, deserArchiveObj(buf.data(), ARCHIVE_SER_HEAD_LEN - 1));
}

TEST(ArchiveDeserialiseTest, DuplicateItemNumbersAreRefused) {
    ArchivePtr a(newArchiveObj(1, 8));
    ASSERT_EQ(0, OArchiveStartObjOper(a.get(), 1));
    a->ops->setUint8(a.get(), 1, 1);
    a->ops->setUint8(a.get(), 2, 2);
    std::vector<u8> buf = serialise(a.get());
    // Items start at 32 and take 6 bytes each: make the second one item 1 too.
    putLe(buf, 38, 1, 4);
    // Item numbers must strictly increase within a record, so a second item 1 after item 1 is
    // refused just like one out of order.
    EXPECT_EQ(nullptr, deserArchiveObj(buf.data(), static_cast<u32>(buf.size())));
}

}  // namespace
