// The writers of one write processor: a few long-lived threads that write
// the processor's databases side by side, so that one database's commit (its
// sync to disk) never waits behind another's. The processor's own thread
// hands them the databases with queued writes; a writer then keeps taking its
// database's packages itself.
//
// Guarantees: a database is written by one writer at a time, one transaction
// per package, in version order; a writer lets a database go only after it
// found its queue empty with no hand-out since, so writes queued while it was
// written are written without waiting for a new arrival; a package taken out
// of a queue is always run and answered, also across a pause and the stop.
#ifndef VORN_SERVER_STORAGE_REQ_PROCESSOR_WRITERS_H
#define VORN_SERVER_STORAGE_REQ_PROCESSOR_WRITERS_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/types.h"

struct ReqProcessor;
struct VornReqPackage;

class DbWriters {
public:
    // Runs one package and answers its requests.
    using RunPackage = void (*)(ReqProcessor *processor, VornReqPackage *package);

    DbWriters(ReqProcessor *processor, RunPackage run);
    ~DbWriters();
    DbWriters(const DbWriters &) = delete;
    DbWriters &operator=(const DbWriters &) = delete;

    // Starts the first writer; false when no thread could be made.
    bool start();
    // Gives each database with queued writes to a writer; a database being
    // written is looked at again by its writer before it is let go. Called by
    // the processor's thread only.
    void dispatch(const std::vector<s32> &dbIds);
    // For a write just queued: true when its database is held by a writer,
    // which then looks at its queue again before it lets it go, so the
    // processor need not be woken; false when it must hand it out.
    bool seenByWriter(s32 dbId);
    // Returns once every package taken is written; no package is taken until
    // resume.
    void pause();
    void resume();
    // Writes every package taken, then ends the writers. What is still queued
    // stays in its database's queue.
    void stop();

private:
    struct Item {
        s32 dbId;
        VornReqPackage *taken;  // the first package, or null: take it
    };
    void writerLoop();
    void writeDb(std::unique_lock<std::mutex> &lock, Item item);
    bool spawn();
    bool mayRun() const;
    void push(Item item);

    ReqProcessor *processor_;
    RunPackage run_;
    std::mutex mu_;
    std::condition_variable work_;
    std::condition_variable settled_;
    std::deque<Item> ready_;
    // Databases held by a writer or waiting in ready_, each with whether a
    // hand-out came while it was held (its queue must be looked at again).
    std::unordered_map<s32, bool> held_;
    u32 takenWaiting_ = 0;  // items of ready_ with a package taken
    u32 busy_ = 0;
    u32 idle_ = 0;
    bool paused_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

#endif
