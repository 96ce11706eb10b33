// The checker's properties. Each keeps what it has already looked at, so a
// check after every step costs only what the step changed.
#include <set>

#include "ballot/sim/paxos_sim.h"
#include "ballot/step/paxos_step_rounds.h"
#include "ballot/wire/paxos_serialize_tlv.h"

namespace ballot_sim {

namespace {

using Values = std::vector<std::pair<version_t, std::string>>;

// Turns an encoded batch into (version, value) pairs in list order. A batch that does not decode
// gives an empty vector, the same as one without proposals. Callers compare the pairs or collect
// the values from them.
Values decodeBatch(const std::string &batch)
{
    Values out;
    PAXOS_LIST_S *list = nullptr;
    if (paxosDecodeCodecProposals(const_cast<char *>(batch.data()), static_cast<uint32_t>(batch.size()), &list) != 0) {
        return out;
    }
    PAXOS_LIST_ITERATOR_S *it = paxosListIterator(list);
    while (paxosIteratorHasNext(it)) {
        auto *vp = static_cast<VERSION_PROPOSAL_S *>(paxosIteratorNext(&it));
        // The size is passed explicitly, so a value holding zero bytes is copied whole. The copy
        // must be made here, because the list is destroyed before the pairs are used.
        out.emplace_back(vp->version, std::string(static_cast<char *>(vp->value.buffer), vp->value.size));
    }
    paxosDestroyCodecProposalList(list);
    return out;
}

// One instance is shared by the checks and the output hook. Maps keyed by uint32_t go by node
// index, and an entry first touched through operator[] starts at zero, which every check takes as
// nothing seen yet.
struct CheckerState {
    // Filled from both applied and stored values, whichever is seen first; an entry is never
    // overwritten afterwards.
    std::map<version_t, std::string> chosen;  // the one value of each version
    std::map<uint32_t, version_t> storeChecked;
    std::map<uint32_t, size_t> appliedSeen;
    std::map<uint32_t, paxos_epoch_t> epochs;
    std::map<uint32_t, uint32_t> renewals;  // a renewed instance counts its epochs anew
    std::set<std::string> acknowledged;
    std::set<std::string> appliedValues;
    std::set<std::string> neverApplied;  // reported 301
    // Keyed by the first version of the batch and its epoch, as written by a leader.
    std::map<std::pair<version_t, paxos_epoch_t>, std::string> leaderBatches;
    // This text and the next are set while an output is examined and returned by a check later.
    // The first problem found is kept, so the message names the cause and not a consequence.
    std::string acceptProblem;
    std::string proposalProblem;
    // Two checks read the same list of changes, each with a position of its own, so neither makes
    // the other miss an entry.
    size_t ackChangesSeen = 0;     // how far the report changes were read
    size_t resultChangesSeen = 0;
};

// A value as a message shows it: long ones cut short.
std::string shown(const std::string &value)
{
    // Only the message is shortened; comparisons use the full value. A value of 100 bytes is shown
    // as its first 40 followed by "...(100 bytes)".
    return value.size() <= 40 ? value : value.substr(0, 40) + "...(" + std::to_string(value.size()) + " bytes)";
}

// The first value seen for a version becomes its chosen one, since emplace leaves an existing
// entry alone. If version 7 was first seen as 'a' and a node then shows 'b', the result names both
// values and where the second was found. An empty result means agreement.
std::string agree(CheckerState &st, version_t v, const std::string &value, const std::string &where)
{
    auto ins = st.chosen.emplace(v, value);
    if (!ins.second && ins.first->second != value) {
        return "version " + std::to_string(v) + " is '" + shown(ins.first->second) + "' and '" + shown(value) + "' (" +
               where + ")";
    }
    return {};
}

std::string agreement(CheckerState &st, const Sim &sim)
{
    for (uint32_t i = 0; i < sim.size(); i++) {
        const SimNode &n = sim.node(i);
        size_t &seen = st.appliedSeen[i];
        // The number of applied versions serves as the change mark. When it differs, the node's
        // whole map is read again, as a copied database can bring many versions at once.
        if (n.applied.size() == seen) {
            continue;
        }
        seen = n.applied.size();
        for (const auto &kv : n.applied) {
            std::string e = agree(st, kv.first, kv.second, "applied on node " + std::to_string(i));
            if (!e.empty()) {
                return e;
            }
            // Covers a value reported 301 first and applied later. The opposite order is caught
            // where results are read, so both sets have to be kept up to date.
            if (st.appliedValues.insert(kv.second).second && st.neverApplied.count(kv.second) != 0) {
                return "'" + kv.second + "' reported 301 (never applied) but applied";
            }
        }
        // Applied versions run from 1 without a gap: nothing skipped.
        if (n.applied.begin()->first != 1 || n.applied.rbegin()->first != n.applied.size()) {
            // Map keys are unique and sorted, so a first key of 1 and a last key equal to the size
            // leave no room for a hole. Versions 1, 2 and 4 give a last key of 4 against a size of
            // 3.
            return "node " + std::to_string(i) + " applied versions with a gap";
        }
    }
    return {};
}

// Compares the committed values in each node's store with the chosen ones, reading only versions
// above the node's mark. With a mark of 5, a first committed version of 8 and a last of 10, it
// reads 8 to 10 and moves the mark to 10.
std::string storedPrefixes(CheckerState &st, const Sim &sim)
{
    for (uint32_t i = 0; i < sim.size(); i++) {
        const PaxosCore *inst = &sim.core(i);
        version_t &done = st.storeChecked[i];
        version_t from = std::max(done + 1, inst->ullFirstCommitted);
        for (version_t v = from; v <= inst->ullLastCommittedInDB; v++) {
            std::string value;
            if (!sim.storedValue(i, v, &value)) {
                continue;  // before a snapshot synchronisation the log has a gap
            }
            std::string e = agree(st, v, value, "stored on node " + std::to_string(i));
            if (!e.empty()) {
                return e;
            }
        }
        // The maximum keeps the mark from moving back when the node's last committed version is
        // lower than before.
        done = std::max(done, inst->ullLastCommittedInDB);
    }
    return {};
}

std::string epochs(CheckerState &st, const Sim &sim)
{
    for (uint32_t i = 0; i < sim.size(); i++) {
        // An epoch adopted in memory and not stored yet is lost with the
        // process; what is stored never goes back. A node between runs may
        // hold a new instance that has not read its store yet.
        if (sim.core(i).bIsEpochNeedFlush || !sim.node(i).running) {
            continue;
        }
        paxos_epoch_t now = sim.core(i).uiAcceptedEpoch;
        paxos_epoch_t &last = st.epochs[i];
        // This comes after the test for a running node, so the old epoch is dropped only once the
        // new instance runs. From 0, whatever epoch it shows is accepted as the new base.
        if (st.renewals[i] != sim.node(i).renewals) {
            st.renewals[i] = sim.node(i).renewals;
            last = 0;
        }
        // An equal epoch is fine; only a lower one is an error.
        if (now < last) {
            return "node " + std::to_string(i) + " epoch went back from " + std::to_string(last) + " to " +
                   std::to_string(now);
        }
        last = now;
    }
    return {};
}

// For each value newly reported with result 0, counts the members of the leader's current map
// whose store holds exactly that value at the reported version.
std::string acknowledgedOnMajority(CheckerState &st, const Sim &sim)
{
    const std::vector<std::string> &changes = sim.reportChanges();
    std::vector<uint32_t> members;
    for (; st.ackChangesSeen < changes.size(); st.ackChangesSeen++) {
        const std::string &value = changes[st.ackChangesSeen];
        const SimReport &rep = sim.reports().at(value);
        // The insert runs only for result 0, so a value is counted once, at the first change at
        // which its report shows success.
        if (rep.result != 0 || !st.acknowledged.insert(value).second) {
            continue;
        }
        // The member list is fetched only when a value needs it and is then reused for the rest of
        // this call.
        if (members.empty()) {
            members = sim.members();
        }
        uint32_t holding = 0;
        for (uint32_t i : members) {
            std::string stored;
            // The && binds tighter than the ?:, so a member adds 1 only when it has the version
            // and the value matches.
            holding += sim.storedValue(i, rep.version, &stored) && stored == value ? 1 : 0;
        }
        // A majority is half rounded down plus one: 3 of 5 members, and also 3 of 4, so two
        // holders out of four fail.
        if (holding < members.size() / 2 + 1) {
            return "'" + value + "' reported committed at version " + std::to_string(rep.version) +
                   " but stored on " + std::to_string(holding) + " of " + std::to_string(members.size()) +
                   " members";
        }
    }
    return {};
}

// Versions are dropped on purpose: a value reported 301 must not be held at any version.
void addValues(const std::string &batch, std::set<std::string> *values)
{
    for (auto &vp : decodeBatch(batch)) {
        values->insert(std::move(vp.second));
    }
}

// Values reported 301 must be beyond any recovery's reach: no accept log
// holds one and no BEGIN carrying one is still travelling. Every accept log
// and BEGIN is read once for all the values of one step.
std::string heldSomewhere(const Sim &sim, const std::vector<std::string> &values)
{
    for (uint32_t i = 0; i < sim.size(); i++) {
        version_t pending = 0;
        paxos_epoch_t epoch = 0;
        std::string batch;
        std::set<std::string> held;
        if (sim.storedAccept(i, &pending, &epoch, &batch)) {
            addValues(batch, &held);
        }
        for (const std::string &v : values) {
            if (held.count(v) != 0) {
                return "'" + v + "' reported 301 (never applied) but held by node " + std::to_string(i) +
                       "'s accept log";
            }
        }
    }
    for (const SimMessage &m : sim.messages()) {
        if (m.kind != PAXOS_MSG_BEGIN) {
            continue;
        }
        PaxosArchiveSlot slot;
        PAXOS_MSG_OP_BEGIN_S b{};
        std::set<std::string> held;
        if (paxosGetArchiveConsultBeginInfo(&slot.obj, m.bytes.data(), &b) == 0) {
            addValues(std::string(static_cast<char *>(b.tlvBatchBody), b.tlvBatchLen), &held);
        }
        for (const std::string &v : values) {
            if (held.count(v) != 0) {
                return "'" + v + "' reported 301 (never applied) but held by a BEGIN in flight to node " +
                       std::to_string(m.to);
            }
        }
    }
    return {};
}

// Reads the new report changes, then looks once through logs and messages for all the values newly
// reported 301, and finally checks the per-node counters.
std::string reportedOnceAndNeverApplied301(CheckerState &st, const Sim &sim)
{
    const std::vector<std::string> &changes = sim.reportChanges();
    std::vector<std::string> fresh301;
    for (; st.resultChangesSeen < changes.size(); st.resultChangesSeen++) {
        const std::string &value = changes[st.resultChangesSeen];
        const SimReport &rep = sim.reports().at(value);
        // Tested before the result, so a second report is an error whatever it says.
        if (rep.count > 1) {
            return "'" + value + "' reported " + std::to_string(rep.count) + " times";
        }
        if (rep.result != PAXOS_NOT_YET_CONSULT) {
            continue;
        }
        // A value applied later is caught where applied values are read.
        if (st.appliedValues.count(value) != 0) {
            return "'" + value + "' reported 301 (never applied) but applied";
        }
        // Recording the value here is what lets the agreement check catch it if a node applies it
        // in a later step.
        if (st.neverApplied.insert(value).second) {
            fresh301.push_back(value);
        }
    }
    if (!fresh301.empty()) {
        std::string where = heldSomewhere(sim, fresh301);
        if (!where.empty()) {
            return where;
        }
    }
    // These counters can change without any report changing, so they are read on every call.
    for (uint32_t i = 0; i < sim.size(); i++) {
        if (sim.node(i).appliedTwice != 0) {
            return "node " + std::to_string(i) + " applied a version twice (first version " +
                   std::to_string(sim.node(i).firstTwice) + ")";
        }
        if (sim.node(i).downReports > 1) {
            return "node " + std::to_string(i) + " reported down " + std::to_string(sim.node(i).downReports) +
                   " times";
        }
    }
    return {};
}

// An ACCEPT promises that the node holds the leader's batch of that version
// and epoch: a later recovery reads it back from there.
void acceptBacked(CheckerState &st, const Sim &sim, uint32_t i, const PaxosOutput &out)
{
    // Runs before the output is applied, so an ACCEPT is judged by what the node's store holds at
    // that moment.
    const PaxosCore *inst = &sim.core(i);
    for (const PaxosWriteOut &w : out.writes) {
        // Only a PREPARE write made in the leader role counts as a proposal; an acceptor's writes
        // are passed over.
        if (w.commitType != PACKET_TYPE_PREPARE || inst->stNodemapInfo.role != LEADER) {
            continue;
        }
        st.leaderBatches[{w.first, w.epoch}] = w.batch;
        // Once a value is chosen, every later proposal of its version carries
        // it: a leader that proposes another value there has lost a decision,
        // whether or not that proposal ever gathers a quorum.
        for (const auto &vp : decodeBatch(w.batch)) {
            auto chosen = st.chosen.find(vp.first);
            if (chosen != st.chosen.end() && chosen->second != vp.second && st.proposalProblem.empty()) {
                st.proposalProblem = "leader node " + std::to_string(i) + " proposes '" + shown(vp.second) +
                                   "' at version " + std::to_string(vp.first) + " epoch " + std::to_string(w.epoch) +
                                   " where '" + shown(chosen->second) + "' is chosen";
            }
        }
    }
    for (const PaxosSendOut &s : out.sends) {
        if (paxosMsgCommandOf(s.bytes.data()) != PAXOS_MSG_ACCEPT || !st.acceptProblem.empty()) {
            continue;
        }
        version_t pending = 0;
        paxos_epoch_t epoch = 0;
        std::string batch;
        // The version is derived from the node's state and not read from the message: with version
        // 11 last committed, the ACCEPT is taken to answer for 12.
        version_t want = inst->ullLastCommitted + 1;
        auto leader = st.leaderBatches.find({want, inst->uiAcceptedEpoch});
        // The accept log must hold the wanted version at the node's current epoch. If the leader's
        // batch for that pair was recorded, the contents are compared too, as decoded pairs and
        // not as raw bytes.
        if (!sim.storedAccept(i, &pending, &epoch, &batch) || pending != want || epoch != inst->uiAcceptedEpoch ||
            (leader != st.leaderBatches.end() && decodeBatch(batch) != decodeBatch(leader->second))) {
            st.acceptProblem = "node " + std::to_string(i) + " answers ACCEPT for version " + std::to_string(want) +
                               " epoch " + std::to_string(inst->uiAcceptedEpoch) +
                               " without that batch in its accept log (holds version " + std::to_string(pending) +
                               " epoch " + std::to_string(epoch) + ")";
        }
    }
}

}  // namespace

// Every lambda holds the shared state, which keeps it alive as long as the simulator keeps them.
// The output hook is assigned, not chained: it replaces one set earlier, and setting another
// afterwards would stop the recording that the first two checks depend on.
void addStandardChecks(Sim &sim)
{
    auto st = std::make_shared<CheckerState>();
    sim.onOutput = [st](const Sim &s, uint32_t i, const PaxosOutput &out) { acceptBacked(*st, s, i, out); };
    sim.addCheck("accept log", [st](const Sim &) { return st->acceptProblem; });
    sim.addCheck("chosen values kept", [st](const Sim &) { return st->proposalProblem; });
    sim.addCheck("agreement", [st](const Sim &s) { return agreement(*st, s); });
    sim.addCheck("committed prefix", [st](const Sim &s) { return storedPrefixes(*st, s); });
    sim.addCheck("epochs", [st](const Sim &s) { return epochs(*st, s); });
    sim.addCheck("acknowledged on a majority", [st](const Sim &s) { return acknowledgedOnMajority(*st, s); });
    sim.addCheck("results", [st](const Sim &s) { return reportedOnceAndNeverApplied301(*st, s); });
}

}  // namespace ballot_sim
