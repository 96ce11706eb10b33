/*
 * Keeps a small state record for each string key in chained buckets and builds the escaped strings
 * used as those keys. A caller first makes a key with one of the builders, which all end in
 * buildKey, then passes it to lookup, insert or remove, which pick the bucket from the same hash.
 * Apart from destroying and merging, the functions that touch nodes do not lock, so on a table
 * shared between threads the caller holds the mutex through lockHash for the whole sequence,
 * including the use of a pointer that lookup returned.
 */
#include "server/request/check_hash.h"

#include <string.h>

#include <new>

#include "platform/sql_name.h"
#include "server/proto/vorn_log.h"

// The table must not hold nodes yet: the bucket heads are overwritten without being freed, and the
// mutex is created anew.
void initDBHashTable(DBHashTable *table)
{
    for (auto &bucket : table->buckets) {
        bucket = nullptr;
    }
    table->nodeNum = 0;
    pthread_mutex_init(&table->mutex, nullptr);
}

// Frees the nodes under the mutex and then destroys it, so no other thread may still be using or
// waiting for the table. Another use needs initDBHashTable first.
void destoryDBHashTable(DBHashTable *table)
{
    pthread_mutex_lock(&table->mutex);
    for (auto &bucket : table->buckets) {
        while (bucket != nullptr) {
            DBHashNode *node = bucket;
            bucket = node->next;
            delete[] node->key;
            delete node;
        }
    }
    pthread_mutex_unlock(&table->mutex);
    pthread_mutex_destroy(&table->mutex);
}

// The djb2 hash, h * 33 + byte from a start of 5381, wrapping in 64 bits. Bytes are read as
// unsigned so that text outside ASCII hashes alike whether char is signed or not.
u64 hastHashTableStr(const char *key)
{
    u64 h = 5381;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p != 0; p++) {
        h = h * 33 + *p;
    }
    return h;
}

// Copies key and value into a new node at the head of its bucket. Duplicates are not looked for: a
// second node with the same key hides the older one until it is removed. On an allocation failure
// the table is unchanged.
s32 insertDBHashTable(DBHashTable *table, const char *key, const CheckHashNode *value)
{
    auto *node = new (std::nothrow) DBHashNode{};
    if (node == nullptr) {
        VORN_LOG_WARN("Allocate memory for newNode failed");
        return -1;
    }
    size_t len = strlen(key);
    node->key = new (std::nothrow) char[len + 1];
    if (node->key == nullptr) {
        VORN_LOG_WARN("alloc memory for hash node key failed.");
        delete node;
        return -1;
    }
    memcpy(node->key, key, len + 1);
    node->value = *value;
    DBHashNode *&bucket = table->buckets[hastHashTableStr(key) % VORN_HASH_BUCKET_NUM];
    node->next = bucket;
    bucket = node;
    table->nodeNum++;
    return 0;
}

// Unlinks the first node with this key, which is the newest when there are duplicates; an absent
// key changes nothing. Pointers from lookupHashTable into the removed node become invalid.
void removeDBHashTable(DBHashTable *table, const char *key)
{
    // Walking the address of the link, not the node, lets the bucket head and a middle node be
    // unlinked by the same assignment.
    DBHashNode **link = &table->buckets[hastHashTableStr(key) % VORN_HASH_BUCKET_NUM];
    while (*link != nullptr && strcmp((*link)->key, key) != 0) {
        link = &(*link)->next;
    }
    DBHashNode *node = *link;
    if (node == nullptr) {
        return;
    }
    *link = node->next;
    table->nodeNum--;
    VORN_LOG_DBG("VORN server hash table node num = %u", table->nodeNum);
    if (table->nodeNum > 50000 && table->nodeNum % 1000 == 0) {
        VORN_LOG_INFO("VORN server hash table node num = %u", table->nodeNum);
    }
    delete[] node->key;
    delete node;
}

// Returns a pointer into the node itself, so writing through it changes the index. It stays good
// only until that node is removed or the table destroyed.
CheckHashNode *lookupHashTable(DBHashTable *table, const char *key)
{
    for (DBHashNode *node = table->buckets[hastHashTableStr(key) % VORN_HASH_BUCKET_NUM]; node != nullptr;
         node = node->next) {
        if (strcmp(node->key, key) == 0) {
            return &node->value;
        }
    }
    return nullptr;
}

void setHashNodeProcState(DBHashTable *table, const char *key, u32 state)
{
    CheckHashNode *node = lookupHashTable(table, key);
    if (node != nullptr && node->procState != state) {
        VORN_LOG_DBG("Set hash node state to key  (%s). proc state: %d.", key, state);
        node->procState = state;
    }
}

u8 isElementExist(DBHashTable *table, const char *key)
{
    if (lookupHashTable(table, key) != nullptr) {
        return 1;
    }
    VORN_LOG_DBG("VORN server check elem(elemStr=%s) not exist.", key);
    return 0;
}

void lockHash(DBHashTable *table) { pthread_mutex_lock(&table->mutex); }
void unlockHash(DBHashTable *table) { pthread_mutex_unlock(&table->mutex); }

void mergeDBHashTable(DBHashTable *into, DBHashTable *from)
{
    lockHash(into);
    for (u32 b = 0; b < VORN_HASH_BUCKET_NUM; b++) {
        while (from->buckets[b] != nullptr) {
            DBHashNode *node = from->buckets[b];
            from->buckets[b] = node->next;
            // The search also sees nodes moved a moment ago, so of several nodes with one key in
            // the source only the newest gets across.
            if (lookupHashTable(into, node->key) != nullptr) {
                delete[] node->key;  // the live key (and its state) stays
                delete node;
                continue;
            }
            // Both tables have the same bucket count and hash, so bucket b is right in the target
            // too and the node moves without a new allocation that could fail.
            node->next = into->buckets[b];
            into->buckets[b] = node;
            into->nodeNum++;
        }
    }
    from->nodeNum = 0;
    unlockHash(into);
}

namespace {

// SQLite names tables and columns without regard to ASCII case: two names
// that differ only so are one table (or column) and get one key.
char foldName(char c) { return foldSqlNameChar(c); }
char asIs(char c) { return c; }

// One component of a key: its text and the function applied to each of its characters, foldName
// for names and asIs for values.
struct Part {
    const char *text;
    char (*form)(char);
};

// Appends `part` escaped; false when it does not fit.
bool appendPart(char *buffer, size_t &len, const Part &part)
{
    for (const char *p = part.text == nullptr ? "" : part.text; *p != 0; p++) {
        bool escape = *p == '|' || *p == '\\';
        // One byte stays free for the terminator. At len 350 a plain character still fits, giving
        // 351, while an escaped one would need 352 and is refused.
        if (len + (escape ? 2 : 1) >= VORN_CHECK_KEY_LEN) {
            return false;
        }
        if (escape) {
            buffer[len++] = '\\';
        }
        buffer[len++] = part.form(*p);
    }
    return true;
}

// Joins the prefix and one or two parts. A null text ends the list, which is how a table key gets
// along with one part.
s32 buildKey(char *buffer, const char *prefix, Part a, Part b = {nullptr, asIs})
{
    size_t len = strlen(prefix);
    memcpy(buffer, prefix, len);
    const Part parts[] = {a, b};
    for (const Part &part : parts) {
        if (part.text == nullptr) {
            break;
        }
        if (len + 1 >= VORN_CHECK_KEY_LEN) {
            buffer[0] = 0;
            return -1;
        }
        buffer[len++] = '|';
        if (!appendPart(buffer, len, part)) {
            buffer[0] = 0;
            return -1;
        }
    }
    buffer[len] = 0;
    return 0;
}

// Makes a null name an empty part. Otherwise buildKey would take it for the end of the list and
// drop the part with its separator, so a null column now gives "VORN_COLUMN|t1|".
const char *orEmpty(const char *text) { return text == nullptr ? "" : text; }

}  // namespace

s32 generateTableStr(char *buffer, const char *table)
{
    return buildKey(buffer, "VORN_TABLE", {orEmpty(table), foldName});
}
s32 generateColumnStr(char *buffer, const char *table, const char *column)
{
    return buildKey(buffer, "VORN_COLUMN", {orEmpty(table), foldName}, {orEmpty(column), foldName});
}
// A key value keeps its case: whether it ignores case is its table's rule,
// applied by the caller.
s32 generateKeyStr(char *buffer, const char *table, const char *keyText)
{
    return buildKey(buffer, "VORN_KEY", {orEmpty(table), foldName}, {orEmpty(keyText), asIs});
}
s32 generateDbNameKeyStr(char *buffer, const char *dbName)
{
    return buildKey(buffer, "VORN_KEY", {VORN_DB_INSTANCE_TABLE, asIs}, {orEmpty(dbName), asIs});
}
