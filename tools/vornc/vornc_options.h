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

// The first of words that is an option ("--" and a name) the usage line of
// a command does not show, or "" when there is none. An option the usage
// shows takes the words its placeholders name ("--where COLUMN OP VALUE"
// takes three), so a value written like an option is not taken for one.
std::string unknownOption(const std::string &usage, const std::vector<std::string> &words);

}  // namespace vornc

#endif
