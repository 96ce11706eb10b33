// The system error behind an instance's last failed log-file write, kept so
// the failure can be reported by its cause (a full disk reads very
// differently from a bad sector) where the consult failure is reported.
#ifndef VORN_BALLOT_PAXOS_IO_ERROR_H
#define VORN_BALLOT_PAXOS_IO_ERROR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Records err (an errno value; 0 is ignored) for instance id.
void paxosIoRecordError(int32_t id, int err);
// The last recorded error of instance id, 0 when none; clearing forgets it.
int paxosIoLastError(int32_t id);
void paxosIoClearError(int32_t id);
// The library's call for the same (declared with the API in paxos.h).
int32_t paxosGetLastLogError(int32_t paxosInstanceId);

#ifdef __cplusplus
}
#endif

#endif
