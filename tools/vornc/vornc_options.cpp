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

namespace {

bool looksLikeOption(const std::string &word) { return word.size() > 2 && word[0] == '-' && word[1] == '-'; }

// A word of a usage that stands for a value: capitals, digits and the
// separators of a list ("N", "COLUMN", "T1,T2"), no small letter.
bool isPlaceholder(const std::string &word)
{
    bool capital = false;
    for (char c : word) {
        if (islower(static_cast<unsigned char>(c))) {
            return false;
        }
        capital = capital || isupper(static_cast<unsigned char>(c));
    }
    return capital;
}

// The usage in words; brackets, bars and parentheses are words of their own,
// and each ends the values of the option before it.
std::vector<std::string> usageWords(const std::string &usage)
{
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) {
            out.push_back(word);
            word.clear();
        }
    };
    for (char c : usage) {
        if (isspace(static_cast<unsigned char>(c))) {
            flush();
        } else if (c == '[' || c == ']' || c == '(' || c == ')' || c == '|') {
            flush();
            out.emplace_back(1, c);
        } else {
            word.push_back(c);
        }
    }
    flush();
    return out;
}

}  // namespace

std::string unknownOption(const std::string &usage, const std::vector<std::string> &words)
{
    struct Known {
        std::string name;
        size_t values;
    };
    std::vector<Known> known;
    const std::vector<std::string> u = usageWords(usage);
    for (size_t i = 0; i < u.size(); i++) {
        if (!looksLikeOption(u[i])) {
            continue;
        }
        size_t values = 0;
        while (i + 1 + values < u.size() && isPlaceholder(u[i + 1 + values])) {
            values++;
        }
        known.push_back({u[i], values});
    }
    for (size_t i = 0; i < words.size(); i++) {
        if (!looksLikeOption(words[i])) {
            continue;
        }
        const Known *k = nullptr;
        for (const Known &row : known) {
            k = row.name == words[i] ? &row : k;
        }
        if (k == nullptr) {
            return words[i];
        }
        i += k->values;
    }
    return "";
}

}  // namespace vornc
