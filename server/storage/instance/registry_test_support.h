// Test support: storage's registry of database instances emptied again,
// every listed record with its pools and queues, and the metadata database's
// own pools and queues. Tests of storage and of request execution fill it.
#ifndef VORN_SERVER_STORAGE_REGISTRY_TEST_SUPPORT_H
#define VORN_SERVER_STORAGE_REGISTRY_TEST_SUPPORT_H

#include <mutex>
#include <shared_mutex>

#include "server/storage/instance/db_inst.h"

inline void clearStorageRegistry()
{
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    DbInstElement *e = g_businessInstList.list.first;
    while (e != nullptr) {
        DbInstElement *next = e->next;
        unlinkDbInstElement(&g_businessInstList.list, e);
        for (u32 m = 0; m < VORN_PROC_MODE_NUM; ++m) {
            finiConnOfInst(&e->info, m);
        }
        freeDbInstElement(e);
        e = next;
    }
    for (u32 m = 0; m < VORN_PROC_MODE_NUM; ++m) {
        finiConnOfInst(&g_cfgDbInst, m);
    }
    destoryReqQueueOfInst(&g_cfgDbInst);
}

#endif
