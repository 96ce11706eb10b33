// Entry points of the virtual-database layer that the server core calls.
//
// How virtual databases plug in: server/virtual builds one VornVirtualOps
// with its own functions (slots it does not fill may stay null and keep their
// absent answer) and the composition root server/main/vorn_compose.cpp, calls
// registerVornVirtualOps(table) in composeVornServer() before the init table
// runs. Its rows ("init virManager", "vir db upgrade", "start virManager ok")
// go into the tables of that same file.
//
// The absent answers: no request targets a virtual database, so every message
// is left to the front end (0, not taken); an imported virtual metadata
// database has nothing of this server's to take, so it stays as imported (0),
// and there is no registry to read again after an import (0).
#ifndef VORN_SERVER_CORE_VIRTUAL_OPS_H
#define VORN_SERVER_CORE_VIRTUAL_OPS_H

#include "platform/types.h"
#include "server/core/subsys_ops.h"

struct VornVirtualOps {
    // Sets *taken when the layer took the message over; a non-zero result
    // with the message not taken is answered by the front end.
    s32 (*checkMsgOperateVirDb)(void *msg, u32 length, u32 opcode, bool *taken) =
        [](void *, u32, u32, bool *taken) {
            *taken = false;
            return 0;
        };
    // Rewrites the real-database ids of an imported virtual metadata database,
    // copied into dir, to this server's: 0, or the first failure (which fails
    // the import).
    s32 (*startCheckVirDbImportUpdate)(const char *dir) = [](const char *) { return 0; };
    // On the master, once an import has restarted the databases it brought:
    // the registry of virtual databases and their check tables are read
    // again from the metadata and real databases now served. 0, or the first
    // failure.
    s32 (*reloadAfterImport)() = [] { return 0; };
    // A virtual database of the name: VORN_ERR_DB_EXIST when it is created,
    // VORN_ERR_IN_PROCESS while it is being created or deleted, else 0 (and
    // always 0 without the layer). An ordinary create asks it after claiming
    // its name, so one name never names two databases.
    s32 (*virDbNameTaken)(const char *name) = [](const char *) { return 0; };
};

using VornVirtualTable = VornSubsysTable<VornVirtualOps>;

inline const VornVirtualOps &vornVirtual() { return VornVirtualTable::installed(); }
// Installs the table whole; returns the number of null slots that kept their
// absent answer.
inline u32 registerVornVirtualOps(const VornVirtualOps &ops) { return VornVirtualTable::install(ops); }

#endif
