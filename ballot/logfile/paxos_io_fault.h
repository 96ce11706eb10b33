// Test seam under the log store's writes: a test arms a fault for one
// instance and one of its files (the log files, or the epoch file), and that
// file's write after the next `skip` ones fails as a disk would: EIO or ENOSPC before a byte is written, a short
// write (part of the packet reaches the file, then EIO), or the data written
// and its fdatasync failing. Unarmed (the default) the writes are the
// system's own. Tests and the simulator use it; nothing else arms it.
#ifndef VORN_BALLOT_PAXOS_IO_FAULT_H
#define VORN_BALLOT_PAXOS_IO_FAULT_H

#include <stdint.h>

enum class PaxosIoFault : uint8_t { NONE, EIO_WRITE, ENOSPC_WRITE, SHORT_WRITE, FAILED_SYNC };
// Which of an instance's files a fault waits for; each counts its own writes.
enum class PaxosIoFile : uint8_t { LOG, EPOCH };

void paxosIoFaultArm(int32_t instanceId, PaxosIoFault fault, uint32_t skip, PaxosIoFile file = PaxosIoFile::LOG);
void paxosIoFaultClear();
// The fault due for this write of the instance's file (consumed), or NONE.
PaxosIoFault paxosIoFaultTake(int32_t instanceId, PaxosIoFile file = PaxosIoFile::LOG);

#endif
