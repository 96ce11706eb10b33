// Helpers of the database-management tests: the import acknowledgement a
// server's answer carries (record opcode, node id, result).
#ifndef VORN_SERVER_SCHEMA_MANAGE_TEST_SUPPORT_H
#define VORN_SERVER_SCHEMA_MANAGE_TEST_SUPPORT_H

#include "outside/nodefabric/archive.h"
#include "server/core/serv_msg_test_support.h"
#include "server/proto/arch_ack.h"

namespace manage_test {

struct ImportAck {
    u64 opcode = 0;
    s16 node = -1;
    s32 result = -99;
};

inline ImportAck readImportAck(const msg_test::Answer &a)
{
    ImportAck r;
    ARCHIVE_OBJ_S *arch = deserArchiveObj(a.payload.data(), (u32)a.payload.size());
    if (arch != nullptr && IArchiveStartObjOper(arch, &r.opcode) == 0) {
        (void)IArchiveImportAck(arch, &r.node, &r.result);
    }
    freeArchiveObj(arch);
    return r;
}

}  // namespace manage_test

#endif
