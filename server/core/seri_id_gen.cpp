/*
 * Fills the caller's id from the local node id and sid.
 */
#include "server/core/seri_id_gen.h"

#include "server/core/core_node.h"

void generateVORNSeriId(VornSeriId *id)
{
    makeVornSeriId(vornLocalNodeId(), vornLocalSid(), id);
}
