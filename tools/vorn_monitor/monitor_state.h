// The file in which the stand-in monitor keeps its state between runs, as a
// cluster's monitor keeps its own: one line
//
//   epoch=E master=M slave=S current=0xC
//
// (M and S a node 0 to 7, or -1 for none; C the bit map of the nodes known to
// hold every decided write). It is replaced whole, so a monitor stopped at any
// moment leaves the last state or the one before, never a torn line.
#ifndef VORN_TOOLS_VORN_MONITOR_MONITOR_STATE_H
#define VORN_TOOLS_VORN_MONITOR_MONITOR_STATE_H

#include <string>

#include "tools/vorn_monitor/monitor_core.h"

namespace vornmonitor {

std::string formatKeptState(const KeptState &state);
// False for anything but one such line (the keys in that order, each once).
bool parseKeptState(const std::string &text, KeptState *state);

// 0 loaded, 1 no file there (nothing kept yet), -1 unreadable or malformed
// (*err says why). A link at path is not followed.
int loadKeptState(const std::string &path, KeptState *state, std::string *err);
// Writes a new file beside path and renames it over path once it is on disk.
int saveKeptState(const std::string &path, const KeptState &state, std::string *err);

}  // namespace vornmonitor

#endif
