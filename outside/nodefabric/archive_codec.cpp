// The serialised form of an archive, little-endian, field by field:
//
//   head (20 bytes): u32 magic "VARC", u16 version 1, u16 flags,
//                    u32 item capacity, u32 record count, u32 total length
//   record:          u64 opcode, u32 item count, then the items in
//                    increasing item number
//   item:            u32 item number, u8 type, then the value:
//                    integers in their width; a string as u32 length n,
//                    n bytes without NUL, one 0 byte; a blob as u32 length n
//                    and n bytes.
//
// The reader trusts nothing: every count and length is checked against the
// bytes that remain before anything is read or allocated.
#include <cstring>
#include <new>

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/archive_internal.h"

using namespace nodefabric::archive;

namespace {

constexpr u64 kRecordHeadLen = 12;  // opcode + item count
constexpr u64 kItemHeadLen = 5;     // item number + type

u64 itemLen(const Item &item) {
    int w = fixedWidth(item.type);
    if (w > 0) {
        return kItemHeadLen + static_cast<u64>(w);
    }
    u64 n = kItemHeadLen + 4 + item.len;
    return item.type == kItemString ? n + 1 : n;
}

u64 totalLen(const State &st) {
    u64 n = ARCHIVE_SER_HEAD_LEN;
    for (const Record &rec : st.records) {
        n += kRecordHeadLen;
        for (const Item &item : rec.items) {
            n += itemLen(item);
        }
    }
    return n;
}

class Writer {
public:
    explicit Writer(u8 *out) : out_(out) {}
    void put(u64 v, int width) {
        for (int i = 0; i < width; ++i) {
            out_[pos_++] = static_cast<u8>(v >> (8 * i));
        }
    }
    void bytes(const u8 *p, u32 n) {
        if (n != 0) {
            std::memcpy(out_ + pos_, p, n);
        }
        pos_ += n;
    }
    size_t pos() const { return pos_; }

private:
    u8 *out_;
    size_t pos_ = 0;
};

class Reader {
public:
    Reader(const u8 *in, u32 len) : in_(in), len_(len) {}
    u64 remaining() const { return len_ - pos_; }
    // Reads an integer of `width` bytes; false when too few bytes remain.
    bool get(int width, u64 *v) {
        if (remaining() < static_cast<u64>(width)) {
            return false;
        }
        u64 x = 0;
        for (int i = 0; i < width; ++i) {
            x |= static_cast<u64>(in_[pos_ + i]) << (8 * i);
        }
        pos_ += width;
        *v = x;
        return true;
    }
    size_t pos() const { return pos_; }
    void skip(u64 n) { pos_ += n; }

private:
    const u8 *in_;
    u64 len_;
    u64 pos_ = 0;
};

// Parses one item at the reader's position. `copy` is the archive's own copy
// of the whole buffer; strings and blobs point into it.
bool parseItem(Reader &r, const u8 *copy, u32 itemNum, u32 prevNo, bool first, Item *out) {
    u64 no = 0;
    u64 type = 0;
    if (!r.get(4, &no) || !r.get(1, &type)) {
        return false;
    }
    if (no >= itemNum || (!first && no <= prevNo)) {
        return false;  // out of range, duplicate or out of order
    }
    int w = fixedWidth(static_cast<u8>(type));
    if (w < 0) {
        return false;
    }
    out->no = static_cast<u32>(no);
    out->type = static_cast<u8>(type);
    if (w > 0) {
        return r.get(w, &out->num);
    }
    u64 n = 0;
    if (!r.get(4, &n)) {
        return false;
    }
    u64 need = type == kItemString ? n + 1 : n;
    if (need > r.remaining()) {
        return false;
    }
    const u8 *p = copy + r.pos();
    if (type == kItemString) {
        if (std::memchr(p, 0, n) != nullptr || p[n] != 0) {
            return false;  // embedded NUL or missing terminator
        }
    }
    out->len = static_cast<u32>(n);
    out->bytes = p;
    r.skip(need);
    return true;
}

bool parseRecords(Reader &r, const u8 *copy, u32 itemNum, u32 count, State *st) {
    for (u32 i = 0; i < count; ++i) {
        Record rec;
        u64 opcode = 0;
        u64 items = 0;
        if (!r.get(8, &opcode) || !r.get(4, &items)) {
            return false;
        }
        // Each item takes at least kItemHeadLen + 1 bytes.
        if (items > itemNum || items * (kItemHeadLen + 1) > r.remaining()) {
            return false;
        }
        rec.opcode = opcode;
        rec.items.reserve(items);
        for (u64 k = 0; k < items; ++k) {
            Item item;
            u32 prev = rec.items.empty() ? 0 : rec.items.back().no;
            if (!parseItem(r, copy, itemNum, prev, rec.items.empty(), &item)) {
                return false;
            }
            rec.items.push_back(item);
        }
        st->records.push_back(std::move(rec));
    }
    return true;
}

}  // namespace

extern "C" {

s32 getArchiveObjLen(ARCHIVE_OBJ_S *archive, u32 *len) {
    State *st = stateOf(archive);
    if (st == nullptr || len == nullptr) {
        return ARCHIVE_ERR_PARAM;
    }
    u64 n = totalLen(*st);
    if (n > 0xFFFFFFFFu) {
        return ARCHIVE_ERR_NO_MEMORY;
    }
    *len = static_cast<u32>(n);
    return 0;
}

s32 serArchiveObj(ARCHIVE_OBJ_S *archive, void *buf, u32 len) {
    State *st = stateOf(archive);
    if (st == nullptr || buf == nullptr) {
        return ARCHIVE_ERR_PARAM;
    }
    u32 need = 0;
    s32 ret = getArchiveObjLen(archive, &need);
    if (ret != 0) {
        return ret;
    }
    if (len < need) {
        return ARCHIVE_ERR_BUFFER;
    }
    Writer w(static_cast<u8 *>(buf));
    w.put(ARCHIVE_SER_MAGIC, 4);
    w.put(ARCHIVE_SER_VERSION, 2);
    w.put(st->absentCode == ARCHIVE_ERR_ITEM_ABSENT_MON ? kFlagAbsentMon : 0, 2);
    u32 wireItemNum = st->wireItemNum;
    for (const Record &rec : st->records) {
        if (!rec.items.empty() && rec.items.back().no >= wireItemNum) {
            wireItemNum = rec.items.back().no + 1;
        }
    }
    w.put(wireItemNum, 4);
    w.put(st->records.size(), 4);
    w.put(need, 4);
    for (const Record &rec : st->records) {
        w.put(rec.opcode, 8);
        w.put(rec.items.size(), 4);
        for (const Item &item : rec.items) {
            w.put(item.no, 4);
            w.put(item.type, 1);
            int width = fixedWidth(item.type);
            if (width > 0) {
                w.put(item.num, width);
                continue;
            }
            w.put(item.len, 4);
            w.bytes(item.bytes, item.len);
            if (item.type == kItemString) {
                w.put(0, 1);
            }
        }
    }
    return w.pos() == need ? 0 : ARCHIVE_ERR_BUFFER;
}

ARCHIVE_OBJ_S *deserArchiveObj(const void *buf, u32 len) {
    if (buf == nullptr || len < ARCHIVE_SER_HEAD_LEN) {
        return nullptr;
    }
    Reader head(static_cast<const u8 *>(buf), len);
    u64 magic = 0, version = 0, flags = 0, itemNum = 0, count = 0, total = 0;
    head.get(4, &magic);
    head.get(2, &version);
    head.get(2, &flags);
    head.get(4, &itemNum);
    head.get(4, &count);
    head.get(4, &total);
    if (magic != ARCHIVE_SER_MAGIC || version != ARCHIVE_SER_VERSION || (flags & ~kKnownFlags) != 0 ||
        itemNum == 0 || itemNum > ARCHIVE_MAX_ITEM_NUM || total != len ||
        count * kRecordHeadLen > head.remaining()) {
        return nullptr;
    }
    try {
        std::unique_ptr<State> st(new State);
        std::unique_ptr<u8[]> copy(new u8[len]);
        std::memcpy(copy.get(), buf, len);
        Reader r(copy.get(), len);
        r.skip(ARCHIVE_SER_HEAD_LEN);
        if (!parseRecords(r, copy.get(), static_cast<u32>(itemNum), static_cast<u32>(count), st.get()) ||
            r.remaining() != 0) {
            return nullptr;
        }
        st->buffers.push_back(std::move(copy));
        // A received archive takes at least the default capacity, so records
        // may be appended with any item number a default archive allows.
        st->wireItemNum = static_cast<u32>(itemNum);
        st->itemNum = itemNum < ARCHIVE_DEFAULT_ITEM_NUM ? ARCHIVE_DEFAULT_ITEM_NUM : static_cast<u32>(itemNum);
        st->absentCode = (flags & kFlagAbsentMon) != 0 ? ARCHIVE_ERR_ITEM_ABSENT_MON : ARCHIVE_ERR_ITEM_ABSENT;
        st->cur = st->records.empty() ? kNoRecord : 0;
        st->next = 0;
        return wrapState(std::move(st));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // extern "C"
