// Test seam under the log files' writes: a test arms a fault for one
// instance, and that instance's log-file write after the next `skip` ones
// fails as a disk would: EIO or ENOSPC before a byte is written, a short
// write (part of the packet reaches the file, then EIO), or the data written
// and its fdatasync failing. Unarmed (the default) the writes are the
// system's own. Tests and the simulator use it; nothing else arms it.
#ifndef VORN_BALLOT_PAXOS_IO_FAULT_H
#define VORN_BALLOT_PAXOS_IO_FAULT_H

#include <stdint.h>

enum class PaxosIoFault : uint8_t { NONE, EIO_WRITE, ENOSPC_WRITE, SHORT_WRITE, FAILED_SYNC };

void paxosIoFaultArm(int32_t instanceId, PaxosIoFault fault, uint32_t skip);
void paxosIoFaultClear();
// The fault due for this write of the instance (consumed), or NONE.
PaxosIoFault paxosIoFaultTake(int32_t instanceId);

#endif
