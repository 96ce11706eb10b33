// libFuzzer target for the server's readers of client and peer archives: any
// byte string is decoded as the receive path does (deserArchiveObj, or the
// *FromArchBuff readers straight from the body), and every record is offered
// to every reader. What a reader accepts must be usable as a caller uses it
// (strings terminated, names fitting their fields, counts matching blobs) and,
// where a writer exists, must write and read back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "platform/log.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_cell_value.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_manage_reply.h"
#include "server/proto/arch_pubsub.h"
#include "server/proto/arch_query_result.h"
#include "server/proto/arch_scan_req.h"
#include "server/proto/arch_schema_upgrade.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/arch_snapshot_sync.h"
#include "server/proto/vorn_mem.h"
#include "server/proto/vorn_msg_code.h"

namespace {

// Frees the archive at the end of the scope, whichever way the scope is left. Copying is deleted
// because two owners of one pointer would free it twice.
struct ArchiveOwner {
    ARCHIVE_OBJ_S *a;
    explicit ArchiveOwner(ARCHIVE_OBJ_S *p) : a(p) {}
    ~ArchiveOwner() { freeArchiveObj(a); }
    ArchiveOwner(const ArchiveOwner &) = delete;
    ArchiveOwner &operator=(const ArchiveOwner &) = delete;
};

// Traps instead of returning an error, so libFuzzer stops and keeps the input that broke the rule.
// Unlike assert, it stays active when NDEBUG is defined.
void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// Touches the whole string, so a missing terminator shows.
size_t touch(const char *s) {
    // Null counts as length 0. Checks such as touch(row.key) == row.keyLen therefore accept an
    // absent string as long as its stated length is 0 too.
    if (s == nullptr) {
        return 0;
    }
    // The volatile store keeps the compiler from dropping the strlen call where the caller ignores
    // the returned length.
    volatile size_t n = std::strlen(s);
    return n;
}

// Two nulls are equal, but null and "" are not, so a writer that turned an absent string into an
// empty one would fail the round trip.
bool sameText(const char *x, const char *y) {
    if (x == nullptr || y == nullptr) {
        return x == y;
    }
    return std::strcmp(x, y) == 0;
}

// A fresh archive with one record written by `write`, serialised and decoded
// again, positioned on that record.
template <typename Write>
ARCHIVE_OBJ_S *writeOneRecord(u64 opcode, Write write) {
    // The archive being built is freed on return, while the decoded one passes to the caller,
    // which is why the call sites wrap the result in an ArchiveOwner. The write callback adds
    // items only, as the record has already been started here with the given opcode.
    ArchiveOwner built(createArchiveObj());
    check(built.a != nullptr);
    check(OArchiveStartObjOper(built.a, opcode) == 0);
    check(write(built.a) == 0);
    u32 len = 0;
    check(getArchiveObjLen(built.a, &len) == 0);
    // This buffer is gone when the function returns, yet the decoded archive is still read
    // afterwards. The round trip therefore relies on deserArchiveObj keeping no pointer into the
    // bytes it was given.
    std::vector<u8> buf(len);
    check(serArchiveObj(built.a, buf.data(), len) == 0);
    ARCHIVE_OBJ_S *again = deserArchiveObj(buf.data(), len);
    check(again != nullptr);
    u64 op = 0;
    // Besides comparing the opcode, this call opens the record, so the caller can run its reader
    // on the result at once.
    check(IArchiveStartObjOper(again, &op) == 0 && op == opcode);
    return again;
}

// Runs between readers on the same record. A reader that does not fit the record may leave an
// error in the archive, and without this the next reader would start with that error set.
void clear(ARCHIVE_OBJ_S *a) { a->ops->clearLastError(a); }

// Serialises a built archive, decodes it again and positions it on its first record.
ARCHIVE_OBJ_S *reread(ARCHIVE_OBJ_S *built) {
    // Serves writers that start their own record, such as OArchiveUpgradeFieldInfo and
    // addSyncDBInfoToArch; writeOneRecord would start a second one around them. The opcode is the
    // writer's choice, so it is read but not compared. The built archive stays the caller's.
    u32 len = 0;
    check(getArchiveObjLen(built, &len) == 0);
    std::vector<u8> buf(len);
    check(serArchiveObj(built, buf.data(), len) == 0);
    ARCHIVE_OBJ_S *again = deserArchiveObj(buf.data(), len);
    check(again != nullptr);
    u64 op = 0;
    check(IArchiveStartObjOper(again, &op) == 0);
    return again;
}

// ---- per-record readers -------------------------------------------------------

void acks(ARCHIVE_OBJ_S *a, u64 op) {
    s32 result = 0;
    if (IArchiveAck(a, &result) == 0) {
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveAck(w, result); }));
        // Starting from the complement means a reader that returns 0 without storing anything
        // cannot pass. With result 5, back starts at -6 and matches only if the reader really
        // writes 5. The other round trips seed their numbers in the same way.
        s32 back = ~result;
        check(IArchiveAck(b.a, &back) == 0 && back == result);
    }
    clear(a);
    s16 node = 0;
    // The same record is tried again as a different kind of acknowledgement. On success result is
    // overwritten, so the value written below belongs to this reader and not to the one before.
    if (IArchiveImportAck(a, &node, &result) == 0) {
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveImportAck(w, node, result); }));
        s16 n2 = ~node;
        s32 r2 = ~result;
        check(IArchiveImportAck(b.a, &n2, &r2) == 0 && n2 == node && r2 == result);
    }
    clear(a);
}

void dbDesc(ARCHIVE_OBJ_S *a, u64 op) {
    char *s1 = nullptr;
    char *s2 = nullptr;
    s32 i1 = 0;
    s32 i2 = 0;
    u32 u1 = 0;
    u16 n16 = 0;
    if (IArchiveCreateDBDes(a, &s1, &s2) == 0) {
        touch(s1);
        touch(s2);
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveCreateDBDes(w, s1, s2); }));
        char *t1 = nullptr;
        char *t2 = nullptr;
        check(IArchiveCreateDBDes(b.a, &t1, &t2) == 0 && sameText(s1, t1) && sameText(s2, t2));
    }
    clear(a);
    // The view items are read only for a view database (store type 1).
    s1 = nullptr;
    // Clears what the previous reader stored. If the view reader leaves the names unset, the
    // writer below then gets nulls instead of strings from another kind of record.
    s2 = nullptr;
    i2 = 0;
    if (IArchiveCreateViewDBDes(a, &i1, &s1, &i2, &s2) == 0) {
        touch(s1);
        touch(s2);
        ArchiveOwner b(
            writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveCreateViewDBDes(w, i1, s1, i2, s2); }));
        s32 j1 = ~i1;
        s32 j2 = 0;
        char *t1 = nullptr;
        char *t2 = nullptr;
        check(IArchiveCreateViewDBDes(b.a, &j1, &t1, &j2, &t2) == 0 && j1 == i1);
        // The view items count only when i1 is 1. With i1 == 0 the check passes on the type alone,
        // which line by line means j2, t1 and t2 may keep their starting values; with i1 == 1 all
        // three must match.
        check(i1 != 1 || (j2 == i2 && sameText(s1, t1) && sameText(s2, t2)));
    }
    clear(a);
    if (IArchiveCreateDBVirModeDes(a, &i1) == 0) {
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveCreateDBVirModeDes(w, i1); }));
        s32 j1 = ~i1;
        check(IArchiveCreateDBVirModeDes(b.a, &j1) == 0 && j1 == i1);
    }
    clear(a);
    // Single-name and single-id records share one shape each.
    using NameIn = s32 (*)(ARCHIVE_OBJ_S *, char **);
    using NameOut = s32 (*)(ARCHIVE_OBJ_S *, const char *);
    // Pairs a reader with the writer of the same record, so one loop body can do the round trip
    // for the whole table. A pair that does not belong together would trap on input its reader
    // accepts.
    const struct {
        NameIn in;
        NameOut out;
    } names[] = {{IArchiveDelDBDes, OArchiveDelDBDes},
                 {IArchiveOpenDBDes, OArchiveOpenDBDes},
                 {IArchiveTableDes, OArchiveTableDes}};
    for (const auto &n : names) {
        if (n.in(a, &s1) == 0) {
            touch(s1);
            ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return n.out(w, s1); }));
            char *t1 = nullptr;
            check(n.in(b.a, &t1) == 0 && sameText(s1, t1));
        }
        clear(a);
    }
    using IdIn = s32 (*)(ARCHIVE_OBJ_S *, s32 *);
    using IdOut = s32 (*)(ARCHIVE_OBJ_S *, s32);
    // The same pairing for records that carry a single s32 id. There is no string to touch, so the
    // round trip alone is the test.
    const struct {
        IdIn in;
        IdOut out;
    } ids[] = {{IArchiveCloseDBDes, OArchiveCloseDBDes},
               {IArchiveFlushDBDes, OArchiveFlushDBDes},
               {IArchiveDBIdDes, OArchiveDBIdDes}};
    for (const auto &n : ids) {
        if (n.in(a, &i1) == 0) {
            ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return n.out(w, i1); }));
            s32 j1 = ~i1;
            check(n.in(b.a, &j1) == 0 && j1 == i1);
        }
        clear(a);
    }
    if (IArchiveDBInfo(a, &s1, &s2, &u1, &n16) == 0) {
        touch(s1);
        touch(s2);
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveDBInfo(w, s1, s2, u1, n16); }));
        char *t1 = nullptr;
        char *t2 = nullptr;
        u32 v1 = ~u1;
        // The operand of ~ is promoted to int, so the cast brings it back to 16 bits: n16 == 1
        // gives -2, which becomes 65534.
        u16 m16 = (u16)~n16;
        check(IArchiveDBInfo(b.a, &t1, &t2, &v1, &m16) == 0 && sameText(s1, t1) && sameText(s2, t2) && v1 == u1 &&
              m16 == n16);
    }
    clear(a);
    if (IArchiveImportInfo(a, &s1, &u1) == 0) {
        touch(s1);
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveImportInfo(w, s1, u1); }));
        char *t1 = nullptr;
        u32 v1 = ~u1;
        check(IArchiveImportInfo(b.a, &t1, &v1) == 0 && sameText(s1, t1) && v1 == u1);
    }
    clear(a);
}

// A path a fetch request may name: absolute, no empty, "." or ".." component.
bool confinedPath(const char *p) {
    // A relative path is refused at once. The loop then takes the text between slashes one
    // component at a time, with c at the start of the current one.
    if (p == nullptr || p[0] != '/') {
        return false;
    }
    const char *c = p + 1;
    while (true) {
        const char *end = std::strchr(c, '/');
        size_t n = end != nullptr ? (size_t)(end - c) : std::strlen(c);
        // An empty component covers a doubled slash, a trailing slash and the bare "/". So "/a/b"
        // passes, while "/a//b", "/a/" and "/a/../b" fail. A name of three dots has n == 3 and is
        // an ordinary name.
        if (n == 0 || (n == 1 && c[0] == '.') || (n == 2 && c[0] == '.' && c[1] == '.')) {
            return false;
        }
        // The last component has already been tested above, so reaching the end of the text means
        // the whole path is accepted.
        if (end == nullptr) {
            return true;
        }
        c = end + 1;
    }
}

void manage(ARCHIVE_OBJ_S *a, u64 op) {
    u16 u16v = 0;
    s32 s32v = 0;
    u32 u32v = 0;
    u64 u64v = 0;
    char *s = nullptr;
    if (IArchiveVornStatusDes(a, &u16v) == 0) {
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveVornStatusDes(w, u16v); }));
        u16 back = (u16)~u16v;
        check(IArchiveVornStatusDes(b.a, &back) == 0 && back == u16v);
    }
    clear(a);
    using StateIn = s32 (*)(ARCHIVE_OBJ_S *, s32 *);
    using StateOut = s32 (*)(ARCHIVE_OBJ_S *, s32);
    // Both state records hold one s32, so they share a loop. The opcode of the fuzzed record is
    // reused when writing, because these writers add items to a record that is already open.
    const struct {
        StateIn in;
        StateOut out;
    } states[] = {{IArchiveVornActivePingState, OArchiveVornActivePingState},
                  {IArchiveQueryVersionState, OArchiveQueryVersionState}};
    for (const auto &st : states) {
        if (st.in(a, &s32v) == 0) {
            ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return st.out(w, s32v); }));
            s32 back = ~s32v;
            check(st.in(b.a, &back) == 0 && back == s32v);
        }
        clear(a);
    }
    if (IArchiveVornBackupFilesDes(a, &s) == 0) {
        touch(s);
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveVornBackupFilesDes(w, s); }));
        char *t = nullptr;
        check(IArchiveVornBackupFilesDes(b.a, &t) == 0 && sameText(s, t));
    }
    clear(a);
    if (IArchiveVornCfgdbBackupDes(a, &s, &u32v, &u64v) == 0) {
        touch(s);
        ArchiveOwner b(
            writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveVornCfgdbBackupDes(w, s, u32v, u64v); }));
        char *t = nullptr;
        u32 v32 = ~u32v;
        u64 v64 = ~u64v;
        check(IArchiveVornCfgdbBackupDes(b.a, &t, &v32, &v64) == 0 && sameText(s, t) && v32 == u32v && v64 == u64v);
    }
    clear(a);
    if (IArchiveVornSchemaVersionDes(a, &u32v, &u64v) == 0) {
        ArchiveOwner b(
            writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveVornSchemaVersionDes(w, u32v, u64v); }));
        u32 v32 = ~u32v;
        u64 v64 = ~u64v;
        check(IArchiveVornSchemaVersionDes(b.a, &v32, &v64) == 0 && v32 == u32v && v64 == u64v);
    }
    clear(a);
    // This name is not written back. The rule tested is that the reader itself refuses a path that
    // could climb out of its directory: if it accepted "/x/../y", confinedPath would return false
    // and the check would trap.
    if (IArchiveVornCfgdbBackupFilenameDes(a, &s, &u16v) == 0) {
        check(confinedPath(s));
    }
    clear(a);
}

void pubsub(ARCHIVE_OBJ_S *a, u64 op) {
    SubInfo info;
    // Starts the structure from zero, so a field the reader leaves alone has a defined value when
    // it is written out and compared. The structure read back gets the same treatment, so such a
    // field is equal on both sides.
    std::memset(&info, 0, sizeof(info));
    if (IArchiveSubinfo(a, &info) == 0) {
        touch(info.tableName);
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveSubinfo(w, &info); }));
        SubInfo back;
        std::memset(&back, 0, sizeof(back));
        check(IArchiveSubinfo(b.a, &back) == 0 && back.nodeId == info.nodeId && back.sessionId == info.sessionId &&
              back.dbId == info.dbId && back.pubVersion == info.pubVersion &&
              back.secondVersion == info.secondVersion && sameText(back.tableName, info.tableName));
    }
    clear(a);
    char *s = nullptr;
    using TextIn = s32 (*)(ARCHIVE_OBJ_S *, char **);
    // These records are read without a round trip. Resetting s before each reader ensures that the
    // string touched was stored by that reader and not by an earlier one.
    for (TextIn in : {IArchivePubNameInfo, IArchiveSiteinfo, IArchiveSyncTblName, IArchiveObjTable}) {
        s = nullptr;
        if (in(a, &s) == 0) {
            touch(s);
        }
        clear(a);
    }
    u64 epoch = 0;
    if (IArchiveSessionEpoch(a, &epoch) == 0) {
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveSessionEpoch(w, epoch); }));
        u64 back = ~epoch;
        check(IArchiveSessionEpoch(b.a, &back) == 0 && back == epoch);
    }
    clear(a);
    s32 dbId = 0;
    u64 x = 0;
    u64 y = 0;
    // s is overwritten when the reader succeeds, and it is touched only in that case. The numbers
    // carry no rule to test here.
    if (IArchivePubInfo(a, &dbId, &s, &x, &y) == 0) {
        touch(s);
    }
    clear(a);
    s32 result = 0;
    s64 version = 0;
    if (IArchiveRedoAck(a, &result, &version) == 0) {
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveRedoAck(w, result, version); }));
        s32 r2 = ~result;
        s64 v2 = ~version;
        check(IArchiveRedoAck(b.a, &r2, &v2) == 0 && r2 == result && v2 == version);
    }
    clear(a);
    // The record holds plain numbers, so there is nothing to touch. Running the decoder over
    // arbitrary bytes is the whole test.
    if (IArchiveSyncDbInfo(a, &dbId, &x) == 0) {
        (void)dbId;
    }
    clear(a);
    if (IArchivePubInvalidNotify(a, &dbId, &s) == 0) {
        touch(s);
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchivePubInvalidNotify(w, dbId, s); }));
        s32 d2 = ~dbId;
        char *t = nullptr;
        check(IArchivePubInvalidNotify(b.a, &d2, &t) == 0 && d2 == dbId && sameText(s, t));
    }
    clear(a);
}

void scan(ARCHIVE_OBJ_S *a, u64 op) {
    char *t1 = nullptr;
    char *t2 = nullptr;
    char *t3 = nullptr;
    char *t4 = nullptr;
    u32 u = 0;
    if (IArchiveScanColumn(a, &t1, &t2) == 0) {
        touch(t1);
        touch(t2);
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveScanColumn(w, t1, t2); }));
        char *r1 = nullptr;
        char *r2 = nullptr;
        check(IArchiveScanColumn(b.a, &r1, &r2) == 0 && sameText(t1, r1) && sameText(t2, r2));
    }
    clear(a);
    if (IArchiveScanAllColumn(a, &t1) == 0) {
        touch(t1);
    }
    clear(a);
    VornValue v;
    // Zeroing gives the type and length a defined starting value before the reader fills them in.
    std::memset(&v, 0, sizeof(v));
    if (IArchiveScanWhere(a, &t1, &t2, &u, &v) == 0) {
        touch(t1);
        touch(t2);
        // The length leaves out the terminator: "abc" must come with length 3. A zero byte inside
        // the text would make strlen stop early and fail the check, so callers may use either the
        // length or the terminator.
        if (v.type == VORN_CELL_STRING) {
            check(v.value.str != nullptr && touch(v.value.str) == v.length);
        }
        // A blob has no terminator, so its last byte is read instead, which proves the stated
        // length stays within the memory behind it. With length 4 that is blob[3]. Length 0 is
        // skipped, since length - 1 would then name no byte of the blob.
        if (v.type == VORN_CELL_BLOB && v.length != 0) {
            check(v.value.blob != nullptr);
            volatile u8 last = v.value.blob[v.length - 1];
            (void)last;
        }
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveScanWhere(w, t1, t2, u, &v); }));
        char *r1 = nullptr;
        char *r2 = nullptr;
        u32 u2 = ~u;
        VornValue v2;
        std::memset(&v2, 0, sizeof(v2));
        check(IArchiveScanWhere(b.a, &r1, &r2, &u2, &v2) == 0 && sameText(t1, r1) && sameText(t2, r2) && u2 == u &&
              v2.type == v.type && v2.length == v.length);
    }
    clear(a);
    if (IArchiveScanSimpleWhere(a, &t1) == 0) {
        touch(t1);
    }
    clear(a);
    if (IArchiveScanOrder(a, &t1, &t2, &u) == 0) {
        touch(t1);
        touch(t2);
    }
    clear(a);
    u64 off = 0;
    u64 cnt = 0;
    if (IArchiveScanLimit(a, &off, &cnt) == 0) {
        ArchiveOwner b(writeOneRecord(op, [&](ARCHIVE_OBJ_S *w) { return OArchiveScanLimit(w, off, cnt); }));
        // Both numbers start from their complements, and they are compared separately, so a writer
        // or reader that swapped offset and count would be noticed whenever the two differ.
        u64 o2 = ~off;
        u64 c2 = ~cnt;
        check(IArchiveScanLimit(b.a, &o2, &c2) == 0 && o2 == off && c2 == cnt);
    }
    clear(a);
    if (IArchiveScanJoin(a, &t1, &t2, &t3, &t4) == 0) {
        touch(t1);
        touch(t2);
        touch(t3);
        touch(t4);
    }
    clear(a);
    // As with other purely numeric records, success needs no further check here.
    if (IArchiveScanDistinct(a, &u) == 0) {
        (void)u;
    }
    clear(a);
    if (IArchiveAggregation(a, &t1, &t2, &t3, &u) == 0) {
        touch(t1);
        touch(t2);
        touch(t3);
    }
    clear(a);
    // The return value is dropped on purpose: a record without an isolation level is normal input,
    // and the call matters only for what the decoder does with the bytes.
    u16 level = 0;
    (void)IArchiveScanIsolationLevel(a, &level);
    clear(a);
    if (getScanTableSchemaFromArch(a, &t1) == 0) {
        touch(t1);
    }
    clear(a);
}

void upgrade(ARCHIVE_OBJ_S *a, u64) {
    // The opcode parameter has no name because the upgrade writer used here starts the record with
    // an opcode of its own.
    char *t1 = nullptr;
    char *t2 = nullptr;
    u64 attrs = 0;
    u8 *blob = nullptr;
    u32 blobLen = 0;
    u16 exist = 0;
    if (IArchiveUpgradeTableInfo(a, &t1, &t2, &attrs, &blob, &blobLen, &exist) == 0) {
        touch(t1);
        touch(t2);
        // The fields blob is itself an archive of field records.
        ArchiveOwner fields(blob != nullptr ? deserArchiveObj(blob, blobLen) : nullptr);
        // A null blob is not decoded, and a blob that deserArchiveObj refuses is not walked.
        // Neither counts as a failure, because accepting the outer record says nothing about the
        // bytes inside the blob.
        if (fields.a != nullptr) {
            u64 fop = 0;
            while (IArchiveStartObjOper(fields.a, &fop) == 0) {
                char *name = nullptr;
                u16 type = 0;
                u32 size = 0;
                u64 fattrs = 0;
                u16 fexist = 0;
                if (IArchiveUpgradeFieldInfo(fields.a, &name, &type, &size, &fattrs, &fexist) == 0) {
                    touch(name);
                }
                // A field record that does not decode may leave an error behind. Clearing it lets
                // the walk go on to the next record, so one bad field does not hide those after
                // it.
                clear(fields.a);
            }
        }
    }
    clear(a);
    char *name = nullptr;
    u16 type = 0;
    u32 size = 0;
    if (IArchiveUpgradeFieldInfo(a, &name, &type, &size, &attrs, &exist) == 0) {
        touch(name);
        ArchiveOwner built(createArchiveObj());
        // The writer opens its own record in the empty archive, so the result goes through reread
        // and not writeOneRecord.
        check(OArchiveUpgradeFieldInfo(built.a, name, type, size, attrs, exist) == 0);
        ArchiveOwner b(reread(built.a));
        char *n2 = nullptr;
        u16 t2 = (u16)~type;
        u32 s2 = ~size;
        u64 a2 = ~attrs;
        u16 e2 = (u16)~exist;
        check(IArchiveUpgradeFieldInfo(b.a, &n2, &t2, &s2, &a2, &e2) == 0 && sameText(n2, name) && t2 == type &&
              s2 == size && a2 == attrs && e2 == exist);
    }
    clear(a);
}

void setOps(ARCHIVE_OBJ_S *a, u64 op) {
    // The database id and the series id below are decoded with their results ignored. Many records
    // hold neither, and there is no property to test on the values.
    s32 dbId = 0;
    (void)getSetDBIdFromArch(a, &dbId);
    clear(a);
    VornSeriId id;
    std::memset(&id, 0, sizeof(id));
    bool present = false;
    (void)getSetSeriIdFromArch(a, &id, &present);
    clear(a);
    RowOperation row;
    if (getSetOpFromArch(a, &row) == 0) {
        // The stored lengths must agree with the terminated text: a table name "t1" needs
        // tableNameLen 2. Code that copies by length and code that copies up to the terminator
        // then see the same name.
        check(touch(row.tableName) == row.tableNameLen && touch(row.key) == row.keyLen &&
              touch(row.columnName) == row.columnNameLen);
        touch(row.schemaTableName);
        if (row.value.type == VORN_CELL_STRING) {
            check(row.value.value.str != nullptr && touch(row.value.value.str) == row.value.length);
        }
        ArchiveOwner b(createArchiveObj());
        check(addSetOpToArch(b.a, &row, op) == 0);
        // The new archive is read back directly, without being serialised. After writing, the
        // position has to return to the first record before that record can be opened.
        mvArchiveObjFristOperPos(b.a);
        u64 op2 = 0;
        check(IArchiveStartObjOper(b.a, &op2) == 0 && op2 == op);
        RowOperation back;
        check(getSetOpFromArch(b.a, &back) == 0);
        check(sameText(back.tableName, row.tableName) && sameText(back.key, row.key) &&
              sameText(back.columnName, row.columnName) && back.value.type == row.value.type &&
              back.value.length == row.value.length && back.reserved == row.reserved);
    }
    clear(a);
    const char *names = nullptr;
    u32 n = 0;
    if (getSetTableNamesFromArch(a, &names, &n) == 0) {
        // Acceptance promises at least one name, so a caller may use the first slot without
        // testing the count.
        check(names != nullptr && n != 0);
        for (u32 i = 0; i < n; i++) {
            // The names sit in slots of equal width, so name i starts i * VORN_SET_TABLE_NAME_LEN
            // bytes in. The cast makes that product size_t instead of 32-bit. A length below the
            // slot width means the terminator lies inside the slot and the name does not run into
            // its neighbour.
            check(std::strlen(names + (size_t)i * VORN_SET_TABLE_NAME_LEN) < VORN_SET_TABLE_NAME_LEN);
        }
    }
    clear(a);
    char *schema = nullptr;
    if (getTableSchemaFromArch(a, &schema) == 0) {
        touch(schema);
    }
    clear(a);
}

void snapshot(ARCHIVE_OBJ_S *a, u64) {
    SnapshotSyncDbInfo info;
    if (getSyncDBInfoFromArch(a, &info) == 0) {
        // The longest name allowed is 31 characters, which with its terminator fills a 32-byte
        // field exactly. A name of 32 characters traps.
        check(info.dbName != nullptr && std::strlen(info.dbName) < 32);
        ArchiveOwner built(createArchiveObj());
        // This writer also starts its own record, hence reread below.
        check(addSyncDBInfoToArch(built.a, &info) == 0);
        ArchiveOwner b(reread(built.a));
        SnapshotSyncDbInfo back;
        check(getSyncDBInfoFromArch(b.a, &back) == 0);
        check(back.nodeId == info.nodeId && sameText(back.dbName, info.dbName) &&
              back.snapshotVersion == info.snapshotVersion && back.synced == info.synced &&
              back.servEpoch == info.servEpoch && back.snapshotEpoch == info.snapshotEpoch &&
              back.force == info.force);
    }
    clear(a);
    SnapshotSyncNodeInfo node;
    std::memset(&node, 0, sizeof(node));
    // Node records are read but not written back. Their database name has the same limit of 31
    // characters.
    if (getSyncNodeInfoFromArch(a, &node) == 0) {
        check(node.dbName != nullptr && std::strlen(node.dbName) < 32);
    }
    clear(a);
}

using RecordReader = void (*)(ARCHIVE_OBJ_S *, u64);
// The main loop runs these in order on one open record. Each function ends by clearing the
// archive's error, and a reader added here must do the same, or its failure would carry over to
// the next entry.
constexpr RecordReader kRecordReaders[] = {acks, dbDesc, manage, pubsub, scan, upgrade, setOps, snapshot};

// Readers that take the whole archive and walk its records themselves.
void wholeArchive(const uint8_t *data, u32 size) {
    // The bytes are decoded anew for each group of readers below. These readers move through the
    // records, so a shared archive would reach the next group at whatever position the last one
    // left.
    ArchiveOwner a(deserArchiveObj(data, size));
    if (a.a == nullptr) {
        return;
    }
    VornResultColumn *cols = nullptr;
    u32 n = 0;
    if (IArchiveResultSummary(a.a, &cols, &n) == 0) {
        // A summary with no columns still gets one cell, so cells.data() points at real storage
        // even when n is 0.
        std::vector<VornResultCell> cells(n > 0 ? n : 1);
        for (u32 i = 0; i < n; i++) {
            touch(cols[i].columnName);
            touch(cols[i].schemaTable);
        }
        u64 op = 0;
        while (IArchiveStartObjOper(a.a, &op) == 0) {
            // Records of another kind are passed over, since the cells are described by the
            // columns of the summary and belong to result records.
            if (op != VORN_OP_RESULT_RECORD) {
                continue;
            }
            // The context borrows the column array and the cells, and the same cells serve all
            // result records. Their values are therefore examined right after each read, before
            // the next record can replace them.
            VornResultContext ctx{a.a, n, cols, cells.data()};
            if (IArchiveResultRecord(&ctx) == 0) {
                for (u32 i = 0; i < n; i++) {
                    const VornValue &v = cells[i].value;
                    // A string cell may have a null pointer here, unlike a scan condition, where a
                    // string value must have text. When text is present, its length must match.
                    if (v.type == VORN_CELL_STRING && v.value.str != nullptr) {
                        check(touch(v.value.str) == v.length);
                    }
                    if (v.type == VORN_CELL_BLOB && v.length != 0) {
                        check(v.value.blob != nullptr);
                        volatile u8 last = v.value.blob[v.length - 1];
                        (void)last;
                    }
                }
            }
            clear(a.a);
        }
        // After a successful summary the column array is this function's to free. That has to wait
        // until the walk is over, because every context built in the loop points at it.
        freeVornMemSub(cols);
    }
    // The isolation level is looked up over all records of a scan request.
    ArchiveOwner scan(deserArchiveObj(data, size));
    u16 level = 0;
    (void)getScanIsolationLevelFromArch(scan.a, &level);
    // An upgrade request starts with its common record; then one record per table.
    ArchiveOwner up(deserArchiveObj(data, size));
    s32 upDb = 0;
    u64 upVersion = 0;
    if (IArchiveUpgradeTableCommonInfo(up.a, &upDb, &upVersion) == 0) {
        // The archive is created with the item count meant for upgrade requests, then goes through
        // the usual steps: write, measure, serialise, decode.
        ArchiveOwner built(createArchiveObjWithItemNum(VORN_UPGRADE_ARCH_ITEM_NUM));
        check(OArchiveUpgradeTableCommonInfo(built.a, upDb, upVersion) == 0);
        u32 len = 0;
        check(getArchiveObjLen(built.a, &len) == 0);
        std::vector<u8> buf(len);
        check(serArchiveObj(built.a, buf.data(), len) == 0);
        // Decoded here and not through reread, which would already have opened the first record.
        // The common-info reader is given the archive just as it was decoded, as with the fuzzed
        // one above.
        ArchiveOwner back(deserArchiveObj(buf.data(), len));
        s32 db2 = ~upDb;
        u64 v2 = ~upVersion;
        check(back.a != nullptr && IArchiveUpgradeTableCommonInfo(back.a, &db2, &v2) == 0 && db2 == upDb &&
              v2 == upVersion);
    }
    ArchiveOwner b(deserArchiveObj(data, size));
    u64 op = 0;
    // An archive whose first record cannot be opened is left out, as the readers below all work
    // from the first record.
    if (b.a != nullptr && IArchiveStartObjOper(b.a, &op) == 0) {
        char *s1 = nullptr;
        char *s2 = nullptr;
        s32 id = 0;
        u32 u = 0;
        u16 node = 0;
        if (getDelDbDesArch(b.a, &s1) == 0) {
            touch(s1);
        }
        clear(b.a);
        // Together with the clear above, this undoes the effect of the previous reader: the error
        // is gone and the position is back at the first record. The pair is repeated before each
        // of the following readers.
        mvArchiveObjFristOperPos(b.a);
        (void)getFlushDbDesArch(b.a, &id);
        clear(b.a);
        mvArchiveObjFristOperPos(b.a);
        (void)getCloseDbDesArch(b.a, &id);
        clear(b.a);
        mvArchiveObjFristOperPos(b.a);
        if (getDBInfoFromArch(b.a, &s1, &s2, &u, &node) == 0) {
            touch(s1);
            touch(s2);
        }
        clear(b.a);
        mvArchiveObjFristOperPos(b.a);
        if (getInstanceCmdFromArch(b.a, &s1, &u) == 0) {
            touch(s1);
        }
    }
}

// Readers straight from the body: names land in 32-byte fields.
void fromBuffer(const uint8_t *data, u32 size) {
    char db[32];
    char type[32];
    char parent[32];
    u32 store = 0;
    u32 vir = 0;
    s32 id = 0;
    // The fill contains no zero byte, so a terminator found afterwards must have been written by
    // the reader. A zeroed buffer would look terminated even if the reader had filled in nothing.
    std::memset(db, 'x', sizeof(db));
    if (getDelDbDesFromArchBuff(data, size, db) == 0) {
        check(memchr(db, '\0', sizeof(db)) != nullptr);
    }
    (void)getFlushDbDesFromArchBuff(data, size, &id);
    (void)getCloseDbDesFromArchBuff(data, size, &id);
    // The buffers are filled again because the previous reader may have left a terminator in db.
    // The parent gets the same fill, and may keep it untouched when the store type is not 1.
    std::memset(db, 'x', sizeof(db));
    std::memset(type, 'x', sizeof(type));
    std::memset(parent, 'x', sizeof(parent));
    if (getCreateDbDesFromArchBuff(data, size, db, type, &store, parent, &vir) == 0) {
        check(memchr(db, '\0', sizeof(db)) != nullptr && memchr(type, '\0', sizeof(type)) != nullptr);
        // The parent is filled for a view database only.
        check(store != 1 || memchr(parent, '\0', sizeof(parent)) != nullptr);
    }
}

}  // namespace

// libFuzzer calls this once before the first input. Refused input is the normal case in a fuzz
// run, so the default log level is set to emergencies to keep messages about it from slowing the
// run and filling the output.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    (void)DBG_SetDefLogLevel(DBG_LOG_EMERG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The archive functions take a 32-bit length. Without this test a size of 0x100000001 would be
    // cut to 1 by the cast below, and a different input would be tested.
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    const u32 len = static_cast<u32>(size);
    ArchiveOwner a(deserArchiveObj(data, len));
    // Bytes that do not form an archive still go to the readers that work on the raw body, since
    // those take the buffer directly. wholeArchive is skipped because it would start with the same
    // failed decoding.
    if (a.a == nullptr) {
        fromBuffer(data, len);
        return 0;
    }
    u64 op = 0;
    // Opens one record after another until the call fails, at the end of the archive or at a
    // damaged record. The readers share this archive, so none of them may leave the current
    // record.
    while (IArchiveStartObjOper(a.a, &op) == 0) {
        for (RecordReader read : kRecordReaders) {
            read(a.a, op);
        }
    }
    // Works from the original bytes and not from a, whose records have all been walked by now.
    wholeArchive(data, len);
    fromBuffer(data, len);
    return 0;
}
