// Prints a consensus log file or an epoch file and says where it is damaged.
#ifndef VORN_TOOLS_PXLG_DUMP_H
#define VORN_TOOLS_PXLG_DUMP_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pxlg_dump {

enum Result {
    kSound = 0,         // every byte accounted for (a torn or unwritten tail included)
    kDamaged = 1,       // damage with valid data after it, or a bad header
    kUnreadable = 2,    // the file cannot be read
};

// Dumps the bytes of a log file; records are listed when verbose.
int dumpLogImage(const std::vector<uint8_t> &image, bool verbose, FILE *out);
int dumpEpochImage(const std::vector<uint8_t> &image, FILE *out);
// Reads path and dumps it as an epoch file when its name ends "-epoch.log".
int dumpFile(const std::string &path, bool verbose, FILE *out);

}  // namespace pxlg_dump

#endif
