/*
 * Handles clients' requests to subscribe, cancel and re-subscribe, and removals caused by an ended
 * session or a dropped table. A request is decoded from its archive, tied to its sender's
 * identity, resolved to a database and checked before g_pubMutex is taken and the registry
 * changed. A first registration starts at the database's current version, while a re-subscription
 * brings the client's own versions and may queue a catch-up. Request handlers return nonzero only
 * before an answer has been posted; once posting was tried they return 0, even if it failed.
 */
#include "server/publish/sub_request.h"

#include <cstring>
#include <vector>

#include "server/core/serv_facts.h"
#include "server/proto/arch_ack.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_mem.h"
#include "server/publish/pub_ack.h"
#include "server/publish/pub_engine.h"
#include "server/publish/pub_env.h"
#include "server/publish/pub_queue.h"
#include "server/publish/pub_send.h"

namespace {
// The publication name of the current record, or the default name.
void readPubName(ARCHIVE_OBJ_S *archive, SubInfo *info)
{
    char *name = nullptr;
    if (IArchivePubNameInfo(archive, &name) != 0 || name == nullptr) {
        // A missing name is allowed, so the failed read must not stay behind as the archive's
        // error: a re-subscription goes on to read the session epoch from the same archive.
        archive->ops->clearLastError(archive);
        info->pubName = VORN_DB_DEFAULT_NAME;
        return;
    }
    info->pubName = name;
}

s32 replyResult(void *msg, s32 result, u64 opcode)
{
    ARCHIVE_OBJ_S *a = createAckArchive(result, opcode);
    if (a == nullptr) {
        return -1;
    }
    s32 ret = vornPubEnv().postAck(msg, a);
    // The archive is still owned here after posting, so it is freed whether or not the post
    // succeeded.
    freeArchiveObj(a);
    return ret;
}

// Disk database, readable: 0, or the result the client is answered with.
s32 checkDbUsable(s32 dbId, bool limitLog)
{
    // The three refusals carry different results: not a disk database, unknown database, and known
    // but not readable now. `limitLog` only thins out the log for re-subscriptions, where one
    // request can bring many records.
    if (vornInstLookup().storeTypeById(dbId) != VORN_INST_STORE_DISK) {
        if (limitLog) {
            VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_PUB_SERV:not disk db %d.", dbId);
        } else {
            VORN_LOG_INFO("VORN_PUB_SERV:not disk db.");
        }
        return VORN_SUB_NOT_DISK_DB;
    }
    s32 state = vornInstLookup().readableById(dbId);
    if (state == VORN_INST_READ_UNKNOWN) {
        VORN_LOG_INFO("VORN_PUB_SERV:db(%d) not exist.", dbId);
        return VORN_ERR_DB_NOT_EXIST;
    }
    if (state != VORN_INST_READABLE) {
        VORN_LOG_INFO("VORN_PUB_SERV:db(%d) state check failed.", dbId);
        return VORN_ERR_DB_BUSY;
    }
    return 0;
}

// Steps to the next record of the request and decodes its subscription.
s32 readSubRecord(ARCHIVE_OBJ_S *archive, SubInfo *info)
{
    // The opcode is read just to step into the record; its value is not looked at.
    u64 opcode = 0;
    s32 ret = IArchiveStartObjOper(archive, &opcode);
    if (ret != 0) {
        return ret;
    }
    return IArchiveSubinfo(archive, info);
}
}  // namespace

// Settles which client the subscription belongs to. Node and session come from the message's
// sender unless this node's own server sent it, and the site always comes from the sender. A
// request from node 2, session 5 that names node 3, session 9 is logged and then handled as node
// 2, session 5.
s32 getSubSiteInfo(void *msg, SubInfo *info)
{
    u16 nodeId = 0;
    u16 sid = 0;
    char site[32] {};
    if (vornPubEnv().getMsgSender(msg, &nodeId, &sid, site) != 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:get sender of sub request failed.");
        return -1;
    }
    // This node's server registers on behalf of the client whose request it
    // passed on (a virtual database's subscription): the record names that
    // client, whose identity the server took from the client's own message.
    if (vornPubEnv().isFromOwnServer(msg)) {
        nodeId = info->nodeId;
        sid = info->sessionId;
    } else if (nodeId != info->nodeId || sid != info->sessionId) {
        VORN_LOG_WARN("VORN_PUB_SERV:sub request names node(%u) sid(%u) but comes from node(%u) sid(%u).",
                      (unsigned)info->nodeId, (unsigned)info->sessionId, (unsigned)nodeId, (unsigned)sid);
    }
    // Checked after the identity is settled, so a wildcard in a record passed on by the own server
    // is refused as well.
    if (vornIsWildcardSubAddr(nodeId, sid)) {
        VORN_LOG_WARN("VORN_PUB_SERV:refuse sub request of wildcard sender node(%u) sid(%u).", (unsigned)nodeId,
                      (unsigned)sid);
        return -1;
    }
    info->nodeId = nodeId;
    info->sessionId = sid;
    memcpy(info->siteName, site, sizeof(info->siteName));
    info->siteName[sizeof(info->siteName) - 1] = '\0';
    return 0;
}

s32 getRegisterDbId(SubInfo *info)
{
    // The default name is not looked up: info->dbId stays as the request's record gave it. For
    // another name the looked-up id replaces the one in the record.
    if (vornStrncmp(info->pubName, VORN_DB_DEFAULT_NAME, 32) == 0) {
        return 0;
    }
    s32 dbId = 0;
    if (vornInstLookup().dbIdByName(info->pubName, &dbId) != 0) {
        VORN_LOG_INFO("VORN_PUB_SERV:get DB id by db name failed.");
        return -1;
    }
    info->dbId = dbId;
    return 0;
}

// A subscription is registered, answered and published under the spelling
// the database gives its table, whatever case the client wrote it in; `buf`
// holds that spelling while `info` is used.
static void useStoredTableName(SubInfo *info, char (&buf)[sizeof(SubMgTabInfo::tableName)])
{
    // When the lookup fails the client's spelling is kept. On success info->tableName points into
    // the caller's buffer, which must therefore outlive each later use of `info`.
    if (info->tableName != nullptr && vornPubEnv().storedTableName(info->dbId, info->tableName, buf, sizeof(buf)) == 0) {
        info->tableName = buf;
    }
}

bool vornCheckSubRegExist(const SubInfo *info) { return vornPubEnv().isTableInCheckIndex(info->dbId, info->tableName); }

s32 vornGetPaxosVersion(s32 dbId, u64 *version)
{
    if (vornPubEnv().getPaxosMaxVersion(dbId, version) != 0) {
        VORN_LOG_INFO("VORN_PUB_SERV:Get paxos Version  failed.");
        return -1;
    }
    return 0;
}

// Queues the catch-up for the one subscriber that `info` names; other subscribers of the table are
// passed over. With virPubVersion 10 and version 14 the log shows the range 11 to 14 and a count
// of 4.
s32 procSubGapVersion(SubMgTabInfo *tab, u64 version, const SubInfo *info)
{
    for (SubRegInfo &r : tab->subscribers) {
        if (r.nodeId != info->nodeId || r.sid != info->sessionId ||
            vornStrncmp(r.siteName, info->siteName, sizeof(r.siteName)) != 0) {
            continue;
        }
        VORN_LOG_INFO("VORN_PUB_SERV:diff version(%lu,%lu) number(%lu),site(%s),dbid(%d),table(%s),nid(%u),sid(%u).",
                      (unsigned long)(r.virPubVersion + 1), (unsigned long)version,
                      (unsigned long)(version - r.virPubVersion), r.siteName, info->dbId, tab->tableName,
                      (unsigned)r.nodeId, (unsigned)r.sid);
        // A publication to this subscriber is already under way, so no second one is started
        // beside it.
        if (isRegSubPublishing(&r)) {
            return 0;
        }
        if (vornQueueCatchUp(&r, info->dbId, tab->tableName) != 0) {
            return -1;
        }
    }
    return 0;
}

// Brings a subscription into the registry; the caller holds g_pubMutex. The database version is
// read under that same lock, so the comparison with the client's version and the stored record
// belong together.
s32 vornRegSubInfo(SubInfo *info, u8 first)
{
    u64 version = 0;
    if (vornGetPaxosVersion(info->dbId, &version) != 0) {
        VORN_LOG_WARN("VORN_PUB_SERV:Read paxos version failed.");
        return -1;
    }
    // A first registration has no history: both versions start at the current one, so there is
    // nothing to catch up. These values also go back to the client in the answer.
    if (first) {
        info->pubVersion = version;
        info->secondVersion = version;
    }
    // Refused before any record is created. For pubVersion 10, a database version of 10 +
    // VORN_SUB_MAX_GAP is already too far ahead, while one less is accepted.
    if (version >= info->pubVersion + VORN_SUB_MAX_GAP) {
        VORN_LOG_WARN("VORN_PUB_SERV:log version(site=%s,nid=%u,sid=%u,dbPubVerson:%llu, paxosVersion:%llu) gap too "
                      "large.",
                      info->siteName, (unsigned)info->nodeId, (unsigned)info->sessionId,
                      (unsigned long long)info->pubVersion, (unsigned long long)version);
        return VORN_SUB_GAP_TOO_LARGE;
    }
    // pubVersion becomes lastPubVersion only if the database has no record yet; otherwise the
    // stored value stands.
    SubMgDbInfo *db = vornGetSubMgDbInfoByDbid(info->dbId, info->pubVersion);
    if (db == nullptr) {
        VORN_LOG_ERR("VORN_PUB_SERV:Table of DBid are OverFlow.");
        return -1;
    }
    SubMgTabInfo *tab = vornGetSubMgTabInfoByTab(db, info->tableName);
    if (tab == nullptr) {
        VORN_LOG_ERR("VORN_PUB_SERV:Table of Tableid are OverFlow.");
        return -1;
    }
    s32 ret = vornAddRegSubInfo(tab, info, first);
    // Reached only for a re-subscription of a known client. It counts as success, and no catch-up
    // is queued because the record was left as it was.
    if (ret == VORN_ERR_SUB_REGISTERED) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_PUB_SERV:repeat registe dbid=%d,table=%s,site=%s,nid=%u,sid=%u",
                       info->dbId, info->tableName, info->siteName, (unsigned)info->nodeId,
                       (unsigned)info->sessionId);
        return 0;
    }
    if (ret != 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:VORN add dbid=%d,table=%s,site=%s,nid=%u,sid=%u", info->dbId, info->tableName,
                     info->siteName, (unsigned)info->nodeId, (unsigned)info->sessionId);
        // A registration that made only empty records leaves nothing behind.
        if (tab->subscribers.empty()) {
            // Also prunes the database record if this was its only table, so neither pointer may
            // be used after this.
            vornDelsubMgTabInfo(tab, db);
        }
        return -1;
    }
    if (first) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_PUB_SERV:this is first register.");
        return 0;
    }
    // The client lags behind, for example holding 10 while the database is at 14. If its version
    // is equal or higher, there is nothing to queue and the line below just logs both.
    if (info->pubVersion < version) {
        return procSubGapVersion(tab, version, info);
    }
    VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN_PUB_SERV:register db version info(dbPubVerson=%llu,paxosVersion=%llu)",
                   (unsigned long long)info->pubVersion, (unsigned long long)version);
    return 0;
}

// Tells the client the version its subscription starts from, in secondVersion. Runs after the
// registration, without g_pubMutex held.
s32 vornPostRegSubAckToClient(void *msg, const SubInfo *info)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    if (a == nullptr) {
        return -1;
    }
    s32 ret = OArchiveStartObjOper(a, VORN_OP_REG_SUB_REPLY);
    if (ret == 0) {
        ret = OArchivePubInfo(a, info->dbId, info->pubName, info->tableName, info->secondVersion, 0);
    }
    if (ret != 0) {
        vornPubEnv().postAck(msg, nullptr);  // releases the request
        freeArchiveObj(a);
        return ret;
    }
    ret = vornPubEnv().postAck(msg, a);
    freeArchiveObj(a);
    return ret;
}

// Cancelling something that is not registered is a success, so a client may repeat a cancel. The
// caller holds g_pubMutex.
s32 vornDelSubInfo(const SubInfo *info)
{
    SubMgDbInfo *db = vornFindSubMgDbInfoByDbid(info->dbId);
    if (db == nullptr) {
        VORN_LOG_INFO("VORN_PUB_SERV:Table of DEL DBid do not exist.");
        return 0;
    }
    SubMgTabInfo *tab = vornFindSubMgTabInfoByTab(db, info->tableName);
    if (tab == nullptr) {
        VORN_LOG_INFO("VORN_PUB_SERV:Table of DEL Tableid do not exist.");
        return 0;
    }
    vornDelRegSubInfo(db, tab, info->siteName, info->nodeId, info->sessionId);
    return 0;
}

// Handles a first registration. A nonzero return means the request registered nothing; from the
// acknowledgement on, the result is 0.
s32 vornProcessRegSubInfo(void *msg, ARCHIVE_OBJ_S *archive)
{
    SubInfo info {};
    (void)mvArchiveObjFristOperPos(archive);
    s32 ret = readSubRecord(archive, &info);
    if (ret != 0) {
        VORN_LOG_INFO("VORN_PUB_SERV:IArchive sub info fail.");
        return ret;
    }
    readPubName(archive, &info);
    // Must come before the registration, since the registry finds subscribers by the site, node
    // and session settled here.
    if (getSubSiteInfo(msg, &info) != 0) {
        return -1;
    }
    if (getRegisterDbId(&info) != 0) {
        VORN_LOG_INFO("VORN_PUB_SERV:get register Db id failed.");
        return -1;
    }
    if ((ret = checkDbUsable(info.dbId, false)) != 0) {
        return ret;
    }
    if (!vornCheckSubRegExist(&info)) {
        VORN_LOG_INFO("VORN_PUB_SERV:SubReg is Not exit in db %d, table %s.", info.dbId, info.tableName);
        return -1;
    }
    // Declared at function level because info.tableName points into it until the acknowledgement
    // and the last log line are done.
    char stored[sizeof(SubMgTabInfo::tableName)] = {};
    useStoredTableName(&info, stored);
    VORN_LOG_INFO("VORN_PUB_SERV:VORN Serv receive register info(site=%s,node=%u,sid=%u,dbid=%d,vers=%lu,tbl=%s,vers=%lu)",
                  info.siteName, (unsigned)info.nodeId, (unsigned)info.sessionId, info.dbId,
                  (unsigned long)info.pubVersion, info.tableName, (unsigned long)info.secondVersion);
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        ret = vornRegSubInfo(&info, 1);
    }
    if (ret != 0) {
        VORN_LOG_WARN("VORN_PUB_SERV:Reg sub info (site=%s,dbid=%d,table=%s,node=%u, sid=%u) failed.", info.siteName,
                      info.dbId, info.tableName, (unsigned)info.nodeId, (unsigned)info.sessionId);
        return ret;
    }
    // A client that was not told of its subscription must not keep one, so it is taken out again.
    // The lock was released in between, hence it is taken anew. If the request had reset an older
    // registration of the same client, that one goes too.
    if (vornPostRegSubAckToClient(msg, &info) != 0) {
        std::lock_guard<std::mutex> g(g_pubMutex);
        (void)vornDelSubInfo(&info);
        VORN_LOG_WARN("VORN_PUB_SERV:Reg sub info (site=%s,dbid=%d,table=%s,node=%u,sid=%u,pubVer=%llu) ack failed.",
                      info.siteName, info.dbId, info.tableName, (unsigned)info.nodeId, (unsigned)info.sessionId,
                      (unsigned long long)info.secondVersion);
    }
    return 0;
}

// Neither the state of the database nor the table is checked, so a client can cancel even when the
// database is not readable. The stored spelling is not needed either, because the registry
// compares table names without regard to ASCII case.
s32 vornProcessDelSubInfo(void *msg, ARCHIVE_OBJ_S *archive)
{
    SubInfo info {};
    (void)mvArchiveObjFristOperPos(archive);
    s32 ret = readSubRecord(archive, &info);
    if (ret != 0) {
        VORN_LOG_INFO("VORN_PUB_SERV:proc del sub Info msg failed, get archiveObj failed.");
        return ret;
    }
    readPubName(archive, &info);
    if (getSubSiteInfo(msg, &info) != 0) {
        return -1;
    }
    if (getRegisterDbId(&info) != 0) {
        VORN_LOG_INFO("VORN_PUB_SERV:get register dbid from dbname(%s) failed.", info.pubName);
        return -1;
    }
    VORN_LOG_INFO("VORN_PUB_SERV:VORN Serv receive cancel register info(node=%u,sid=%u,dbid=%d,tbl=%s,vers=%lu)",
                  (unsigned)info.nodeId, (unsigned)info.sessionId, info.dbId, info.tableName,
                  (unsigned long)info.pubVersion);
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        (void)vornDelSubInfo(&info);
    }
    if (replyResult(msg, 0, VORN_OP_DEL_SUB_REPLY) != 0) {
        VORN_LOG_INFO("VORN_PUB_SERV:Del sub info (site=%s,dbid=%d,table=%s,nId=%u,sid=%u)send client failed.",
                      info.siteName, info.dbId, info.tableName, (unsigned)info.nodeId, (unsigned)info.sessionId);
    }
    return 0;
}

// Registers one record of a re-subscription. The reads follow the record's order: opcode,
// subscription, publication name, session epoch. Returning 0 lets the caller go on to the next
// record; any other result ends the whole request.
s32 vornIArchAndRegSubInfoOfAllReg(void *msg, ARCHIVE_OBJ_S *archive)
{
    SubInfo info {};
    u64 opcode = 0;
    if (IArchiveStartObjOper(archive, &opcode) != 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:Get opCode failed.");
        return -1;
    }
    if (IArchiveSubinfo(archive, &info) != 0) {
        VORN_LOG_ERR("VORN_PUB_SERV:Get sub info failed.");
        return -1;
    }
    readPubName(archive, &info);
    u64 epoch = 0;
    if (IArchiveSessionEpoch(archive, &epoch) != 0) {
        // The epoch is optional in the record: without it 0 is passed to the check below, and the
        // archive's error is cleared so that the next record can be read.
        archive->ops->clearLastError(archive);
        epoch = 0;
    }
    if (getRegisterDbId(&info) != 0) {
        VORN_LOG_WARN("VORN_PUB_SERV:get register Db id failed.");
        return -1;
    }
    // Such a record is skipped, not failed: a virtual database that is gone must not keep the
    // client's remaining subscriptions from being restored.
    if (info.dbId <= VORN_VIR_DB_ID_FIRST) {
        VORN_LOG_INFO("VORN_VIR: not find virdb info,maybe dbId:%d, dbName :%s had been deleted.", info.dbId,
                      info.pubName);
        return 0;
    }
    s32 ret = checkDbUsable(info.dbId, true);
    if (ret != 0) {
        return ret;
    }
    if (getSubSiteInfo(msg, &info) != 0) {
        return -1;
    }
    VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_PUB_SERV:regInfo(site=%s,node=%u,sid=%u,dbid=%d,vers=%lu),tbl=%s,vers=%lu,epoch=%lu.",
                   info.siteName, (unsigned)info.nodeId, (unsigned)info.sessionId, info.dbId,
                   (unsigned long)info.pubVersion, info.tableName, (unsigned long)info.secondVersion,
                   (unsigned long)epoch);
    // Needs the identity settled by getSubSiteInfo, since the epoch is checked for that site, node
    // and session and not for what the record claims.
    if (vornPubEnv().checkSessionEpoch(info.siteName, info.nodeId, info.sessionId, epoch) != 0) {
        VORN_LOG_WARN("VORN_PUB_SERV:check session epoch failed, client session epoch=%llu.",
                      (unsigned long long)epoch);
        return VORN_SUB_EPOCH_MISMATCH;
    }
    char stored[sizeof(SubMgTabInfo::tableName)] = {};
    useStoredTableName(&info, stored);
    {
        std::lock_guard<std::mutex> g(g_pubMutex);
        // With `first` at 0 the client's own versions are used, so writes it missed can be queued
        // for it.
        ret = vornRegSubInfo(&info, 0);
    }
    if (ret != 0) {
        VORN_LOG_WARN("VORN_PUB_SERV:Reg sub info (site=%s,table=%s,nid=%u,sid=%u) failed.", info.siteName,
                      info.tableName, (unsigned)info.nodeId, (unsigned)info.sessionId);
    }
    return ret;
}

// Restores all subscriptions of a client from one request, in the order of the records, and
// answers once for the lot.
s32 vornProcessAddAllRegSubInfo(void *msg, ARCHIVE_OBJ_S *archive)
{
    u32 count = 0;
    if (getArchiveObjOperNum(archive, &count) != 0) {
        VORN_LOG_WARN("VORN_PUB_SERV:resubscribe failed, get archiveObj oper num ERROR.");
        return -1;
    }
    (void)mvArchiveObjFristOperPos(archive);
    for (u32 i = 0; i < count; i++) {
        s32 ret = vornIArchAndRegSubInfoOfAllReg(msg, archive);
        if (ret != 0) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN_PUB_SERV:Add Reg sub is failed.");
            // Records handled before this one stay registered. Sending the whole list again does
            // them no harm, as a repeat counts as success and changes nothing.
            return ret;
        }
    }
    if (replyResult(msg, 0, VORN_OP_ALL_SUB_REPLY) != 0) {
        VORN_LOG_WARN("VORN_PUB_SERV:ALL Reg sub info send to client failed.");
    }
    return 0;
}

s32 vornSyncProcessDelSubInfo(const char *site, u16 nodeId, u16 sid)
{
    // A session of a wildcard address is no subscriber; it must not take
    // everyone's subscriptions with it.
    if (vornIsWildcardSubAddr(nodeId, sid)) {
        return 0;
    }
    std::lock_guard<std::mutex> g(g_pubMutex);
    // Takes the session's subscriptions out of all databases. No list of removed entries is asked
    // for, so no notice is sent from here.
    vornDelSubRegister(site, nodeId, sid);
    return 0;
}

// Both pointers are invalid afterwards: the table record is erased, and the database record too if
// it has no other table.
void vornDelRegSubInfoByTable(SubMgDbInfo *db, SubMgTabInfo *tab)
{
    tab->subscribers.clear();
    vornDelsubMgTabInfo(tab, db);
}

s32 vornDelSubInfoByTable(s32 dbId, const char *table)
{
    VORN_LOG_INFO("VORN_PUB_SERV:VORN Serv receive cancel register info(dbid=%d,tbl=%s)", dbId, table);
    std::lock_guard<std::mutex> g(g_pubMutex);
    SubMgDbInfo *db = vornFindSubMgDbInfoByDbid(dbId);
    if (db == nullptr) {
        VORN_LOG_INFO("VORN_PUB_SERV:Table of DEL DBid(%d) do not exist.", dbId);
        return 0;
    }
    SubMgTabInfo *tab = vornFindSubMgTabInfoByTab(db, table);
    if (tab == nullptr) {
        VORN_LOG_INFO("VORN_PUB_SERV:Table of DEL Table(%s) do not exist.", table);
        return 0;
    }
    // Every subscriber of the dropped table hears that its subscription is
    // gone, as a client dropped for any other reason does.
    std::vector<SubRegInfo> gone(tab->subscribers.begin(), tab->subscribers.end());
    // The table record is freed by the removal below, so the name for the notices is copied first,
    // in the spelling the registry holds. The subscribers were copied above for the same reason.
    char name[64];
    memcpy(name, tab->tableName, sizeof(name));
    vornDelRegSubInfoByTable(db, tab);
    // The notices go out after the removal but still under g_pubMutex, so a client cannot register
    // for the table again before its notice has been handed over.
    for (const SubRegInfo &r : gone) {
        (void)vornSendPubInvalidNotice(r.siteName, r.nodeId, r.sid, dbId, name);
    }
    return 0;
}
