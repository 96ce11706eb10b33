// Optional trace of the frames a process sends: one line per frame with the
// time, source and destination node, module, opcode, length and what the fault
// rules did to it.
#ifndef VORN_OUTSIDE_NODEFABRIC_FAULT_TRACE_H
#define VORN_OUTSIDE_NODEFABRIC_FAULT_TRACE_H

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/types.h"

class FaultTrace {
public:
    FaultTrace() = default;
    ~FaultTrace();
    FaultTrace(const FaultTrace &) = delete;
    FaultTrace &operator=(const FaultTrace &) = delete;

    // Opens (appending) or, for an empty path, closes the trace. The file is
    // opened without following a link. 0 or -1.
    int open(const std::string &path);
    void line(u16 from, u16 to, u16 module, u64 opcode, u32 length, const char *action);

private:
    std::mutex mu_;
    FILE *file_ = nullptr;
    std::string path_;
};

#endif
