// Test seam: unit tests read their own device table instead of the node's.
#ifndef VORN_OUTSIDE_NVRAM_NVRAM_SEAM_H
#define VORN_OUTSIDE_NVRAM_NVRAM_SEAM_H

#include <string>

// An empty path restores NVRAM_DEVICE_TABLE_PATH.
void setNvramDeviceTablePathForTest(const std::string &path);

#endif
