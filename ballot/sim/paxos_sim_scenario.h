// Scenario files: one command a line, run against a simulator with the
// standard checks ('#' starts a comment).
//
//   nodes N [strong] [spare M]  (M more nodes wait to be added)
//   nodes N ... [nvram] [sqlite] logs placed in NVRAM | kept in the older SQLite store
//                               (BALLOT_SIM_SQLITE=1 puts every scenario's logs there)
//   nodes N [strong]            N members, node 0 the leader, which recovers first (must come first)
//   propose V...                values proposed together (NAME*SIZE: NAME padded to SIZE bytes)
//   run                         until no message is in flight and the leader is idle
//   tick N                      N timer ticks (100 ms each) of logical time
//   drop A->B KIND|* [after N]  messages of a kind from A to B are lost until heal (after the first N)
//   cut A B                     A and B cannot reach each other until heal
//   heal                        every drop and cut ends
//   faults RULE; RULE...        transport fault rules (see fault_rules.h)
//   kill N | restart N          a node dies (kill -9) | starts again in the role its map names
//   snapshot N V                node N's LAST now reports snapshot version V (below its log)
//   replace                     every member's database becomes a copy of the leader's and its
//                               instance is made anew over an empty log (an import, a restore)
//   elect N [anew]              the monitor makes N the leader: every member alive stops and starts again
//                               (anew: its instance destroyed and created over its log, as the server
//                               does at a start of work)
//   fail-write N [COUNT [SKIP]] after SKIP more writes, node N's next COUNT store writes fail
//   fail-io N eio|enospc|short|sync [SKIP] [epoch]  after SKIP more, node N's next log-file (or epoch-file)
//                                           write fails in its I/O
//   stop-retry N                node N's server answers "stop resending" from now on
//   instances N COUNT           node N's process runs COUNT instances (1 to 255; 1 at first)
//   shrink N...                 the members become nodes N...
//   event N [M]                 a node-fault event about member M (default N) reaches node N's API
//   reconf N...                 the leader is asked to move its group to nodes N...
//   expect reconf CODE          the leader reported that reconfiguration result
//   forge A->B BEGIN|COMMIT|COLLECT V  node A sends B a message of its own making
//   expect committed A..B on N...  those nodes applied versions A..B
//   expect result V CODE        value V was reported once with CODE
//   expect version V N          value V was committed as version N
//   expect down N CODE | expect up N
//   expect start N CODE         leader N's recovery reported CODE as its start result
//   expect lastv N V            node N's last committed version
//   expect applied N V VALUE    node N's server applied VALUE as version V
//   expect sent KIND MIN [MAX]  messages of that kind sent so far
//   expect members N...         the leader's map
#ifndef VORN_BALLOT_SIM_PAXOS_SIM_SCENARIO_H
#define VORN_BALLOT_SIM_PAXOS_SIM_SCENARIO_H

#include <string>

namespace ballot_sim {

// Runs a scenario text with its logs under dir. Empty when every command ran
// and every expectation held; otherwise "line N: what".
std::string runScenario(const std::string &text, const std::string &dir);

// The message kind of a scenario name (BEGIN, ACCEPT, ...), or 0.
uint32_t kindOfName(const std::string &name);

}  // namespace ballot_sim

#endif
