// The recent client serial ids of one database and what became of each: a
// bounded log, oldest first, whose lookups by server serial number and by
// (sender, serial id) go through indexes instead of a walk of every record,
// so a request's admission and completion cost the same with a full log as
// with an empty one.
#ifndef VORN_SERVER_REQUEST_RESULT_LOG_H
#define VORN_SERVER_REQUEST_RESULT_LOG_H

#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/types.h"
#include "server/proto/seri_id.h"

// The node and sid of the message head that carried a serial id.
struct ResultSender {
    u16 nodeId;
    u16 sid;
};

class ResultLog {
public:
    explicit ResultLog(size_t capacity) : capacity_(capacity) {}

    // Records serialNum as in flight; the oldest record makes room when the
    // log is full.
    void add(u64 serialNum, const VornSeriId &id, ResultSender sender, u8 state);
    // Sets the state of the oldest record of serialNum: false when the log
    // holds none.
    bool setState(u64 serialNum, u8 state);
    // The state of the newest record of this sender's id, `none` when the
    // log holds none.
    u8 stateOf(const VornSeriId &id, ResultSender sender, u8 none) const;
    size_t size() const;

private:
    struct Record {
        u64 serialNum;
        VornSeriId id;
        ResultSender sender;
        u8 state;
    };
    struct IdKey {
        u16 senderNode;
        u16 senderSid;
        u16 node;
        u16 sid;
        u32 time;
        u32 counter;
        bool operator==(const IdKey &) const = default;
    };
    struct IdHash {
        size_t operator()(const IdKey &k) const;
    };
    static IdKey keyOf(const VornSeriId &id, ResultSender sender);
    Record *at(u64 seq) { return &records_[seq - firstSeq_]; }
    void dropOldest();

    size_t capacity_;
    mutable std::mutex mu_;
    std::deque<Record> records_;  // records_[i] has sequence firstSeq_ + i
    u64 firstSeq_ = 0;
    std::unordered_multimap<u64, u64> bySerial_;        // serial number -> sequence
    std::unordered_map<IdKey, u64, IdHash> newestById_;  // (sender, id) -> newest sequence
};

#endif
