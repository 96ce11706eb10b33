// Transactions of the log store: the entries (values, manage keys and batch
// deletes) a transaction carries to its commit, in order, and its release.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ballot/store/paxos_db_adapter.h"
#include "ballot/store/paxos_db_log.h"

namespace {

// Puts and batch deletes share one helper, which joins prefix and key into a string the entry owns
// and appends the entry to the list created at init. The value stays the caller's memory, so it
// must outlive the last use of the entry. Destroying the transaction releases its entries, any
// decoded values it owns and then the transaction itself.
const char kManagePrefix[] = "paxos";

// Returns 0 once the entry is on the list. Each failure returns its own kind of code and frees
// what was allocated here, while the transaction stays the caller's to destroy.
int32_t addEntry(TRANSACTION_S *t, const char *prefix, const char *key, const void *value, uint32_t valueLen,
                 PAXOS_TRANSACTION_OP_TYPE_E op, const char *who)
{
    if (t == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "TransactionList is NULL in %s.", who);
        return PAXOSDB_ERROR_NULL_POINTER;
    }
    if (t->list == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "TransactionList list is NULL in %s.", who);
        return PAXOSDB_ERROR_TSACTION_LIST_FAILED;
    }
    if (key == nullptr || prefix == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "TransactionList key is NULL in %s.", who);
        return PAXOSDB_ERROR_INVALID_ARG;
    }
    auto *kv = static_cast<PAXOS_TRANSACTION_KEY_VALUE_S *>(calloc(1, sizeof(PAXOS_TRANSACTION_KEY_VALUE_S)));
    if (kv == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos_TRANSACTION_KEY_VALUE_S malloc fail.");
        return PAXOSDB_ERROR_MALLOC_FAILED;
    }
    // The parts are joined without a separator, so "paxos" and "12" give "paxos12". Each part adds
    // at most 1024 bytes.
    std::string joined = std::string(prefix, strnlen(prefix, 1024)) + std::string(key, strnlen(key, 1024));
    kv->key = strdup(joined.c_str());
    if (kv->key == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos get node key fail.");
        free(kv);
        return PAXOSDB_ERROR_MALLOC_FAILED;
    }
    kv->value = value;
    kv->valueLen = valueLen;
    kv->op = op;
    // Until the append succeeds the entry belongs to this function, so key and entry are freed
    // here. The log line has to come first because it prints the key.
    if (paxosListAppend(t->list, kv) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "PaxosListAppend fail, key=%s", kv->key);
        free(kv->key);
        free(kv);
        return PAXOSDB_ERROR_TSACTION_PUT_FAILED;
    }
    return 0;
}

void freeEntry(paxos_elem_t e)
{
    auto *kv = static_cast<PAXOS_TRANSACTION_KEY_VALUE_S *>(e);
    if (kv != nullptr) {
        free(kv->key);
        free(kv);
    }
}

// Unlike freeEntry, this also frees the value's buffer, because decoded values belong to the
// transaction.
void freeDecodedValue(paxos_elem_t e)
{
    auto *vp = static_cast<VERSION_PROPOSAL_S *>(e);
    if (vp != nullptr) {
        free(vp->value.buffer);
        free(vp);
    }
}

}  // namespace

// The caller gets a transaction with a usable list or null, never one half built.
extern "C" TRANSACTION_S *paxosDBTransactionInit(int32_t id)
{
    auto *t = static_cast<TRANSACTION_S *>(calloc(1, sizeof(TRANSACTION_S)));
    if (t == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d transactionList is NULL", id);
        return nullptr;
    }
    t->list = paxosListCreate();
    if (t->list == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance=%d list create fail", id);
        free(t);
        return nullptr;
    }
    return t;
}

extern "C" int32_t paxosDBTransactionPut(TRANSACTION_S *t, const char *prefix, const char *key, const void *value,
                                         uint32_t valueLen)
{
    // Only an exact match makes a manage put: "paxos" does, "paxos_" and "" do not. A null prefix
    // passes as OP_PUT here and is refused in addEntry.
    PAXOS_TRANSACTION_OP_TYPE_E op =
        (prefix != nullptr && strcmp(prefix, kManagePrefix) == 0) ? OP_MANAGE_PUT : OP_PUT;
    return addEntry(t, prefix, key, value, valueLen, op, "paxosDBTransactionPut");
}

extern "C" int32_t paxosDBTransactionDeleteBatch(TRANSACTION_S *t, const char *prefix, const char *key)
{
    return addEntry(t, prefix, key, nullptr, 0, OP_DELETE_BATCH, "paxosDBTransactionDeleteBatch");
}

extern "C" void paxosDBTransactionDestroyList(TRANSACTION_S *t)
{
    if (t == nullptr) {
        return;
    }
    // Both list pointers are read from t, so t goes last.
    paxosListDestroy(t->list, freeEntry);
    paxosListDestroy(t->ownedValues, freeDecodedValue);
    free(t);
}
