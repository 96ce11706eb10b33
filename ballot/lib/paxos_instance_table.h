// A table of consensus instances by id (1 to PAXOS_MAX_INSTANCE_NUM - 1).
// The library's API, its timers and its dispatch use the process's table; a
// simulator of the tests keeps one of its own, so its instances are never
// reached through the API. The log store keys its records by id for the whole
// process, so every table takes its ids from one set of claims: two tables
// never hand out the same id, and an id whose store record is open (a store
// set up without an instance, as its tests do) is not handed out either.
#ifndef VORN_BALLOT_PAXOS_INSTANCE_TABLE_H
#define VORN_BALLOT_PAXOS_INSTANCE_TABLE_H

#include <atomic>

#include "ballot/worker/paxos_instance_manage.h"

class PaxosInstanceTable {
public:
    PaxosInstanceTable() = default;
    PaxosInstanceTable(const PaxosInstanceTable &) = delete;
    PaxosInstanceTable &operator=(const PaxosInstanceTable &) = delete;

    // Null for an id out of range or an empty slot.
    PAXOS_ENGINE_INSTANCE_S *get(int32_t id) const;
    // A new instance, stopped, in the first free slot; 0 with *id set, or
    // 114 (no slot left) or 101.
    int32_t create(int32_t *id);
    // Frees the instance of id and everything it owns.
    void destroy(int32_t id);
    // How many instances the table holds.
    uint32_t count() const { return count_.load(); }

private:
    std::atomic<PAXOS_ENGINE_INSTANCE_S *> slots_[PAXOS_MAX_INSTANCE_NUM]{};
    std::atomic<uint32_t> count_{0};
};

// The table the API and the library's threads use.
PaxosInstanceTable &paxosProcessTable();

#endif
