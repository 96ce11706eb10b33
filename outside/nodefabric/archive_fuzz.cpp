// libFuzzer target for the archive reader: any byte string must either be
// refused or give an archive whose every item can be read, that serialises
// back to the very same bytes, and that accepts appended records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "outside/nodefabric/archive.h"

namespace {

void readAllItems(ARCHIVE_OBJ_S *a) {
    for (u32 no = 0; no < ARCHIVE_DEFAULT_ITEM_NUM + 2; ++no) {
        u8 v8;
        u16 v16;
        u32 v32;
        u64 v64;
        s8 i8;
        s16 i16;
        s32 i32;
        s64 i64;
        char *str = nullptr;
        u8 *blob = nullptr;
        u32 len = 0;
        a->ops->getUint8(a, no, &v8);
        a->ops->getUint16(a, no, &v16);
        a->ops->getUint32(a, no, &v32);
        a->ops->getUint64(a, no, &v64);
        a->ops->getInt8(a, no, &i8);
        a->ops->getInt16(a, no, &i16);
        a->ops->getInt32(a, no, &i32);
        a->ops->getInt64(a, no, &i64);
        a->ops->getString(a, no, &str);
        if (str != nullptr) {
            volatile size_t n = std::strlen(str);
            (void)n;
        }
        a->ops->getBlob(a, no, &blob, &len);
        if (blob != nullptr && len != 0) {
            volatile u8 last = blob[len - 1];
            (void)last;
        }
        a->ops->clearLastError(a);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    ARCHIVE_OBJ_S *a = deserArchiveObj(data, static_cast<u32>(size));
    if (a == nullptr) {
        return 0;
    }
    u32 len = 0;
    if (getArchiveObjLen(a, &len) != 0 || len != size) {
        __builtin_trap();
    }
    std::vector<u8> again(len);
    if (serArchiveObj(a, again.data(), len) != 0 || std::memcmp(again.data(), data, size) != 0) {
        __builtin_trap();
    }
    readAllItems(a);
    u64 opcode = 0;
    while (IArchiveStartObjOper(a, &opcode) == 0) {
        readAllItems(a);
    }
    // Append a record with the highest default item number, as publication does.
    mvArchiveObjLastOperPos(a);
    if (OArchiveStartObjOper(a, 8) != 0) {
        __builtin_trap();
    }
    a->ops->setString(a, ARCHIVE_DEFAULT_ITEM_NUM - 1, "VORN_DB_DEFAULT_NAME");
    if (a->ops->getLastError(a) != 0) {
        __builtin_trap();
    }
    if (getArchiveObjLen(a, &len) == 0) {
        std::vector<u8> grown(len);
        if (serArchiveObj(a, grown.data(), len) != 0) {
            __builtin_trap();
        }
        ARCHIVE_OBJ_S *b = deserArchiveObj(grown.data(), len);
        if (b == nullptr) {
            __builtin_trap();
        }
        freeArchiveObj(b);
    }
    freeArchiveObj(a);
    return 0;
}
