// Client requests as the virtual-database tests hand them to the
// interception: an archive serialised into a client message.
#ifndef VORN_SERVER_VIRTUAL_VIR_TEST_REQUESTS_H
#define VORN_SERVER_VIRTUAL_VIR_TEST_REQUESTS_H

#include "outside/nodefabric/node_identity.h"
#include "outside/nodefabric/rpm.h"
#include "outside/nodefabric/rpm_message.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_scan_req.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"

namespace virtest {

struct Request {
    void *msg;
    u32 len;
    u64 opcode;
};

// The archive (freed) as a client message of the opcode.
inline Request make(ARCHIVE_OBJ_S *a, u64 opcode)
{
    u32 len = 0;
    getArchiveObjLen(a, &len);
    void *msg = allocRemoteProcessMsg(len);
    serArchiveObj(a, msg, len);
    setRpmOpcode(msg, opcode);
    freeArchiveObj(a);
    return {msg, len, opcode};
}

// The request as this node's own server sends it (the virtual layer's
// requests to itself).
inline Request fromOwnServer(Request r)
{
    MsgRecord *rec = msgFromPayload(r.msg, MsgKind::RPM);
    rec->head.sNid = getLocalNodeId();
    rec->head.sSid = VORN_SERVER_SID;
    rec->head.sPid = VORN_SERVER_PID;
    return r;
}

// A write of one cell of the table in the database.
inline Request setReq(s32 dbId, const char *table = "vir_db_record", const char *key = "-100",
                      const char *column = "dbName", u32 opcode = VORN_OP_UPDATE)
{
    SetOpDes *des = createSetOpDes();
    addSetDBIdToArch(des->archive, dbId);
    VornValue v {};
    setVornValueString(&v, "x");
    createVornSetOp(des, table, key, column, &v, opcode);
    addSetTableNameToArch(des->archive, des);
    ARCHIVE_OBJ_S *a = des->archive;
    des->archive = createArchiveObj();
    destorySetOpDes(des);
    return make(a, VORN_OP_SET);
}

// A scan of every column of the table in the database.
inline Request scanReq(s32 dbId, const char *table = "vir_item")
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    addScanDbIdToArchive(a, dbId);
    addScanAllColumnToArch(a, table);
    addScanExecToArch(a);
    return make(a, VORN_OP_SCAN);
}

}  // namespace virtest

#endif
