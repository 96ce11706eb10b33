/*
 * Turns a KeptState into one line of text and back, and loads and saves that line as a file.
 * Parsing is strict: the four keys must come in order and each value must be in range. Saving
 * writes a neighbouring file and renames it into place, so a reader of the path meets either the
 * old content or the new.
 */
#include "tools/vorn_monitor/monitor_state.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <sstream>
#include <vector>

namespace vornmonitor {

namespace {

// Ample for a valid line: the longest, with a ten-digit epoch, both nodes -1 and current=0xff,
// takes 49 bytes with its line break.
constexpr size_t kMaxStateBytes = 256;

std::string nodeText(u16 node) { return node == kNoNode ? "-1" : std::to_string(node); }

// A node 0 to 7, or -1 for none.
bool parseNode(std::string_view text, u16 *node)
{
    // Tested before the number is parsed, because from_chars takes no minus sign for an unsigned
    // value; "-2" therefore fails below.
    if (text == "-1") {
        *node = kNoNode;
        return true;
    }
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v >= kMaxServerNodes) {
        return false;
    }
    *node = static_cast<u16>(v);
    return true;
}

// The whole text must be digits that fit 32 bits: 4294967296 is refused. *out can change even on
// failure, as "5x" stores 5, so callers should pass a scratch value.
bool parseNumber(std::string_view text, int base, u32 *out)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::string formatKeptState(const KeptState &state)
{
    char current[16];
    snprintf(current, sizeof(current), "0x%x", state.current);
    return "epoch=" + std::to_string(state.epoch) + " master=" + nodeText(state.master) +
           " slave=" + nodeText(state.slave) + " current=" + current + "\n";
}

bool parseKeptState(const std::string &text, KeptState *state)
{
    std::string line = text;
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    if (line.find('\n') != std::string::npos) {
        return false;
    }
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    static const char *const keys[] = {"epoch=", "master=", "slave=", "current="};
    if (words.size() != std::size(keys)) {
        return false;
    }
    std::string_view values[std::size(keys)];
    for (size_t i = 0; i < std::size(keys); ++i) {
        if (words[i].rfind(keys[i], 0) != 0) {
            return false;
        }
        values[i] = std::string_view(words[i]).substr(strlen(keys[i]));
    }
    // Filled in first and copied only when every field is good, so a refused line leaves *state
    // untouched.
    KeptState read;
    std::string_view current = values[3];
    // The "0x" is required, then cut off, since from_chars does not accept it in base 16. The
    // limit is 1 << 8 = 0x100, so 0xff is the largest map.
    if (!parseNumber(values[0], 10, &read.epoch) || !parseNode(values[1], &read.master) ||
        !parseNode(values[2], &read.slave) || current.rfind("0x", 0) != 0 ||
        !parseNumber(current.substr(2), 16, &read.current) || read.current >= (1u << kMaxServerNodes)) {
        return false;
    }
    *state = read;
    return true;
}

int loadKeptState(const std::string &path, KeptState *state, std::string *err)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return 1;
        }
        *err = path + ": " + strerror(errno);
        return -1;
    }
    // One byte more than allowed, so an oversized file shows up as 257 bytes read and is refused
    // rather than cut short.
    char buf[kMaxStateBytes + 1];
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    if (n < 0 || static_cast<size_t>(n) > kMaxStateBytes ||
        !parseKeptState(std::string(buf, static_cast<size_t>(n)), state)) {
        *err = path + " is not a kept monitor state";
        return -1;
    }
    return 0;
}

int saveKeptState(const std::string &path, const KeptState &state, std::string *err)
{
    std::string text = formatKeptState(state);
    std::string tmp = path + ".new";
    // A run stopped midway may have left this file, and O_EXCL would then make the open fail.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = tmp + ": " + strerror(errno);
        return -1;
    }
    // A short write counts as failure, and the data is synced before the rename so that the new
    // name never stands for unwritten content.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    // close comes first in the condition so that it runs even when the write failed.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *err = path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

}  // namespace vornmonitor
