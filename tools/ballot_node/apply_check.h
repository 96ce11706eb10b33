// The check of the apply files of a group of ballot_node members: what every
// member applied must be one history.
#ifndef VORN_TOOLS_BALLOT_NODE_APPLY_CHECK_H
#define VORN_TOOLS_BALLOT_NODE_APPLY_CHECK_H

#include <string>
#include <vector>

#include "tools/ballot_node/apply_file.h"

namespace ballot_node {

// Empty when the files hold one history, else what is wrong first: each file
// applies versions 1, 2, ... without a gap, no value (proposal id) twice, no
// version holds two values across the files, and every acknowledged record
// (what a leader applied before it was lost) is at its version in every file
// that reached that version, and some file reached it.
std::string checkApplied(const std::vector<std::vector<ApplyRecord>> &files,
                         const std::vector<ApplyRecord> &acknowledged = {});

}  // namespace ballot_node

#endif
