/*
 * Converts event parameters between the host's record layout and a little-endian wire form. Both
 * directions look the event id up in one table of field offsets and widths, then copy field by
 * field, so a new record type needs only a table entry. Ids without an entry pass through as raw
 * bytes, in whatever byte order the sender had.
 */
#include "outside/notifyproxy/event_codec.h"

#include <cstddef>
#include <cstring>

#include "outside/notifyproxy/notifyproxy.h"
#include "platform/byte_order.h"

namespace notifyproxy {
namespace {

// A record: its fields' offsets and widths, in order. Every record here is
// laid out without padding, so a field's wire offset is its record offset.
struct FieldSpec {
    u32 offset;
    u32 width; // 2 or 4
};

// size is both the wire length and the least input length accepted for conversion.
struct RecordSpec {
    u32 eventId;
    u32 size;
    std::vector<FieldSpec> fields;
};

// Built once on the first call and never changed, so the pointers findRecord hands out stay valid.
const std::vector<RecordSpec> &records()
{
    static const std::vector<FieldSpec> disk = {
        {offsetof(EVENT_DISK_CHANGE_S, logicDiskId), 4}, {offsetof(EVENT_DISK_CHANGE_S, diskInfo1), 4},
        {offsetof(EVENT_DISK_CHANGE_S, diskInfo2), 4},   {offsetof(EVENT_DISK_CHANGE_S, partitionType), 4},
        {offsetof(EVENT_DISK_CHANGE_S, diskInfo3), 4},
    };
    static const std::vector<RecordSpec> table = {
        {EVENT_PROXY_ID_CLUSTER_CHANGE, sizeof(EVENT_CLUSTER_CHANGE_S),
         {{offsetof(EVENT_CLUSTER_CHANGE_S, onlineNodeMap), 4},
          {offsetof(EVENT_CLUSTER_CHANGE_S, glbMasterNid), 2},
          {offsetof(EVENT_CLUSTER_CHANGE_S, reserve), 2}}},
        {EVENT_PROXY_ID_SET_UPGRADE_STATUS, sizeof(EVENT_UPGRADE_STATUS_S),
         {{offsetof(EVENT_UPGRADE_STATUS_S, upgradeStatus), 4},
          {offsetof(EVENT_UPGRADE_STATUS_S, upgradeMode), 4},
          {offsetof(EVENT_UPGRADE_STATUS_S, reserve), 4}}},
        {1, sizeof(EVENT_DISK_CHANGE_S), disk},
        {EVENT_PROXY_ID_DISK_RECOVER, sizeof(EVENT_DISK_CHANGE_S), disk},
        {EVENT_PROXY_ID_DISK_OUT, sizeof(EVENT_DISK_CHANGE_S), disk},
        {EVENT_PROXY_ID_DISK_IMPEND_FAIL, sizeof(EVENT_DISK_CHANGE_S), disk},
        {EVENT_PROXY_ID_DISK_SLOW, sizeof(EVENT_DISK_CHANGE_S), disk},
        {EVENT_PROXY_ID_ROOT_DISK_RISK_POWEROFFON, sizeof(EVENT_DISK_CHANGE_S), disk},
        {EVENT_PROXY_ID_ROOT_DISK_RISK_RECOVERY, sizeof(EVENT_DISK_CHANGE_S), disk},
    };
    return table;
}

// The sizes equal the sums of the listed widths, here 4 + 2 + 2 = 8: a field added to a struct but
// not to the table stops the build.
static_assert(sizeof(EVENT_CLUSTER_CHANGE_S) == 8, "event 22 record is 8 bytes");
static_assert(sizeof(EVENT_DISK_CHANGE_S) == 20, "disk event record is 20 bytes");
static_assert(sizeof(EVENT_UPGRADE_STATUS_S) == 12, "event 54 record is 12 bytes");

const RecordSpec *findRecord(u32 eventId)
{
    for (const RecordSpec &r : records()) {
        if (r.eventId == eventId) {
            return &r;
        }
    }
    return nullptr;
}

} // namespace

// Fails on a known event whose parameter is null or too short; an unknown event may have a null
// one only with length 0.
bool encodeEventParam(u32 eventId, const void *param, u32 paramLen, std::vector<u8> *wire)
{
    const RecordSpec *rec = findRecord(eventId);
    const u8 *src = static_cast<const u8 *>(param);
    if (rec == nullptr) {
        wire->assign(src, src + (param != nullptr ? paramLen : 0));
        return param != nullptr || paramLen == 0;
    }
    if (param == nullptr || paramLen < rec->size) {
        return false;
    }
    // Bytes of the parameter beyond the record are dropped.
    wire->assign(rec->size, 0);
    for (const FieldSpec &f : rec->fields) {
        u32 v = 0;
        if (f.width == 2) {
            u16 h;
            // Read through a u16, since copying two bytes straight into v would give a wrong value
            // on a big-endian host.
            memcpy(&h, src + f.offset, 2);
            v = h;
        } else {
            memcpy(&v, src + f.offset, 4);
        }
        putLe(wire->data() + f.offset, v, f.width);
    }
    return true;
}

std::vector<u8> decodeEventParam(u32 eventId, const u8 *wire, u32 wireLen)
{
    const RecordSpec *rec = findRecord(eventId);
    // A short record is no error here: 6 bytes of an 8-byte record come back as those 6,
    // unconverted, so callers must check the size before reading it as a struct.
    if (rec == nullptr || wireLen < rec->size) {
        return std::vector<u8>(wire, wire + wireLen);
    }
    std::vector<u8> out(rec->size, 0);
    for (const FieldSpec &f : rec->fields) {
        u32 v = static_cast<u32>(getLe(wire + f.offset, f.width));
        if (f.width == 2) {
            u16 h = static_cast<u16>(v);
            memcpy(out.data() + f.offset, &h, 2);
        } else {
            memcpy(out.data() + f.offset, &v, 4);
        }
    }
    return out;
}

} // namespace notifyproxy
