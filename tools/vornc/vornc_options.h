// Command-line options of vornc: numbers with the range their field can hold,
// so that a value too large for its field is refused rather than cut.
#ifndef VORN_TOOLS_VORNC_VORNC_OPTIONS_H
#define VORN_TOOLS_VORNC_VORNC_OPTIONS_H

#include <string>
#include <vector>

namespace vornc {

enum class OptionResult {
    ABSENT,  // the option is not among the arguments; *out is unchanged
    TAKEN,   // option and value removed from the arguments, *out set
    BAD,     // the value is missing, no plain number, or outside [min, max]
};

// A whole number in decimal, or hexadecimal with 0x; no sign, no spaces.
bool parseOptionNumber(const std::string &text, unsigned long long *out);

// Takes "NAME VALUE" out of args.
OptionResult takeNumberOption(std::vector<std::string> &args, const char *name, unsigned long long min,
                              unsigned long long max, unsigned long long *out);

}  // namespace vornc

#endif
