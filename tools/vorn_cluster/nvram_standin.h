// The NVRAM adapter of a node. A node's server expects its write-cache file
// system mounted from "/dev/nvram_adapter" at "/ORX/vorn/nvram" and checks how
// full it is several times a second. Here a small memory file system named
// after the device stands for it: the supervisor mounts one per node beside
// the node's directory, and each start of the node binds it over
// /ORX/vorn/nvram, so its content outlives a node's kill and restart as the
// adapter's would. At "down" the content is saved in the node directory and
// the next "up" puts it back, as an adapter kept powered would.
#ifndef VORN_TOOLS_VORN_CLUSTER_NVRAM_STANDIN_H
#define VORN_TOOLS_VORN_CLUSTER_NVRAM_STANDIN_H

#include <string>
#include <vector>

#include "platform/types.h"

namespace vorncluster {

constexpr const char *kNvramDevice = "/dev/nvram_adapter";
// The adapter's size; the memory is only taken as files fill it.
constexpr const char *kNvramSize = "256m";

// Mounts the stand-in of node (when not mounted yet) and puts back what was
// saved. 0, or -1 with *err set.
int mountNvramStandIn(const std::string &dir, u32 node, std::string *err);

// Saves the content (when save) and unmounts. 0, or -1 with *err set; the
// mount is detached even when saving failed.
int unmountNvramStandIn(const std::string &dir, u32 node, bool save, std::string *err);

// The mount points of every NVRAM stand-in in a mountinfo text (the
// /proc/PID/mountinfo format), whichever cluster mounted it. A node started
// while another cluster runs would otherwise keep its own copy of that
// cluster's stand-ins after the other cluster's "down".
std::vector<std::string> nvramStandInMounts(const std::string &mountinfo);

} // namespace vorncluster

#endif
