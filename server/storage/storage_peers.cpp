/*
 * Reads and installs the process-wide table of calls into neighbouring subsystems.
 */
#include "server/storage/storage_peers.h"

VornStoragePeers absentStoragePeers() { return VornStoragePeers {}; }

const VornStoragePeers &storagePeers() { return VornSubsysTable<VornStoragePeers>::installed(); }

// Compares function pointers: any installed slot that is not the default counts.
bool isSchemaUpgradeServed() { return storagePeers().adoptSchemaTable != absentStoragePeers().adoptSchemaTable; }

u32 setStoragePeers(const VornStoragePeers *peers)
{
    return VornSubsysTable<VornStoragePeers>::install(peers != nullptr ? *peers : VornStoragePeers {});
}
