// The subsystem's neighbours as linked into vorn_server. Storage binds here
// once its instance queries, queues and operation rows are there; until then
// the absent answers hold and every database request is refused with "no
// such database".
#include "outside/sysfacts/sysfacts.h"
#include "server/request/request_compose.h"
#include "server/request/request_env.h"

void bindVornRequestNeighbours()
{
    VornReqEnv env{};
    env.getClusterUpgradeSrcVersion = [](char *buffer, u32 size) { return ::getClusterUpgradeSrcVersion(buffer, size); };
    installVornReqEnv(env);
}
