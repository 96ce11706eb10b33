/*
 * Keeps a bounded queue of records plus two indexes that store sequence numbers instead of
 * positions, so index entries stay valid while the front is dropped. A sequence less firstSeq_ is
 * the record's place in the deque. add, setState and stateOf take mu_ themselves, and add evicts
 * through dropOldest before it appends.
 */
#include "server/request/result_log.h"

size_t ResultLog::IdHash::operator()(const IdKey &k) const
{
    u64 a = (u64(k.senderNode) << 48) | (u64(k.senderSid) << 32) | (u64(k.node) << 16) | k.sid;
    u64 b = (u64(k.time) << 32) | k.counter;
    // The multiplication spreads time and counter over the high bits. With a plain a ^ b, sid 2
    // with counter 3 would collide with sid 3 and counter 2.
    return std::hash<u64>()(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

ResultLog::IdKey ResultLog::keyOf(const VornSeriId &id, ResultSender sender)
{
    return IdKey{sender.nodeId, sender.sid, id.nodeId, id.sid, id.time, id.counter};
}

// Needs mu_ held and a non-empty log. old refers into the deque, so both index entries must go
// before pop_front.
void ResultLog::dropOldest()
{
    const Record &old = records_.front();
    auto range = bySerial_.equal_range(old.serialNum);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == firstSeq_) {
            bySerial_.erase(it);
            break;
        }
    }
    // Every other record of this id is newer, so the index keeps it.
    auto newest = newestById_.find(keyOf(old.id, old.sender));
    if (newest != newestById_.end() && newest->second == firstSeq_) {
        newestById_.erase(newest);
    }
    records_.pop_front();
    firstSeq_++;
}

void ResultLog::add(u64 serialNum, const VornSeriId &id, ResultSender sender, u8 state)
{
    std::lock_guard<std::mutex> guard(mu_);
    if (capacity_ == 0) {
        return;
    }
    if (records_.size() >= capacity_) {
        dropOldest();
    }
    // With capacity 3 and sequences 0 to 2 stored, the drop leaves firstSeq_ at 1 and two records,
    // so the new one gets 3.
    u64 seq = firstSeq_ + records_.size();
    records_.push_back(Record{serialNum, id, sender, state});
    bySerial_.emplace(serialNum, seq);
    newestById_[keyOf(id, sender)] = seq;
}

bool ResultLog::setState(u64 serialNum, u8 state)
{
    std::lock_guard<std::mutex> guard(mu_);
    auto range = bySerial_.equal_range(serialNum);
    if (range.first == range.second) {
        return false;
    }
    // Equal keys of an unordered_multimap come in no promised order, hence the search for the
    // minimum.
    u64 oldest = range.first->second;
    for (auto it = range.first; it != range.second; ++it) {
        oldest = std::min(oldest, it->second);
    }
    at(oldest)->state = state;
    return true;
}

u8 ResultLog::stateOf(const VornSeriId &id, ResultSender sender, u8 none) const
{
    std::lock_guard<std::mutex> guard(mu_);
    auto newest = newestById_.find(keyOf(id, sender));
    return newest == newestById_.end() ? none : records_[newest->second - firstSeq_].state;
}

size_t ResultLog::size() const
{
    std::lock_guard<std::mutex> guard(mu_);
    return records_.size();
}
