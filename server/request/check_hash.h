// The check index of one database: a string-keyed chained hash table of 5000
// buckets that never grows, with one mutex the callers take through lockHash
// and unlockHash, and the builders of its four kinds of keys.
#ifndef VORN_SERVER_REQUEST_CHECK_HASH_H
#define VORN_SERVER_REQUEST_CHECK_HASH_H

#include <pthread.h>

#include "platform/types.h"

constexpr u32 VORN_HASH_BUCKET_NUM = 5000;
constexpr u32 VORN_CHECK_KEY_LEN = 352;

enum CheckProcState : u32 {
    VORN_PROC_REQ_DOING = 0,
    VORN_PROC_REQ_DONE = 1,
};

struct CheckHashNode {
    u64 serialNum;
    u64 version;
    u32 procState;
};

struct DBHashNode {
    char *key;
    CheckHashNode value;
    DBHashNode *next;
};

struct DBHashTable {
    DBHashNode *buckets[VORN_HASH_BUCKET_NUM];
    u32 nodeNum;
    pthread_mutex_t mutex;
};

void initDBHashTable(DBHashTable *table);
void destoryDBHashTable(DBHashTable *table);
u64 hastHashTableStr(const char *key);
s32 insertDBHashTable(DBHashTable *table, const char *key, const CheckHashNode *value);
void removeDBHashTable(DBHashTable *table, const char *key);
CheckHashNode *lookupHashTable(DBHashTable *table, const char *key);
void setHashNodeProcState(DBHashTable *table, const char *key, u32 state);
u8 isElementExist(DBHashTable *table, const char *key);
void lockHash(DBHashTable *table);
void unlockHash(DBHashTable *table);
// Moves every node of `from` whose key `into` lacks into `into` (under
// into's mutex) and empties `from`: an index built privately is published in
// one step, and keys already live keep their state.
void mergeDBHashTable(DBHashTable *into, DBHashTable *from);

// Key builders: the buffer holds VORN_CHECK_KEY_LEN bytes. The parts are
// joined with "|"; a "|" or "\" inside a part is escaped with "\", so two
// different part lists never give one key. 0, or -1 (buffer emptied) when
// the key would not fit. Table and column names enter a key in ASCII lower
// case, as SQLite compares them; key values and database names as they are.
s32 generateTableStr(char *buffer, const char *table);
s32 generateColumnStr(char *buffer, const char *table, const char *column);
s32 generateKeyStr(char *buffer, const char *table, const char *keyText);
s32 generateDbNameKeyStr(char *buffer, const char *dbName);

constexpr const char *VORN_VERSION_COLUMN = "vorn_resverved_version";
constexpr const char *VORN_DB_INSTANCE_TABLE = "db_instance_record";

#endif
