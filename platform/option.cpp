/*
 * Splits an argument vector into options, one result per call, resuming from optind and nextchar
 * in the caller's GetoptState. _getopt_internal deals with the end of the arguments, "--" and
 * non-options itself, then hands the word to longOption or shortOption; shortOption may pass "-W"
 * on to wordOption. The helpers leave an argument in optarg, the offending option in optopt and
 * any text in message. DBG_GetOpt rebuilds a full state from a smaller record on each call, so no
 * position inside a word survives there.
 */
#include "platform/option.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// Built on the stack for each call to carry its arguments to the helpers; the parse position lives
// behind st.
struct Parse {
    GetoptState *st;
    int argc;
    char **argv;
    const char *optstring; // without its ordering prefix
    bool printErrors;
    bool colonMode; // a missing argument returns ':' rather than '?'
    const GetoptLongOption *longopts;
    int *longindex;
    bool longOnly;
};

void setMessage(const Parse &p, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The text is cut to the message field, 79 characters and the terminator. When errors are silent,
// the empty text set at the start of the call stays.
void setMessage(const Parse &p, const char *format, ...)
{
    if (!p.printErrors) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    vsnprintf(p.st->message, sizeof(p.st->message), format, ap);
    va_end(ap);
}

const char *progName(const Parse &p)
{
    return p.argv[0] != nullptr ? p.argv[0] : "";
}

int missingArgument(const Parse &p)
{
    return p.colonMode ? ':' : '?';
}

// Look at ambiguous before found: an ambiguous result still has found set to the first row that
// matched.
struct Match {
    const GetoptLongOption *found = nullptr;
    int index = -1;
    bool ambiguous = false;
};

// An exact name always wins; otherwise a unique abbreviation. Abbreviations of
// several names are ambiguous when the names differ in what they do (any
// second match counts in long-only mode).
Match findLong(const Parse &p, const char *name, size_t nameLen)
{
    Match m;
    int i = 0;
    for (const GetoptLongOption *o = p.longopts; o->name != nullptr; ++o, ++i) {
        // strncmp alone proves only a prefix, so the length is compared too: "val" agrees with
        // "value" over 3 characters, but 5 is not 3. This pass has to finish before abbreviations
        // are tried, since the exact row may stand after a longer name.
        if (strncmp(o->name, name, nameLen) == 0 && strlen(o->name) == nameLen) {
            m.found = o;
            m.index = i;
            return m;
        }
    }
    i = 0;
    for (const GetoptLongOption *o = p.longopts; o->name != nullptr; ++o, ++i) {
        if (strncmp(o->name, name, nameLen) != 0) {
            continue;
        }
        // The first matching row is kept. With "color" and "colour" sharing has_arg, flag and val,
        // "col" resolves to whichever comes first in the table.
        if (m.found == nullptr) {
            m.found = o;
            m.index = i;
        } else if (p.longOnly || m.found->has_arg != o->has_arg || m.found->flag != o->flag ||
                   m.found->val != o->val) {
            m.ambiguous = true;
        }
    }
    return m;
}

// Reached only after a successful match, so on an error *longindex keeps what the caller put
// there.
int finishLong(const Parse &p, const Match &m)
{
    if (p.longindex != nullptr) {
        *p.longindex = m.index;
    }
    if (m.found->flag != nullptr) {
        *m.found->flag = m.found->val;
        return 0;
    }
    return m.found->val;
}

// An argument beginning with "--" (or "-" in long-only mode). Returns -1 when, in
// long-only mode, the text should be read as short options instead.
int longOption(const Parse &p, const char *dashes)
{
    GetoptState *st = p.st;
    char *name = st->nextchar;
    char *nameEnd = name;
    while (*nameEnd != '\0' && *nameEnd != '=') {
        ++nameEnd;
    }
    Match m = findLong(p, name, static_cast<size_t>(nameEnd - name));
    if (m.ambiguous) {
        setMessage(p, "Error %s: option `%s' is ambiguous", progName(p), p.argv[st->optind]);
        // Moves to the end of the word, so the next call sees it as used up and starts on a new
        // argument.
        st->nextchar += strlen(st->nextchar);
        st->optind++;
        st->optopt = 0;
        return '?';
    }
    if (m.found == nullptr) {
        bool twoDashes = dashes[1] == '-';
        // Falling back to short options needs long-only mode, a single dash and a first letter
        // found in the option string. With "a:", "-ab" falls back; with an empty option string,
        // "-zz" is an error.
        if (!p.longOnly || twoDashes || strchr(p.optstring, *name) == nullptr) {
            if (twoDashes) {
                setMessage(p, "Error %s: unrecognized option `--%s'", progName(p), name);
            } else {
                setMessage(p, "Error %s: unrecognized option `%c%s'", progName(p), p.argv[st->optind][0], name);
            }
            st->nextchar = nullptr;
            st->optind++;
            st->optopt = 0;
            return '?';
        }
        // optind and nextchar are still as they were on entry, which lets the caller read the same
        // word again.
        return -1;
    }
    // The word counts as consumed from here on, which is why the messages below name it through
    // optind - 1.
    st->optind++;
    st->nextchar = nullptr;
    if (*nameEnd != '\0') {
        if (m.found->has_arg != GETOPT_NO_ARGUMENT) {
            // "--value=" gives an empty string here, not null.
            st->optarg = nameEnd + 1;
        } else {
            if (dashes[1] == '-') {
                setMessage(p, "Error %s: option `--%s' doesn't allow an argument", progName(p), m.found->name);
            } else {
                setMessage(p, "Error %s: option `%c%s' doesn't allow an argument", progName(p),
                           p.argv[st->optind - 1][0], m.found->name);
            }
            st->optopt = m.found->val;
            return '?';
        }
    } else if (m.found->has_arg == GETOPT_REQUIRED_ARGUMENT) {
        // The next word is taken whatever it looks like, even with a leading dash. An optional
        // argument doesn't get here: it has to follow '='.
        if (st->optind < p.argc) {
            st->optarg = p.argv[st->optind++];
        } else {
            setMessage(p, "Error %s: option `%s' requires an argument", progName(p), p.argv[st->optind - 1]);
            st->optopt = m.found->val;
            return missingArgument(p);
        }
    }
    return finishLong(p, m);
}

// "-W name" read as "--name" when the option string holds "W;".
int wordOption(const Parse &p, int c)
{
    GetoptState *st = p.st;
    // For "-Wvalue=9" the name is the rest of this word, which still has to be stepped over. For
    // "-W value", shortOption has already moved optind to the next word.
    if (*st->nextchar != '\0') {
        st->optarg = st->nextchar;
        st->optind++;
    } else if (st->optind == p.argc) {
        setMessage(p, "Error %s: option requires an argument -- %c", progName(p), c);
        st->optopt = c;
        return missingArgument(p);
    } else {
        st->optarg = p.argv[st->optind++];
    }
    char *name = st->optarg;
    char *nameEnd = name;
    while (*nameEnd != '\0' && *nameEnd != '=') {
        ++nameEnd;
    }
    st->nextchar = name;
    Match m = findLong(p, name, static_cast<size_t>(nameEnd - name));
    if (m.ambiguous) {
        setMessage(p, "Error %s: option `-W %s' is ambiguous", progName(p), name);
        st->nextchar = nullptr;
        st->optopt = 0;
        return '?';
    }
    if (m.found == nullptr) {
        st->nextchar = nullptr;
        // optarg still holds the word and optind is past it, so the caller has what it needs to
        // handle it.
        return 'W'; // left to the caller
    }
    st->nextchar = nullptr;
    if (*nameEnd != '\0') {
        if (m.found->has_arg != GETOPT_NO_ARGUMENT) {
            st->optarg = nameEnd + 1;
        } else {
            setMessage(p, "Error %s: option `-W %s' doesn't allow an argument", progName(p), m.found->name);
            st->optopt = m.found->val;
            return '?';
        }
    } else if (m.found->has_arg == GETOPT_REQUIRED_ARGUMENT) {
        if (st->optind < p.argc) {
            st->optarg = p.argv[st->optind++];
        } else {
            setMessage(p, "Error %s: option `%s' requires an argument", progName(p), p.argv[st->optind - 1]);
            st->optopt = m.found->val;
            return missingArgument(p);
        }
    } else {
        // optarg held the long option's name until now and must not be returned as its argument.
        st->optarg = nullptr;
    }
    return finishLong(p, m);
}

int shortOption(const Parse &p)
{
    GetoptState *st = p.st;
    char c = *st->nextchar++;
    // strchr would match the terminator of the option string for a null character, hence the test.
    const char *optSpec = c != '\0' ? strchr(p.optstring, c) : nullptr;
    bool lastInArgument = *st->nextchar == '\0';
    if (lastInArgument) {
        // The word is finished, so optind already points at the next one. Branches below that take
        // the rest of a word have to advance it themselves.
        st->optind++;
    }
    // ':' and ';' are marks within the option string, so finding them there doesn't make them
    // options.
    if (optSpec == nullptr || c == ':' || c == ';') {
        setMessage(p, "Error %s: invalid option -- %c", progName(p), c);
        st->optopt = static_cast<unsigned char>(c);
        return '?';
    }
    // Without a long-option table, "W;" leaves W an option that takes no argument.
    if (optSpec[0] == 'W' && optSpec[1] == ';' && p.longopts != nullptr) {
        return wordOption(p, c);
    }
    if (optSpec[1] == ':') {
        if (optSpec[2] == ':') { // optional: only the rest of this argument
            if (!lastInArgument) {
                st->optarg = st->nextchar;
                st->optind++;
            } else {
                st->optarg = nullptr;
            }
        } else if (!lastInArgument) {
            st->optarg = st->nextchar;
            st->optind++;
        } else if (st->optind == p.argc) {
            setMessage(p, "Error %s: option requires an argument -- %c", progName(p), c);
            st->optopt = static_cast<unsigned char>(c);
            st->nextchar = nullptr;
            return missingArgument(p);
        } else {
            st->optarg = p.argv[st->optind++];
        }
        st->nextchar = nullptr;
        return static_cast<unsigned char>(c);
    }
    if (!lastInArgument) {
        // An option without argument must stand alone in its argument.
        st->optopt = static_cast<unsigned char>(c);
        // The rest of the word is dropped: "-ab" with "ab" returns '?' with optopt 'a' and no
        // message, and the next call starts at the following word.
        st->nextchar = nullptr;
        st->optind++;
        return '?';
    }
    return static_cast<unsigned char>(c);
}

} // namespace

extern "C" {

int _getopt_internal(GetoptState *state, int argc, char **argv, const char *optstring,
                     const GetoptLongOption *longopts, int *longindex, int long_only)
{
    if (state == nullptr || argv == nullptr || optstring == nullptr || argc < 1) {
        return -1;
    }
    Parse p{state, argc, argv, optstring, optstring[0] != ':', false, longopts, longindex, long_only != 0};
    state->optarg = nullptr;
    // Cleared on each call, unlike optopt, which keeps the value of an earlier error.
    state->message[0] = '\0';
    // A zero-filled state starts at 1, past the program name. A non-zero optind in an
    // uninitialized state is kept as the starting point, which DBG_GetOpt depends on.
    if (state->optind == 0 || state->initialized == 0) {
        if (state->optind == 0) {
            state->optind = 1;
        }
        state->first_nonopt = state->optind;
        state->last_nonopt = state->optind;
        state->nextchar = nullptr;
        state->initialized = 1;
    }
    // The ordering belongs to the option string, so it is read on every call.
    bool requireOrder = optstring[0] == '+';
    // '-' is accepted and skipped without further effect, as non-options come back in place
    // anyway.
    if (optstring[0] == '+' || optstring[0] == '-') {
        ++p.optstring;
    }
    p.colonMode = p.optstring[0] == ':';

    if (state->nextchar == nullptr || *state->nextchar == '\0') {
        // Keeps argv from being indexed out of range, including by a negative index that
        // DBG_GetOpt gets from a large unsigned one.
        if (state->optind < 1 || state->optind > argc) {
            return -1;
        }
        if (state->optind != argc && strcmp(argv[state->optind], "--") == 0) {
            state->optind++;
            state->first_nonopt = state->last_nonopt = state->optind;
            return -1;
        }
        if (state->optind == argc || argv[state->optind] == nullptr) {
            return -1;
        }
        char *arg = argv[state->optind];
        if (arg[0] != '-' || arg[1] == '\0') {
            // optind isn't advanced, so the caller finds the non-option there and a repeated call
            // gives -1 again.
            if (requireOrder) {
                return -1;
            }
            state->optarg = argv[state->optind++];
            state->first_nonopt = state->last_nonopt = state->optind;
            return 1;
        }
        if (longopts != nullptr) {
            if (arg[1] == '-') {
                state->nextchar = arg + 2;
                return longOption(p, "--");
            }
            // In long-only mode a lone known letter such as "-v" goes straight to the short
            // options; longer words and unknown letters are tried as long names first.
            if (p.longOnly && (arg[2] != '\0' || strchr(p.optstring, arg[1]) == nullptr)) {
                state->nextchar = arg + 1;
                int code = longOption(p, "-");
                if (code != -1) {
                    return code;
                }
            }
        }
        state->nextchar = arg + 1;
    }
    return shortOption(p);
}

int open_getopt(GetoptState *state, int argc, char **argv, const char *optstring)
{
    return _getopt_internal(state, argc, argv, optstring, nullptr, nullptr, 0);
}

int DBG_GetOpt(int argc, char **argv, const char *optstring, DbgOptState *record)
{
    if (optstring == nullptr || record == nullptr) {
        return -1;
    }
    // The old text is wiped even when an earlier error ends the call below, so a caller has to use
    // the message before calling again.
    record->message[0] = '\0';
    if (record->optopt != 0) {
        return -1;
    }
    GetoptState state;
    // nextchar starts null, so each call begins at the start of a word. That works because
    // shortOption returns an option letter only once its whole word is used up.
    memset(&state, 0, sizeof(state));
    state.optarg = record->optarg;
    state.optind = static_cast<int>(record->optind);
    int rc = open_getopt(&state, argc, argv, optstring);
    record->optarg = state.optarg;
    record->optind = static_cast<u32>(state.optind);
    record->optopt = static_cast<s8>(state.optopt);
    memcpy(record->message, state.message, sizeof(record->message));
    record->message[sizeof(record->message) - 1] = '\0';
    return rc;
}

} // extern "C"
