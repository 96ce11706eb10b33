// The platform layer's public interface: one header per concern, all exported
// with C linkage by vorn_server to the libraries it loads.
#ifndef VORN_PLATFORM_PLATFORM_H
#define VORN_PLATFORM_PLATFORM_H

#include "platform/types.h"
#include "platform/crc32c.h"
#include "platform/log.h"
#include "platform/file.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/file_cmd.h"
#include "platform/shell.h"
#include "platform/numeric.h"
#include "platform/db_name.h"
#include "platform/option.h"
#include "platform/timezone.h"

#include "platform/rbtree.h"
#include "platform/memory.h"
#include "platform/atomic.h"
#include "platform/bitmap.h"
#include "platform/netlink.h"
#include "platform/mmap_table.h"

#include "platform/console_msg.h"
#include "platform/console_server.h"
#include "platform/console_agent.h"

#endif
