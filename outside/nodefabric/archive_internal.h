// Inner state of an archive object, shared by the record model and the codec.
// Not part of the public interface.
#ifndef VORN_OUTSIDE_NODEFABRIC_ARCHIVE_INTERNAL_H
#define VORN_OUTSIDE_NODEFABRIC_ARCHIVE_INTERNAL_H

#include "outside/nodefabric/archive.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace nodefabric::archive {

// Type tags of items, as stored in memory and on the wire.
enum ItemType : u8 {
    kItemU8 = 1,
    kItemU16 = 2,
    kItemU32 = 3,
    kItemU64 = 4,
    kItemS8 = 5,
    kItemS16 = 6,
    kItemS32 = 7,
    kItemS64 = 8,
    kItemString = 9,
    kItemBlob = 10,
};

// Width in bytes of a fixed-size item type; 0 for strings and blobs; -1 for
// an unknown tag.
int fixedWidth(u8 type);

struct Item {
    u32 no = 0;
    u8 type = 0;
    u64 num = 0;           // integer value, zero-extended from its width
    u32 len = 0;           // string length without terminator, or blob length
    const u8 *bytes = nullptr;  // string (NUL-terminated) or blob bytes
};

struct Record {
    u64 opcode = 0;
    std::vector<Item> items;  // sorted by item number, no duplicates
};

constexpr size_t kNoRecord = static_cast<size_t>(-1);

// Flag bits of the serialised head.
constexpr u16 kFlagAbsentMon = 0x0001;
constexpr u16 kKnownFlags = kFlagAbsentMon;

struct State {
    std::vector<Record> records;
    size_t cur = kNoRecord;  // record that sets and gets work on
    size_t next = 0;         // record that IArchiveStartObjOper gives next
    u32 itemNum = ARCHIVE_DEFAULT_ITEM_NUM;
    // Capacity written to the serialised head: the capacity the archive was
    // built with (raised if a received archive gained higher item numbers),
    // so an archive received and sent on unchanged keeps its bytes.
    u32 wireItemNum = ARCHIVE_DEFAULT_ITEM_NUM;
    s32 lastError = 0;
    s32 absentCode = ARCHIVE_ERR_ITEM_ABSENT;
    // Every copy of a string or blob (and every received buffer) lives here
    // until the archive is freed, so pointers handed out stay valid.
    std::vector<std::unique_ptr<u8[]>> buffers;
};

// The state of a valid archive, or nullptr.
State *stateOf(ARCHIVE_OBJ_S *archive);

// Makes a new archive around a state (takes ownership); nullptr on failure.
ARCHIVE_OBJ_S *wrapState(std::unique_ptr<State> state);

// Refreshes the public mirror fields after a change.
void syncPublic(ARCHIVE_OBJ_S *archive);

}  // namespace nodefabric::archive

#endif
