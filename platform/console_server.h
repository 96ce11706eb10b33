// Debug console server: the meeting point of the console on 127.0.0.1:6002. It
// keeps the logged-in clients and the live agents, answers "ls", "attach" and
// "help" itself and relays everything else between a client and the agent it is
// attached to. It runs one thread for the life of the process.
#ifndef VORN_PLATFORM_CONSOLE_SERVER_H
#define VORN_PLATFORM_CONSOLE_SERVER_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_SERVER_MAX_CLIENTS 4u
#define DIAG_SERVER_MAX_AGENTS 256u
#define DIAG_PEER_DEAD_MS 10000u
#define DIAG_AGENT_NAME_LEN 32u

// Binds the server socket and starts its thread. 0, or -1 when the socket or the
// thread cannot be made. A process starts one server; a second call returns 0.
int diag_initServerMain(void);

// The server thread's routine; it does not return while the process runs.
void *diag_serverRunning(void *argument);

// Sends text (at most 1023 characters) to the sender of the message being handled
// as output of a server command. Only meaningful on the server thread.
void diag_serverPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Every message the server handles is one unit of work of a hang watch, so a
// handler that stalls is reported. The platform keeps no watch of its own: the
// program that has one installs it here, whole. With none installed (or after
// an install of null slots) messages are handled unwatched.
typedef struct DiagFlowWatch {
    // Opens a unit of the module's flow 0 with a time-out in seconds; the
    // handle ends it, null when the unit is not watched.
    void *(*start)(u32 moduleId, u32 timeoutSeconds);
    void (*end)(void *handle);
} DiagFlowWatch;
void diag_setServerFlowWatch(DiagFlowWatch watch);

#ifdef __cplusplus
}
#endif

#endif
