/*
 * Compares the members' apply records with each other and with the acknowledged ones, returning a
 * text for the first disagreement or an empty string. One map of version to record, filled from
 * the acknowledgements and then file by file, carries the comparison.
 */
#include "tools/ballot_node/apply_check.h"

#include <stdint.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace ballot_node {

std::string checkApplied(const std::vector<std::vector<ApplyRecord>> &files,
                         const std::vector<ApplyRecord> &acknowledged)
{
    // The one value of each version: its id and hash, and the file it was first seen in.
    std::map<uint64_t, std::pair<const ApplyRecord *, size_t>> chosen;
    // Entered first, so a file that differs is reported against the acknowledgement; SIZE_MAX
    // marks an entry from no file.
    for (const ApplyRecord &r : acknowledged) {
        chosen.emplace(r.version, std::make_pair(&r, SIZE_MAX));
    }
    for (size_t n = 0; n < files.size(); n++) {
        const std::string node = "node " + std::to_string(n);
        std::set<uint64_t> ids;
        for (size_t i = 0; i < files[n].size(); i++) {
            const ApplyRecord &r = files[n][i];
            // Versions must run from 1 without gap or repeat: the record at index 2 must be
            // version 3.
            if (r.version != i + 1) {
                return node + " applied version " + std::to_string(r.version) + " at line " + std::to_string(i + 1);
            }
            if (!ids.insert(r.id).second) {
                return node + " applied value " + std::to_string(r.id) + " twice";
            }
            // An existing entry stays, so later files are compared with the first holder.
            auto ins = chosen.emplace(r.version, std::make_pair(&r, n));
            const ApplyRecord &c = *ins.first->second.first;
            if (!ins.second && (c.id != r.id || c.hash != r.hash)) {
                size_t where = ins.first->second.second;
                return "version " + std::to_string(r.version) + " holds value " + std::to_string(r.id) + " on " +
                       node + " but value " + std::to_string(c.id) + " " +
                       (where == SIZE_MAX ? std::string("acknowledged before") : "on node " + std::to_string(where));
            }
        }
    }
    // Files are gapless here, so the longest length is the highest applied version: with lengths 3
    // and 5, acknowledged 6 fails.
    size_t longest = 0;
    for (const auto &f : files) {
        longest = std::max(longest, f.size());
    }
    for (const ApplyRecord &r : acknowledged) {
        if (r.version > longest) {
            return "acknowledged version " + std::to_string(r.version) + " (value " + std::to_string(r.id) +
                   ") is applied by no member";
        }
    }
    return "";
}

}  // namespace ballot_node
