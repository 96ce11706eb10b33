#include "tools/ballot_node/apply_file.h"

#include <ctype.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace ballot_node {

uint64_t valueHash(std::string_view value)
{
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : value) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

uint64_t valueId(std::string_view value)
{
    if (value.substr(0, 3) != "id=") {
        return UINT64_MAX;
    }
    uint64_t id = 0;
    size_t i = 3;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; i++) {
        id = id * 10 + static_cast<uint64_t>(value[i] - '0');
    }
    return i < value.size() && value[i] == ';' && i > 3 ? id : UINT64_MAX;
}

std::string makeValue(uint64_t id, size_t size)
{
    std::string v = "id=" + std::to_string(id) + ";";
    while (v.size() < size) {
        v.push_back(static_cast<char>('a' + (id + v.size()) % 26));
    }
    return v;
}

ApplyFile::~ApplyFile()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool ApplyFile::open(const std::string &path)
{
    // A line torn by a kill is cut off before appending behind it.
    {
        std::ifstream in(path, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t keep = all.rfind('\n');
        keep = keep == std::string::npos ? 0 : keep + 1;
        if (in && keep != all.size() && truncate(path.c_str(), static_cast<off_t>(keep)) != 0) {
            return false;
        }
    }
    std::vector<ApplyRecord> existing;
    if (!readAll(path, &existing)) {
        return false;
    }
    last_ = existing.empty() ? 0 : existing.back().version;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd_ >= 0;
}

bool ApplyFile::append(const ApplyRecord &r)
{
    char line[80];
    int n = snprintf(line, sizeof(line), "%" PRIu64 " %016" PRIx64 " %" PRIu64 "\n", r.version, r.hash, r.id);
    // One write per line: a killed process leaves whole lines or a torn last one.
    if (n <= 0 || write(fd_, line, static_cast<size_t>(n)) != n) {
        return false;
    }
    last_ = r.version;
    return true;
}

bool ApplyFile::readAll(const std::string &path, std::vector<ApplyRecord> *out)
{
    out->clear();
    std::ifstream in(path);
    if (!in) {
        return true;  // no file yet: nothing applied
    }
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) {
            break;  // a last line without its newline was torn by a kill
        }
        std::istringstream ls(line);
        ApplyRecord r;
        std::string hash;
        if (!(ls >> r.version >> hash >> r.id) || hash.size() != 16) {
            return false;
        }
        // A damaged hash field is a damaged file, reported like any other.
        for (unsigned char c : hash) {
            if (!isxdigit(c)) {
                return false;
            }
        }
        r.hash = strtoull(hash.c_str(), nullptr, 16);
        out->push_back(r);
    }
    return true;
}

}  // namespace ballot_node
