// Cluster facilities of the array, one header per concern.
#ifndef VORN_OUTSIDE_NODEFABRIC_NODEFABRIC_H
#define VORN_OUTSIDE_NODEFABRIC_NODEFABRIC_H

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/cluster_queue.h"
#include "outside/nodefabric/node_bitmap.h"
#include "outside/nodefabric/node_identity.h"
#include "outside/nodefabric/rpm.h"
#include "outside/nodefabric/slow_timer.h"
#include "outside/nodefabric/state_machine.h"

#ifdef __cplusplus
#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/transport_endpoint.h"
#endif

#endif
