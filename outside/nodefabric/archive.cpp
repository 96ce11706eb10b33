// Archive objects: creation, records, positions and typed items.
#include "outside/nodefabric/archive.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "outside/nodefabric/archive_internal.h"

namespace nodefabric::archive {

// Gives the byte width of a numeric item type. Strings and blobs give 0, as their length varies,
// and an unknown type gives -1, so a caller must tell 0 from -1.
int fixedWidth(u8 type) {
    switch (type) {
        case kItemU8:
        case kItemS8:
            return 1;
        case kItemU16:
        case kItemS16:
            return 2;
        case kItemU32:
        case kItemS32:
            return 4;
        case kItemU64:
        case kItemS64:
            return 8;
        case kItemString:
        case kItemBlob:
            return 0;
        default:
            return -1;
    }
}

namespace {

// Records an error in the sticky slot of the archive.
void fail(State *st, s32 code) {
    // A later error replaces an earlier one, so getLastError reports the most recent failure.
    st->lastError = code;
}

// The record that sets write into; an implicit record (opcode 0) is opened
// when items are set before any record was started.
Record *writableRecord(State *st) {
    // A new record goes at the end, and next moves past it, so a following IArchiveStartObjOper
    // finds nothing more to read. Growing the vector can throw bad_alloc, which the callers catch,
    // and can move the records, so the returned pointer must not be kept across another append.
    if (st->cur == kNoRecord) {
        st->records.emplace_back();
        st->cur = st->records.size() - 1;
        st->next = st->records.size();
    }
    return &st->records[st->cur];
}

// Inserts or replaces item `no` of the current record; returns it, or
// nullptr after recording the error.
Item *putItem(ARCHIVE_OBJ_S *archive, u32 no, u8 type) {
    State *st = stateOf(archive);
    if (st == nullptr) {
        return nullptr;
    }
    // With the default capacity of 52, numbers 0 to 51 pass and 52 is refused.
    if (no >= st->itemNum) {
        fail(st, ARCHIVE_ERR_ITEM_RANGE);
        return nullptr;
    }
    try {
        Record *rec = writableRecord(st);
        // Items stay sorted by number, which the binary search here and in findItem relies on.
        // With items 1, 4 and 9 present, setting 4 lands on the existing item and replaces it,
        // while setting 5 lands on 9 and inserts before it.
        auto it = std::lower_bound(rec->items.begin(), rec->items.end(), no,
                                   [](const Item &a, u32 n) { return a.no < n; });
        if (it == rec->items.end() || it->no != no) {
            it = rec->items.insert(it, Item{});
        }
        *it = Item{};
        // The slot was reset first, so a number item that replaces a string keeps no old length or
        // pointer.
        it->no = no;
        it->type = type;
        return &*it;
    } catch (const std::bad_alloc &) {
        fail(st, ARCHIVE_ERR_NO_MEMORY);
        return nullptr;
    }
}

// Finds item `no` of the current record with the wanted type; records the
// absent or mistyped error otherwise.
const Item *findItem(ARCHIVE_OBJ_S *archive, u32 no, u8 type, const void *out) {
    // On each failure the result is nullptr and the getters leave the caller's output untouched.
    // With an invalid archive there is no state to hold an error, so none is recorded.
    State *st = stateOf(archive);
    if (st == nullptr) {
        return nullptr;
    }
    if (out == nullptr) {
        fail(st, ARCHIVE_ERR_PARAM);
        return nullptr;
    }
    // Having no current record counts as an absent item, with the code chosen for this archive.
    if (st->cur == kNoRecord) {
        fail(st, st->absentCode);
        return nullptr;
    }
    const Record &rec = st->records[st->cur];
    auto it = std::lower_bound(rec.items.begin(), rec.items.end(), no,
                               [](const Item &a, u32 n) { return a.no < n; });
    if (it == rec.items.end() || it->no != no) {
        fail(st, st->absentCode);
        return nullptr;
    }
    // Types must match exactly and nothing is converted: reading a u16 item as u32 records a type
    // error, even though the value would fit.
    if (it->type != type) {
        fail(st, ARCHIVE_ERR_ITEM_TYPE);
        return nullptr;
    }
    return &*it;
}

void setNumber(ARCHIVE_OBJ_S *archive, u32 no, u8 type, u64 value) {
    Item *item = putItem(archive, no, type);
    if (item != nullptr) {
        item->num = value;
    }
}

// Copies `len` bytes (plus a terminator) into storage owned by the archive.
void setBytes(ARCHIVE_OBJ_S *archive, u32 no, u8 type, const void *data, u32 len) {
    // The copy is made before the item is touched, so a failed allocation leaves the old value in
    // place. Buffers of replaced values stay in st->buffers, which keeps pointers handed out
    // earlier valid but makes the archive grow with each rewrite.
    State *st = stateOf(archive);
    if (st == nullptr) {
        return;
    }
    // The cast widens len before the addition; with a 64-bit size_t, a length of 0xFFFFFFFF does
    // not wrap to an allocation of 0 bytes.
    std::unique_ptr<u8[]> copy(new (std::nothrow) u8[static_cast<size_t>(len) + 1]);
    if (!copy) {
        fail(st, ARCHIVE_ERR_NO_MEMORY);
        return;
    }
    // An empty blob may come with a null pointer, which must not reach memcpy.
    if (len != 0) {
        std::memcpy(copy.get(), data, len);
    }
    copy[len] = 0;
    try {
        // Room is made before the item is changed, so the push_back at the end cannot throw. If it
        // could, the item would be left pointing at a copy that is freed on the way out.
        st->buffers.reserve(st->buffers.size() + 1);
    } catch (const std::bad_alloc &) {
        fail(st, ARCHIVE_ERR_NO_MEMORY);
        return;
    }
    Item *item = putItem(archive, no, type);
    if (item == nullptr) {
        return;
    }
    item->len = len;
    // Moving the unique_ptr hands over ownership but not the bytes, so this address stays right.
    item->bytes = copy.get();
    st->buffers.push_back(std::move(copy));
}

template <typename T>
void getNumber(ARCHIVE_OBJ_S *archive, u32 no, u8 type, T *out) {
    // The cast in the assignment undoes the widening done by the setter: an s16 of -2 is held as
    // 0xFFFE and comes back as -2.
    const Item *item = findItem(archive, no, type, out);
    if (item != nullptr) {
        *out = static_cast<T>(item->num);
    }
}

// --- operation slots ---

s32 opStartRecord(ARCHIVE_OBJ_S *archive, u64 opcode) {
    return OArchiveStartObjOper(archive, opcode);
}

// Closes nothing: the record stays current and later sets still write into it. The result just
// tells whether there is a current record.
s32 opEndRecord(ARCHIVE_OBJ_S *archive) {
    State *st = stateOf(archive);
    if (st == nullptr) {
        return ARCHIVE_ERR_PARAM;
    }
    return st->cur == kNoRecord ? ARCHIVE_ERR_NO_RECORD : 0;
}

// Without a current record this opens one, as an item set does. Failures come back as the result
// and leave the sticky error alone.
s32 opSetRecordOpcode(ARCHIVE_OBJ_S *archive, u64 opcode) {
    State *st = stateOf(archive);
    if (st == nullptr) {
        return ARCHIVE_ERR_PARAM;
    }
    try {
        writableRecord(st)->opcode = opcode;
    } catch (const std::bad_alloc &) {
        return ARCHIVE_ERR_NO_MEMORY;
    }
    syncPublic(archive);
    return 0;
}

s32 opGetRecordOpcode(ARCHIVE_OBJ_S *archive, u64 *opcode) {
    State *st = stateOf(archive);
    if (st == nullptr || opcode == nullptr) {
        return ARCHIVE_ERR_PARAM;
    }
    if (st->cur == kNoRecord) {
        return ARCHIVE_ERR_NO_RECORD;
    }
    *opcode = st->records[st->cur].opcode;
    return 0;
}

void opSetString(ARCHIVE_OBJ_S *archive, u32 no, const char *value) {
    State *st = stateOf(archive);
    if (st == nullptr) {
        return;
    }
    if (value == nullptr) {
        fail(st, ARCHIVE_ERR_PARAM);
        return;
    }
    size_t n = std::strlen(value);
    // The longest accepted string has 0xFFFFFFFE characters, so the length with its terminator
    // still fits a u32.
    if (n >= 0xFFFFFFFFu) {
        fail(st, ARCHIVE_ERR_NO_MEMORY);
        return;
    }
    setBytes(archive, no, kItemString, value, static_cast<u32>(n));
    // Setting an item may have opened an implicit record, so the public counts are refreshed after
    // the set.
    syncPublic(archive);
}

void opSetBlob(ARCHIVE_OBJ_S *archive, u32 no, const void *data, u32 len) {
    State *st = stateOf(archive);
    if (st == nullptr) {
        return;
    }
    // A null pointer is accepted with length 0; the item then points at the single zero byte that
    // setBytes appends.
    if (data == nullptr && len != 0) {
        fail(st, ARCHIVE_ERR_PARAM);
        return;
    }
    setBytes(archive, no, kItemBlob, data, len);
    syncPublic(archive);
}

// The setters return nothing; a caller learns of a failure through getLastError. Each refreshes
// the public fields in case the set opened a record.
void opSetUint64(ARCHIVE_OBJ_S *a, u32 no, u64 v) { setNumber(a, no, kItemU64, v); syncPublic(a); }
void opSetUint32(ARCHIVE_OBJ_S *a, u32 no, u32 v) { setNumber(a, no, kItemU32, v); syncPublic(a); }
void opSetUint16(ARCHIVE_OBJ_S *a, u32 no, u16 v) { setNumber(a, no, kItemU16, v); syncPublic(a); }
void opSetUint8(ARCHIVE_OBJ_S *a, u32 no, u8 v) { setNumber(a, no, kItemU8, v); syncPublic(a); }
void opSetInt64(ARCHIVE_OBJ_S *a, u32 no, s64 v) {
    setNumber(a, no, kItemS64, static_cast<u64>(v));
    syncPublic(a);
}
void opSetInt32(ARCHIVE_OBJ_S *a, u32 no, s32 v) {
    // Going through the unsigned type of the same width keeps the upper bits clear: -1 is held as
    // 0xFFFFFFFF and not as 64 set bits.
    setNumber(a, no, kItemS32, static_cast<u32>(v));
    syncPublic(a);
}
void opSetInt16(ARCHIVE_OBJ_S *a, u32 no, s16 v) {
    setNumber(a, no, kItemS16, static_cast<u16>(v));
    syncPublic(a);
}
void opSetInt8(ARCHIVE_OBJ_S *a, u32 no, s8 v) {
    setNumber(a, no, kItemS8, static_cast<u8>(v));
    syncPublic(a);
}

// Reading the error does not clear it, so one check can cover a whole run of sets or gets.
s32 opGetLastError(ARCHIVE_OBJ_S *archive) {
    State *st = stateOf(archive);
    return st == nullptr ? ARCHIVE_ERR_PARAM : st->lastError;
}

void opClearLastError(ARCHIVE_OBJ_S *archive) {
    State *st = stateOf(archive);
    if (st != nullptr) {
        st->lastError = 0;
    }
}

void opGetString(ARCHIVE_OBJ_S *archive, u32 no, char **value) {
    const Item *item = findItem(archive, no, kItemString, value);
    if (item != nullptr) {
        // The archive owns the characters; callers read them through char*.
        *value = reinterpret_cast<char *>(const_cast<u8 *>(item->bytes));
    }
}

void opGetBlob(ARCHIVE_OBJ_S *archive, u32 no, u8 **data, u32 *len) {
    // findItem checks just one output pointer, data, so len needs its own check before anything is
    // written.
    if (len == nullptr) {
        State *st = stateOf(archive);
        if (st != nullptr) {
            fail(st, ARCHIVE_ERR_PARAM);
        }
        return;
    }
    const Item *item = findItem(archive, no, kItemBlob, data);
    if (item != nullptr) {
        *data = const_cast<u8 *>(item->bytes);
        *len = item->len;
    }
}

// The number getters return no result; a caller must look at getLastError to tell a value read
// from an output left as it was.
void opGetUint64(ARCHIVE_OBJ_S *a, u32 no, u64 *v) { getNumber(a, no, kItemU64, v); }
void opGetUint32(ARCHIVE_OBJ_S *a, u32 no, u32 *v) { getNumber(a, no, kItemU32, v); }
void opGetUint16(ARCHIVE_OBJ_S *a, u32 no, u16 *v) { getNumber(a, no, kItemU16, v); }
void opGetUint8(ARCHIVE_OBJ_S *a, u32 no, u8 *v) { getNumber(a, no, kItemU8, v); }
void opGetInt64(ARCHIVE_OBJ_S *a, u32 no, s64 *v) { getNumber(a, no, kItemS64, v); }
void opGetInt32(ARCHIVE_OBJ_S *a, u32 no, s32 *v) { getNumber(a, no, kItemS32, v); }
void opGetInt16(ARCHIVE_OBJ_S *a, u32 no, s16 *v) { getNumber(a, no, kItemS16, v); }
void opGetInt8(ARCHIVE_OBJ_S *a, u32 no, s8 *v) { getNumber(a, no, kItemS8, v); }

// Makes the last record (searching backwards) that satisfies `match` current.
template <typename Match>
s32 backSearch(ARCHIVE_OBJ_S *archive, u32 no, Match match) {
    State *st = stateOf(archive);
    if (st == nullptr) {
        return ARCHIVE_ERR_PARAM;
    }
    // The test compares i before lowering it, so three records are visited as 2, 1, 0 and an empty
    // archive is skipped without the unsigned index being used after a wrap.
    for (size_t i = st->records.size(); i-- > 0;) {
        for (const Item &item : st->records[i].items) {
            if (item.no == no && match(item)) {
                st->cur = i;
                // Sequential reading continues behind the match: after a hit on record 1,
                // IArchiveStartObjOper moves to record 2.
                st->next = i + 1;
                syncPublic(archive);
                return 0;
            }
        }
    }
    // Without a match the position stays where it was, and the sticky error is not set.
    return ARCHIVE_ERR_NO_RECORD;
}

s32 opBackSearchInt64(ARCHIVE_OBJ_S *archive, u32 no, s64 value) {
    return backSearch(archive, no, [value](const Item &it) {
        // The value is cast the way opSetInt64 stores it, so negative numbers compare equal. The
        // type must agree as well: a u64 item with the same bits is no match.
        return it.type == kItemS64 && it.num == static_cast<u64>(value);
    });
}

s32 opBackSearchUint16(ARCHIVE_OBJ_S *archive, u32 no, u16 value) {
    return backSearch(archive, no,
                      [value](const Item &it) { return it.type == kItemU16 && it.num == value; });
}

s32 opBackSearchString(ARCHIVE_OBJ_S *archive, u32 no, const char *value) {
    if (value == nullptr) {
        return ARCHIVE_ERR_PARAM;
    }
    return backSearch(archive, no, [value](const Item &it) {
        // strcmp depends on the terminator that setBytes puts behind the characters. The type test
        // must come first, since number items have no bytes to compare.
        return it.type == kItemString && std::strcmp(reinterpret_cast<const char *>(it.bytes), value) == 0;
    });
}

// The entries are positional and must follow the member order of ARCHIVE_OPS_S. Some slots share a
// signature, such as startRecord and setRecordOpcode, so swapping them would still compile. All
// archives from wrapState share this one table.
ARCHIVE_OPS_S g_archiveOps = {
    opStartRecord,   opEndRecord,     opSetRecordOpcode, opGetRecordOpcode, opSetString,
    opSetUint64,     opSetUint32,     opSetUint16,       opSetUint8,        opSetInt64,
    opSetInt32,      opSetInt16,      opSetInt8,         opSetBlob,         opGetLastError,
    opGetString,     opGetUint64,     opGetUint32,       opGetUint16,       opGetUint8,
    opGetInt64,      opGetInt32,      opGetInt16,        opGetInt8,         opGetBlob,
    opBackSearchInt64, opBackSearchUint16, opBackSearchString, opClearLastError,
};

ARCHIVE_OBJ_S *makeArchive(u32 recordNum, u32 itemNum) {
    // A capacity of 0 would leave no valid item number; the accepted range is 1 to 1024.
    if (itemNum == 0 || itemNum > ARCHIVE_MAX_ITEM_NUM) {
        return nullptr;
    }
    std::unique_ptr<State> st(new (std::nothrow) State);
    if (!st) {
        return nullptr;
    }
    st->itemNum = itemNum;
    st->wireItemNum = itemNum;
    try {
        // Room for the expected records; a wild count only costs a smaller reserve.
        st->records.reserve(std::min<u32>(recordNum, 1024));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return wrapState(std::move(st));
}

}  // namespace

// The gate that the operations pass through: a null archive, a cleared initFlag or a missing state
// all give nullptr, which callers turn into ARCHIVE_ERR_PARAM or a silent return.
State *stateOf(ARCHIVE_OBJ_S *archive) {
    if (archive == nullptr || !archive->initFlag || archive->dataBuff == nullptr) {
        return nullptr;
    }
    return static_cast<State *>(archive->dataBuff);
}

// Takes ownership of the state. If the outer object cannot be allocated, the unique_ptr still
// holds the state and frees it on return; release comes after that point.
ARCHIVE_OBJ_S *wrapState(std::unique_ptr<State> state) {
    ARCHIVE_OBJ_S *archive = new (std::nothrow) ARCHIVE_OBJ_S{};
    if (archive == nullptr) {
        return nullptr;
    }
    archive->dataBuff = state.release();
    archive->ops = &g_archiveOps;
    // Must be set before syncPublic, which goes through stateOf and would otherwise leave the
    // public counts at zero.
    archive->initFlag = true;
    syncPublic(archive);
    return archive;
}

// Copies the private position into the public fields and must follow each change of the records or
// of cur. With three records and record 1 current it shows 3 and 1; with none current it shows 3
// and 3. The operations here work from the state, not from these copies.
void syncPublic(ARCHIVE_OBJ_S *archive) {
    State *st = stateOf(archive);
    if (st == nullptr) {
        return;
    }
    archive->recordNum = static_cast<u32>(st->records.size());
    archive->recordIndex = st->cur == kNoRecord ? archive->recordNum : static_cast<u32>(st->cur);
    archive->itemNum = st->itemNum;
}

}  // namespace nodefabric::archive

using namespace nodefabric::archive;

extern "C" {

ARCHIVE_OBJ_S *createArchiveObj(void) {
    return makeArchive(0, ARCHIVE_DEFAULT_ITEM_NUM);
}

ARCHIVE_OBJ_S *createArchiveObjWithItemNum(u32 itemNum) {
    return makeArchive(0, itemNum);
}

ARCHIVE_OBJ_S *createArchiveObjWithRecordNum(u32 recordNum) {
    return makeArchive(recordNum, ARCHIVE_DEFAULT_ITEM_NUM);
}

ARCHIVE_OBJ_S *newArchiveObj(u32 recordNum, u32 itemNum) {
    return makeArchive(recordNum, itemNum);
}

// Deleting the state also frees the string and blob buffers it owns, so pointers from the getters
// end here. A null archive is ignored.
void freeArchiveObj(ARCHIVE_OBJ_S *archive) {
    State *st = stateOf(archive);
    if (st == nullptr) {
        return;
    }
    archive->initFlag = false;
    archive->dataBuff = nullptr;
    delete st;
    delete archive;
}

// Takes just the two absent codes; another value leaves the current choice in place. The change
// affects later gets, not an error already recorded.
s32 setArchiveObjAbsentItemError(ARCHIVE_OBJ_S *archive, s32 code) {
    State *st = stateOf(archive);
    if (st == nullptr || (code != ARCHIVE_ERR_ITEM_ABSENT && code != ARCHIVE_ERR_ITEM_ABSENT_MON)) {
        return ARCHIVE_ERR_PARAM;
    }
    st->absentCode = code;
    return 0;
}

// Appends at the end wherever the current position is, and makes the new record current. A failed
// allocation leaves cur and next unchanged and is returned, not recorded as a sticky error.
s32 OArchiveStartObjOper(ARCHIVE_OBJ_S *archive, u64 opcode) {
    State *st = stateOf(archive);
    if (st == nullptr) {
        return ARCHIVE_ERR_PARAM;
    }
    try {
        st->records.emplace_back();
    } catch (const std::bad_alloc &) {
        return ARCHIVE_ERR_NO_MEMORY;
    }
    st->records.back().opcode = opcode;
    st->cur = st->records.size() - 1;
    st->next = st->records.size();
    syncPublic(archive);
    return 0;
}

// Moves by next rather than cur. With two records, the calls after a rewind give record 0, then
// record 1, then ARCHIVE_ERR_NO_RECORD, and record 1 stays current after that failure.
s32 IArchiveStartObjOper(ARCHIVE_OBJ_S *archive, u64 *opcode) {
    State *st = stateOf(archive);
    if (st == nullptr || opcode == nullptr) {
        return ARCHIVE_ERR_PARAM;
    }
    if (st->next >= st->records.size()) {
        return ARCHIVE_ERR_NO_RECORD;
    }
    st->cur = st->next++;
    *opcode = st->records[st->cur].opcode;
    syncPublic(archive);
    return 0;
}

s32 getArchiveObjOperNum(ARCHIVE_OBJ_S *archive, u32 *count) {
    State *st = stateOf(archive);
    if (st == nullptr || count == nullptr) {
        return ARCHIVE_ERR_PARAM;
    }
    *count = static_cast<u32>(st->records.size());
    return 0;
}

s32 mvArchiveObjFristOperPos(ARCHIVE_OBJ_S *archive) {
    State *st = stateOf(archive);
    if (st == nullptr) {
        return ARCHIVE_ERR_PARAM;
    }
    // Record 0 becomes readable at once, yet next is also 0, so the first IArchiveStartObjOper
    // returns record 0 instead of skipping it. An empty archive is no error here.
    st->cur = st->records.empty() ? kNoRecord : 0;
    st->next = 0;
    syncPublic(archive);
    return 0;
}

s32 mvArchiveObjLastOperPos(ARCHIVE_OBJ_S *archive) {
    State *st = stateOf(archive);
    if (st == nullptr) {
        return ARCHIVE_ERR_PARAM;
    }
    // Unlike the move to the first record, this one fails on an empty archive.
    if (st->records.empty()) {
        return ARCHIVE_ERR_NO_RECORD;
    }
    st->cur = st->records.size() - 1;
    // The last record counts as already started, so IArchiveStartObjOper reports no further record
    // until the position is moved back.
    st->next = st->records.size();
    syncPublic(archive);
    return 0;
}

}  // extern "C"
