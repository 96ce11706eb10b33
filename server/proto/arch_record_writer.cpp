/*
 * Builds an archive holding one record: the opcode opens the record, then the row callbacks run in
 * list order until one returns nonzero. newArchRecord wraps writeArchRecord with ownership, so its
 * caller gets either the finished archive or null with nothing left to free.
 */
#include "server/proto/arch_record_writer.h"

#include "server/proto/vorn_log.h"

s32 writeArchRecord(ARCHIVE_OBJ_S *archive, u64 opcode, const ArchRecordNames &names,
                    std::initializer_list<ArchRecordRow> rows)
{
    s32 ret = OArchiveStartObjOper(archive, opcode);
    if (ret != 0) {
        VORN_LOG_ERR("%sstart archive failed (error code:%d) when create %s.", names.tag, ret, names.what);
        return -1;
    }
    for (const ArchRecordRow &row : rows) {
        ret = row.write(archive);
        if (ret != 0) {
            // A row without a name of its own falls back to the record's name, so a null row.what
            // never reaches the %s.
            VORN_LOG_ERR("%sset db des archive failed (error code:%d) when create %s.", names.tag, ret,
                         row.what != nullptr ? row.what : names.what);
            return -1;
        }
    }
    return 0;
}

ARCHIVE_OBJ_S *newArchRecord(ARCHIVE_OBJ_S *archive, u64 opcode, const ArchRecordNames &names,
                             std::initializer_list<ArchRecordRow> rows)
{
    if (archive == nullptr) {
        if (names.reply) {
            VORN_LOG_ERR("%screate archive fail when create reply %s.", names.tag, names.what);
        } else {
            VORN_LOG_ERR("%screate archive failed when create %s.", names.tag, names.what);
        }
        return nullptr;
    }
    if (writeArchRecord(archive, opcode, names, rows) != 0) {
        freeArchiveObj(archive);
        return nullptr;
    }
    return archive;
}
