// The apply file of a ballot_node: one line per value the node has applied,
// "version hash id", in the order the library delivered them.
#ifndef VORN_TOOLS_BALLOT_NODE_APPLY_FILE_H
#define VORN_TOOLS_BALLOT_NODE_APPLY_FILE_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace ballot_node {

struct ApplyRecord {
    uint64_t version = 0;
    uint64_t hash = 0;
    uint64_t id = 0;
};

// FNV-1a of a value's bytes.
uint64_t valueHash(std::string_view value);
// The proposal id a value was built with ("id=<n>;..."), or UINT64_MAX.
uint64_t valueId(std::string_view value);
std::string makeValue(uint64_t id, size_t size);

class ApplyFile {
public:
    ~ApplyFile();
    // Opens (creating) the file for appending; false on failure.
    bool open(const std::string &path);
    bool append(const ApplyRecord &r);
    uint64_t lastVersion() const { return last_; }

    // Every record of a file; false when a line is malformed.
    static bool readAll(const std::string &path, std::vector<ApplyRecord> *out);

private:
    int fd_ = -1;
    uint64_t last_ = 0;
};

}  // namespace ballot_node

#endif
