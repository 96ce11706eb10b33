// The writers of one write processor: a few long-lived threads that write
// the processor's databases side by side, so that one database's commit (its
// sync to disk) never waits behind another's. The processor's own thread
// hands them the databases with queued writes; a writer then keeps taking its
// database's packages itself.
//
// The answers of a package that ran without a failure (its done callbacks:
// the check index, the publication, the reply) are given by one answerer
// thread of the processor, in the order the packages ran, while the writer
// goes on with the next package: the writer of a busy database is the
// slowest stage of a write, and its commit need not wait for the replies. A
// package with a failed request is answered by its writer before it takes
// the next one, after every answer queued before it, so a failure's effects
// (the server's state, the abnormal period) come before the next write as
// when the writer answered everything itself.
//
// Guarantees: a database is written by one writer at a time, one transaction
// per package, in version order; packages are answered in the order they
// ran; a writer lets a database go only after it found its queue empty with
// no hand-out since, so writes queued while it was written are written
// without waiting for a new arrival; a package taken out of a queue is
// always run and answered, also across a pause and the stop.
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
    // Runs one package; true when each of its requests succeeded, so its
    // answers may be given apart.
    using RunPackage = bool (*)(ReqProcessor *processor, VornReqPackage *package);
    // Answers a package that ran (its done callbacks) and releases it.
    using AnswerPackage = void (*)(ReqProcessor *processor, VornReqPackage *package);
    // Takes the next package of a database's queue, or null when it is empty.
    using TakePackage = VornReqPackage *(*)(ReqProcessor *processor, s32 dbId);

    // index: the processor's, for the log.
    DbWriters(ReqProcessor *processor, u16 index, RunPackage run, AnswerPackage answer, TakePackage take);
    ~DbWriters();
    DbWriters(const DbWriters &) = delete;
    DbWriters &operator=(const DbWriters &) = delete;

    // Starts the answerer and the first writer; false when no thread could
    // be made.
    bool start();
    // Gives each database with queued writes to a writer; a database being
    // written is looked at again by its writer before it is let go. Called by
    // the processor's thread only.
    void dispatch(const std::vector<s32> &dbIds);
    // For a write just queued: true when its database is held by a writer,
    // which then looks at its queue again before it lets it go, so the
    // processor need not be woken; false when it must hand it out.
    bool seenByWriter(s32 dbId);
    // Returns once every package taken is written and answered; no package
    // is taken until resume.
    void pause();
    void resume();
    // Writes and answers every package taken, then ends the writers and the
    // answerer. What is still queued stays in its database's queue.
    void stop();

private:
    struct Item {
        s32 dbId;
        VornReqPackage *taken;  // the first package, or null: take it
    };
    void writerLoop();
    void answerLoop();
    // Answers a package on the writer's thread once every earlier answer is
    // given; called without the lock.
    void answerInOrder(VornReqPackage *package);
    bool answered() const { return answers_.empty() && !answering_; }
    void writeDb(std::unique_lock<std::mutex> &lock, Item item);
    bool spawn();
    bool mayRun() const;
    void push(Item item);

    ReqProcessor *processor_;
    u16 index_;
    RunPackage run_;
    AnswerPackage answer_;
    TakePackage take_;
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
    // Packages that ran, waiting for the answerer, oldest first.
    std::deque<VornReqPackage *> answers_;
    bool answering_ = false;
    bool answererStops_ = false;
    std::condition_variable toAnswer_;
    std::thread answerer_;
};

#endif
