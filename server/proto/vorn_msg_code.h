// Opcodes of client and server messages, of the records inside their archives
// and of the database operations, and the result codes that acknowledgement
// records carry in their item 1.
#ifndef VORN_SERVER_PROTO_VORN_MSG_CODE_H
#define VORN_SERVER_PROTO_VORN_MSG_CODE_H

#include "platform/types.h"

// Module ids of the server and of the client side of the client protocol.
constexpr u16 VORN_SERVER_PID = 1035;
constexpr u16 VORN_CLIENT_PID = 1036;
// Sid of the server process on every node.
constexpr u16 VORN_SERVER_SID = 2;

enum VORN_MSG_OPCODE_E : u64 {
    VORN_OP_TRANS_BEGIN = 1,
    VORN_OP_TRANS_COMMIT = 2,
    VORN_OP_TRANS_ROLLBACK = 3,
    VORN_OP_WRITE_SNAPSHOT_VERSION = 4,
    VORN_OP_READ_SNAPSHOT_VERSION = 5,
    VORN_OP_CREATE_VERSION_TABLE = 6,
    VORN_OP_PUB_INFO = 8,
    VORN_OP_REG_SUB = 9,
    VORN_OP_REG_SUB_FAIL = 10,
    VORN_OP_SYNC_REG_SUB = 11,
    VORN_OP_DEL_SUB = 14,
    VORN_OP_NOTICE_UPDATE = 16,
    VORN_OP_CREATE_DB = 18,
    VORN_OP_CREATE_CFG_DB = 19,
    VORN_OP_READ_RECORD_VERSION = 20,
    VORN_OP_READ_INST_TABLE = 21,
    VORN_OP_CLOSE_DB = 22,
    VORN_OP_DELETE_DB = 23,
    VORN_OP_SCAN = 25,
    VORN_OP_SCAN_DB_ID = 26,
    VORN_OP_SCAN_COLUMN = 27,
    VORN_OP_SCAN_WHERE = 28,
    VORN_OP_SCAN_ORDER = 29,
    VORN_OP_SCAN_LIMIT = 30,
    VORN_OP_SCAN_JOIN = 31,
    VORN_OP_SCAN_EXEC = 32,
    VORN_OP_SCAN_ALL_COLUMN = 33,
    VORN_OP_RESULT_SUMMARY = 34,
    VORN_OP_RESULT_RECORD = 35,
    VORN_OP_RESULT_COLUMN_NUM = 36,
    VORN_OP_RESULT_COLUMN_INFO = 37,
    VORN_OP_SET_DB_ID = 38,
    VORN_OP_SET_SERI_ID = 39,
    VORN_OP_SET_TABLE_NAME = 40,
    VORN_OP_SET_VERSION = 41,
    VORN_OP_INSERT = 42,
    VORN_OP_UPDATE = 43,
    VORN_OP_DELETE = 44,
    VORN_OP_SET = 45,
    VORN_OP_CREATE_TABLE_DES = 46,
    VORN_OP_ERROR = 47,
    VORN_OP_OPEN_DB = 48,
    VORN_OP_RUN_UPGRADE_SQL = 49,
    VORN_OP_WRITE_SCHEMA_VERSION = 50,
    VORN_OP_SCAN_AGGREGATION = 51,
    VORN_OP_SCAN_WHERE_NOCASE = 52,
    VORN_OP_CREATE_SERIAL_TABLE = 53,
    VORN_OP_READ_SERIAL_TABLE = 54,
    VORN_OP_EXPORT = 55,
    VORN_OP_IMPORT = 56,
    VORN_OP_FETCH_IMPORT_PKG = 57,
    VORN_OP_STOP_INSTANCE = 58,
    VORN_OP_START_INSTANCE = 59,
    VORN_OP_RESTART_INSTANCE = 60,
    VORN_OP_SNAPSHOT_DECISION = 61,
    VORN_OP_QUERY_STATUS = 62,
    VORN_OP_SNAPSHOT_REPORT = 63,
    VORN_OP_SYNC_SNAPSHOT = 64,
    VORN_OP_ACTIVE_PING = 65,
    VORN_OP_SESSION_JOIN = 66,
    VORN_OP_SESSION_CHECK = 67,
    VORN_OP_PUB_GAP = 68,
    VORN_OP_SYNC_DB_VERSION = 69,
    VORN_OP_READ_VIEW_INFO = 71,
    VORN_OP_FLUSH_VIEW_DB = 72,
    VORN_OP_SCAN_DISTINCT = 73,
    VORN_OP_SCAN_SIMPLE_WHERE = 74,
    VORN_OP_QUERY_BACKUP_FILES = 75,
    VORN_OP_QUERY_LOG_STATUS = 77,
    VORN_OP_BACKUP_CFGDB = 78,
    VORN_OP_RESTORE_CFGDB_BACKUP = 79,
    VORN_OP_QUERY_CFGDB_BACKUP = 80,
    VORN_OP_SERVER_FETCH_CFGDB = 81,
    VORN_OP_SERVER_RESTORE_CFGDB = 82,
    VORN_OP_WRITE_DIRTY_FLAG = 83,
    VORN_OP_PUB_INVALID = 84,
    VORN_OP_CREATE_DB_INFO_TABLE = 85,
    VORN_OP_READ_DB_INFO_TABLE = 86,
    VORN_OP_SCAN_ISOLATION_LEVEL = 87,
    VORN_OP_QUERY_SCHEMA_VERSION = 88,
    VORN_OP_CREATE_TABLE = 89,
    VORN_OP_DELETE_TABLE = 90,
    VORN_OP_READ_VIR_INSTS = 91,
    VORN_OP_READ_VIR_INST = 92,
    VORN_OP_LOCK_IMPORT = 93,
    VORN_OP_UNLOCK_IMPORT = 94,
    VORN_OP_UPGRADE_TABLE = 95,
    VORN_OP_UPGRADE_COMMON_INFO = 96,
    VORN_OP_UPGRADE_TABLE_INFO = 97,
    VORN_OP_UPGRADE_FIELD_INFO = 98,
    VORN_OP_CREATE_SCHEMA_TABLES = 99,
    VORN_OP_READ_TABLE_SCHEMA = 100,
    VORN_OP_READ_ALL_SCHEMA = 101,
};

enum VORN_RESULT_CODE_E : s32 {
    VORN_OK = 0,
    VORN_ERR = -1,
    VORN_ERR_DB_WRITE = 1,
    VORN_ERR_DB_EXIST = 2,
    VORN_ERR_DB_NOT_EXIST = 3,
    VORN_ERR_DB_BUSY = 4,
    VORN_ERR_KEY_EXIST = 5,
    VORN_ERR_KEY_NOT_EXIST = 6,
    VORN_ERR_DB_CLOSE = 7,
    VORN_ERR_VERSION_MISMATCH = 9,
    VORN_ERR_SUB_VIR_DB_NOT_EXIST = 10,
    VORN_ERR_SUB_REGISTERED = 11,
    // Also the answer to a write on a table that has no description: such a
    // table may not be modified.
    VORN_ERR_NOT_DISK_DB = 12,
    VORN_ERR_PARENT_DB_NOT_EXIST = 13,
    // A flush names a database that is not a view database.
    VORN_ERR_NOT_VIEW_DB = 14,
    VORN_ERR_DEL_SUB_VIR_DB_NOT_EXIST = 15,
    VORN_ERR_VIR_DB_MAX = 16,
    VORN_ERR_UPGRADE_SRC_VERSION = 17,
    VORN_ERR_TABLE_SCHEMA_VERSION = 18,
    VORN_ERR_FIELD_SCHEMA_VERSION = 19,
    // A name, store type, key or value of the request does not fit what the
    // server accepts (its name rules, its described columns): the same on
    // every copy, so a decided request that meets it fails alone.
    VORN_ERR_REQ_REFUSED = 20,
    // No consensus instance is left for one more disk database.
    VORN_ERR_DB_MAX = 21,
    // A client's statement (a scan) ran past the time or memory bound of one
    // statement and was stopped; later requests are served as before.
    VORN_ERR_QUERY_LIMIT = 22,
    VORN_ERR_NOT_WORKING = 81,
    VORN_ERR_UNKNOWN_OPCODE = 82,
    VORN_ERR_NOT_MASTER = 86,
    VORN_ERR_IN_PROCESS = 87,
    VORN_ERR_ON_UPGRADE = 88,
    VORN_ERR_SUB_LAG = 89,
    VORN_ERR_ALREADY_DONE = 91,
    VORN_ERR_SESSION_EPOCH = 92,
    VORN_ERR_EXPORT_TRANSFER = 93,
};

// Item and record errors of the archive library the codecs test for.
constexpr s32 VORN_ARCH_ITEM_ABSENT = 0x1000300;

// Length of the name fields of databases, tables and sites (with terminator).
constexpr u32 VORN_NAME_LEN = 32;

#endif
