// The transition table: per state, the events it answers, the action and the
// next state. A read or write sent before a delete started is still answered
// when it succeeds; every other event without a rule in its state is
// dropped by the engine.
#include <iterator>

#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_db_oper.h"
#include "server/virtual/vir_db_rw.h"
#include "server/virtual/vir_state_machine.h"

namespace {

// Drives the life of a virtual database as data: each state has an array of rules, and each rule
// pairs an event with a handler and the state that follows. Work runs in steps, where a request
// event keeps the state and its success or failure event picks the next one. The usual path is
// init, creating, created, then deleting, deleted and gone. No rule outside the deleting array
// leads to deleting, so that state is entered by other means than this table.
constexpr u32 kInit = VORN_VIR_DB_STATUS_INIT;
constexpr u32 kCreating = VORN_VIR_DB_STATUS_CREATING;
constexpr u32 kCreated = VORN_VIR_DB_STATUS_CREATED;
constexpr u32 kDeleting = VORN_VIR_DB_STATUS_DELETING;
constexpr u32 kDeleted = VORN_VIR_DB_STATUS_DELETED;
constexpr u32 kGone = VORN_VIR_STATE_GONE;

// A failed insert goes straight to deleted, skipping the deleting steps, since no tables have been
// created by then.
const VirDbStateRule vir_db_state_rulesetVORN_VIR_DB_STATUS_INIT[] = {
    {VIR_EVT_INSERT_META, nullptr, procInsertVirMetadbRecord, kInit},
    {VIR_EVT_INSERT_META_FAIL, nullptr, procInsertVirMetadbRecordFail, kDeleted},
    {VIR_EVT_INSERT_META_SUCC, nullptr, procInsertVirMetadbRecordSucc, kCreating},
};

// Recovery shares its handler with the create-tables event, so an interrupted creation resumes at
// the tables. Both failure events stay in this state; only a successful status update reaches
// created.
const VirDbStateRule vir_db_state_rulesetVORN_VIR_DB_STATUS_CREATING[] = {
    {VIR_EVT_RECOVER, nullptr, procCreateTables, kCreating},
    {VIR_EVT_CREATE_TABLES, nullptr, procCreateTables, kCreating},
    {VIR_EVT_CREATE_TABLES_FAIL, nullptr, procCreateTablesFail, kCreating},
    {VIR_EVT_CREATE_TABLES_SUCC, nullptr, procCreateTablesSucc, kCreating},
    {VIR_EVT_SET_META_STATUS, nullptr, procSetVirMetadbRecordCreated, kCreating},
    {VIR_EVT_SET_META_STATUS_FAIL, nullptr, procSetVirMetadbRecordCreatedFail, kCreating},
    {VIR_EVT_SET_META_STATUS_SUCC, nullptr, procSetVirMetadbRecordCreatedSucc, kCreated},
};

// Every rule keeps the state, so requests and their results can interleave without moving the
// database on.
const VirDbStateRule vir_db_state_rulesetVORN_VIR_DB_STATUS_CREATED[] = {
    {VIR_EVT_OPEN, nullptr, procOpenVirDb, kCreated},
    {VIR_EVT_CLOSE, nullptr, procCloseVirDb, kCreated},
    {VIR_EVT_READ, nullptr, procReadVirDb, kCreated},
    {VIR_EVT_READ_SUCC, nullptr, procReadVirDbSucc, kCreated},
    {VIR_EVT_READ_FAIL, nullptr, procReadVirDbFail, kCreated},
    {VIR_EVT_WRITE, nullptr, procWriteVirDb, kCreated},
    {VIR_EVT_WRITE_SUCC, nullptr, procWriteVirDbSucc, kCreated},
    {VIR_EVT_WRITE_FAIL, nullptr, procWriteVirDbFail, kCreated},
    {VIR_EVT_REG_SUB, nullptr, procRegSubVirDb, kCreated},
    {VIR_EVT_REG_SUB_SUCC, nullptr, procRegSubVirDbSucc, kCreated},
    {VIR_EVT_REG_SUB_FAIL, nullptr, procRegSubVirDbFail, kCreated},
    {VIR_EVT_DEL_SUB, nullptr, procDelSubVirDb, kCreated},
    {VIR_EVT_DEL_SUB_SUCC, nullptr, procDelSubVirDbSucc, kCreated},
    {VIR_EVT_DEL_SUB_FAIL, nullptr, procDelSubVirDbFail, kCreated},
    {VIR_EVT_SYNC_SUB, nullptr, procSyncSubVirDb, kCreated},
    {VIR_EVT_SYNC_SUB_SUCC, nullptr, procSyncSubVirDbSucc, kCreated},
    {VIR_EVT_SYNC_SUB_FAIL, nullptr, procSyncSubVirDbFail, kCreated},
};

// The set-status events also appear under creating but run other handlers here, so the state
// decides their meaning. Recovery resumes at deleting the tables, past the status update. Only the
// successful removal of the meta record leaves this state.
const VirDbStateRule vir_db_state_rulesetVORN_VIR_DB_STATUS_DELETING[] = {
    {VIR_EVT_RECOVER, nullptr, procDeleteTables, kDeleting},
    {VIR_EVT_SET_META_STATUS, nullptr, procSetVirMetadbRecordDeleting, kDeleting},
    {VIR_EVT_SET_META_STATUS_FAIL, nullptr, procSetVirMetadbRecordDeletingFail, kDeleting},
    {VIR_EVT_SET_META_STATUS_SUCC, nullptr, procSetVirMetadbRecordDeletingSucc, kDeleting},
    {VIR_EVT_DELETE_TABLES, nullptr, procDeleteTables, kDeleting},
    {VIR_EVT_DELETE_TABLES_FAIL, nullptr, procDeleteTablesFail, kDeleting},
    {VIR_EVT_DELETE_TABLES_SUCC, nullptr, procDeleteTablesSucc, kDeleting},
    {VIR_EVT_DELETE_META, nullptr, procDeleteVirMetadbRecord, kDeleting},
    {VIR_EVT_DELETE_META_FAIL, nullptr, procDeleteVirMetadbRecordFail, kDeleting},
    {VIR_EVT_DELETE_META_SUCC, nullptr, procDeleteVirMetadbRecordSucc, kDeleted},
    {VIR_EVT_READ_SUCC, nullptr, procReadVirDbSucc, kDeleting},
    {VIR_EVT_WRITE_SUCC, nullptr, procWriteVirDbSucc, kDeleting},
};

const VirDbStateRule vir_db_state_rulesetVORN_VIR_DB_STATUS_DELETED[] = {
    {VIR_EVT_FINISH, nullptr, procFiniVirDbStateObj, kGone},
};

// Pass the array itself, not a pointer: std::size takes the count from its type, so an added rule
// is counted without further edits, for example 3 for init.
#define VIR_STATE_ROW(state, rules) {state, (u32)std::size(rules), rules}

}  // namespace

// The gone state has no row, as no event is answered after the finish.
const VirDbStateTrans g_virDbStateTransTable[VORN_VIR_STATE_NUM] = {
    VIR_STATE_ROW(kInit, vir_db_state_rulesetVORN_VIR_DB_STATUS_INIT),
    VIR_STATE_ROW(kCreating, vir_db_state_rulesetVORN_VIR_DB_STATUS_CREATING),
    VIR_STATE_ROW(kCreated, vir_db_state_rulesetVORN_VIR_DB_STATUS_CREATED),
    VIR_STATE_ROW(kDeleting, vir_db_state_rulesetVORN_VIR_DB_STATUS_DELETING),
    VIR_STATE_ROW(kDeleted, vir_db_state_rulesetVORN_VIR_DB_STATUS_DELETED),
};
