/*
 * Builds the messages for subscribers and passes them to the send function of the registered
 * environment. A publication goes through a conversion step first when its database needs one,
 * while the invalid notice is built and sent directly. The send function does not take over the
 * archive: the functions here free what they created once it returns, and an archive passed in
 * stays with the caller. A pub context works the other way round, because a send that returns 0
 * hands it to the completion.
 */
#include "server/publish/pub_send.h"

#include "server/proto/arch_pubsub.h"
#include "server/proto/vorn_log.h"

s32 vornsendServPubArchiveObjToNode(const PubContext *context, ARCHIVE_OBJ_S *archive, u64 opcode,
                                    VornPubAckFunc done, void *doneContext)
{
    const VornPubEnv &env = vornPubEnv();
    if (!env.isNeedConversionPubData(context->dbId)) {
        return env.send(context->siteName, context->nodeId, context->sid, archive, opcode, done, doneContext);
    }
    // A subscriber of a virtual database sees its own id and table names.
    ARCHIVE_OBJ_S *converted = nullptr;
    // The conversion yields a second archive, leaving the caller's own to be freed by the caller
    // as in the direct path.
    s32 ret = env.requestArchiveObjReversion(context->tableName, archive, &converted);
    if (ret != 0 || converted == nullptr) {
        VORN_LOG_WARN("VORN_VIR:reversion archive failed.");
        // A conversion that reports 0 but yields no archive becomes -1, since 0 would tell the
        // caller that the completion now owns the context.
        return ret != 0 ? ret : -1;
    }
    ret = env.send(context->siteName, context->nodeId, context->sid, converted, opcode, done, doneContext);
    freeArchiveObj(converted);
    return ret;
}

s32 vornPubArchiveToClient(PubContext *context, ARCHIVE_OBJ_S *archive)
{
    // The context serves both as the address and as the completion's argument, so after a 0 the
    // caller must not use or free it.
    return vornsendServPubArchiveObjToNode(context, archive, VORN_PUB_NOTIFY_OPCODE, procVornPubInfoAck, context);
}

// The result is ignored because nothing is retried here: success and failure both just release the
// answer, which may be null, and the context.
void procVornSyncDbVersAck(s32, ARCHIVE_OBJ_S *answer, void *context)
{
    if (answer != nullptr) {
        freeArchiveObj(answer);
    }
    vornFreeContextOfPubAck(static_cast<PubContext *>(context));
}

// The caller owns the returned archive and must free it; null means that creating or filling it
// failed, with any partial archive already freed.
ARCHIVE_OBJ_S *vornBuildSyncDbVersArchive(s32 dbId, const char *table, u64 version)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    if (a == nullptr) {
        VORN_LOG_WARN("VORN_PUB_SERV:create archive sync db info fail.");
        return nullptr;
    }
    s32 ret = OArchiveStartObjOper(a, VORN_PUB_SYNC_DB_VERS_OPCODE);
    if (ret != 0) {
        VORN_LOG_WARN("VORN_PUB_SERV:start archive failed (error code:%d) when add sync DB version to archive.", ret);
        freeArchiveObj(a);
        return nullptr;
    }
    if (OArchiveSyncDbInfo(a, dbId, table, version) != 0) {
        freeArchiveObj(a);
        VORN_LOG_WARN("VORN_PUB_SERV:OArchive sync db info fail.");
        return nullptr;
    }
    return a;
}

s32 vornSendPubInvalidNotice(const char *site, u16 nodeId, u16 sid, s32 dbId, const char *table)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    if (a == nullptr) {
        VORN_LOG_WARN("VORN_PUB_SERV:create archive fail, .");
        return -1;
    }
    if (OArchivePubInvalidNotify(a, dbId, table) != 0) {
        freeArchiveObj(a);
        VORN_LOG_WARN("VORN_PUB_SERV:OArchive pub invalid notify db info fail, dbid(%d) table(%s).", dbId, table);
        return -1;
    }
    // With no completion and no context, a 0 only says that the send was accepted; a subscriber's
    // answer is not followed up.
    s32 ret = vornPubEnv().send(site, nodeId, sid, a, VORN_PUB_INVALID_OPCODE, nullptr, nullptr);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:notify pub invalid fail, site(%s) nodeid(%d) sid(%d) dbid(%d) table(%s).", site,
                     nodeId, sid, dbId, table);
        freeArchiveObj(a);
        return -1;
    }
    VORN_LOG_INFO("VORN_PUB_SERV:notify pub invalid sucess, site(%s) nodeid(%d) sid(%d) dbid(%d) table(%s).", site,
                  nodeId, sid, dbId, table);
    freeArchiveObj(a);
    return 0;
}

// Looks up database, table and subscriber in turn, each step needing the one before. A missing
// registration gives -1 just as a failed send does, so callers cannot tell the two apart.
s32 vornPubInvalidNotify(const char *site, u16 nodeId, u16 sid, s32 dbId, const char *table)
{
    SubMgDbInfo *db = vornFindSubMgDbInfoByDbid(dbId);
    if (db == nullptr) {
        VORN_LOG_INFO("VORN_PUB_SERV:DBID Sub Reg is Deleted in the PubQueue .");
        return -1;
    }
    SubMgTabInfo *tab = vornFindSubMgTabInfoByTab(db, table);
    if (tab == nullptr) {
        VORN_LOG_INFO("VORN_PUB_SERV:Table Sub Reg is Deleted in the PubQueue .");
        return -1;
    }
    if (vornFindSubInfobySid(tab, site, nodeId, sid) == nullptr) {
        VORN_LOG_INFO("VORN_PUB_SERV:Sub Reg is Deleted in the PubQueue .");
        return -1;
    }
    return vornSendPubInvalidNotice(site, nodeId, sid, dbId, table);
}
