// The subsystem's neighbours as linked into vorn_server. Storage binds here
// once its instance queries, queues and operation rows are there; until then
// the absent answers hold and every database request is refused with "no
// such database".
#include "server/request/request_compose.h"
#include "server/request/request_env.h"

void bindVornRequestNeighbours() { installVornReqEnv(VornReqEnv{}); }
