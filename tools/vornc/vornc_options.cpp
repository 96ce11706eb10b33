#include "tools/vornc/vornc_options.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

namespace vornc {

bool parseOptionNumber(const std::string &text, unsigned long long *out)
{
    // strtoull alone would take "-1" as the largest number and skip spaces.
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // Base 0 would read a leading zero as octal ("010" as 8): only "0x" picks
    // another base than ten.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

OptionResult takeNumberOption(std::vector<std::string> &args, const char *name, unsigned long long min,
                              unsigned long long max, unsigned long long *out)
{
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] != name) {
            continue;
        }
        unsigned long long v = 0;
        if (i + 1 >= args.size() || !parseOptionNumber(args[i + 1], &v) || v < min || v > max) {
            return OptionResult::BAD;
        }
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        *out = v;
        return OptionResult::TAKEN;
    }
    return OptionResult::ABSENT;
}

}  // namespace vornc
