// One record written into an archive from a list of rows: the record's start
// with its opcode, then each row's items in order. The first failure stops
// the record and is logged with the names the builder gives, so every
// builder of one-record archives shares one sequence of steps and lines.
#ifndef VORN_SERVER_PROTO_ARCH_RECORD_WRITER_H
#define VORN_SERVER_PROTO_ARCH_RECORD_WRITER_H

#include <functional>
#include <initializer_list>

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

// A group of items of the record, and what its failure line names.
struct ArchRecordRow {
    std::function<s32(ARCHIVE_OBJ_S *)> write;  // returns the archive's last error
    const char *what = nullptr;                 // null: the record's own name
};

// How a builder names its record in failure lines:
// "<tag>start archive failed (error code:N) when create <what>." and
// "<tag>set db des archive failed (error code:N) when create <row what>.".
// The creation failure reads "create archive failed when create <what>.",
// or "create archive fail when create reply <what>." for a reply.
struct ArchRecordNames {
    const char *tag;
    const char *what;
    bool reply = false;
};

// Writes the record into archive (which stays the caller's). 0, or -1 after
// logging the step that failed.
s32 writeArchRecord(ARCHIVE_OBJ_S *archive, u64 opcode, const ArchRecordNames &names,
                    std::initializer_list<ArchRecordRow> rows);

// Takes a newly created archive (null when its creation failed) and writes
// the record: the archive, or null with the archive freed and the failure
// logged.
ARCHIVE_OBJ_S *newArchRecord(ARCHIVE_OBJ_S *archive, u64 opcode, const ArchRecordNames &names,
                             std::initializer_list<ArchRecordRow> rows);

#endif
