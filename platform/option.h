// Command-option parser of the console commands: the behaviour of the C
// library's getopt_long, but reentrant (all state in a caller's record) and with
// its diagnostics written into that record, because a command's output goes
// back to the operator's console, not to standard error. Arguments are never
// permuted: non-options come back in place as the code 1, unless the option
// string begins with "+", which stops at the first non-option.
#ifndef VORN_PLATFORM_OPTION_H
#define VORN_PLATFORM_OPTION_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GETOPT_MESSAGE_LEN 80

// Full parser state of _getopt_internal / open_getopt.
typedef struct tagGetoptState {
    char *optarg;
    int optind;
    int initialized;
    char *nextchar; // position inside the current argument
    int optopt;
    int first_nonopt;
    int last_nonopt;
    char message[GETOPT_MESSAGE_LEN];
} GetoptState;

// Caller's record of DBG_GetOpt; zero-fill it before the first call.
typedef struct tagDbgOptState {
    char *optarg;   // argument of the option just returned
    u32 optind;     // index of the next argument to look at
    s8 optopt;      // option character of the last error, 0 while there is none
    char message[GETOPT_MESSAGE_LEN]; // text of the last error, empty when none
} DbgOptState;

#define GETOPT_NO_ARGUMENT 0
#define GETOPT_REQUIRED_ARGUMENT 1
#define GETOPT_OPTIONAL_ARGUMENT 2

// Long-option table row; the table ends with a row whose name is null.
typedef struct tagGetoptLongOption {
    const char *name;
    u32 has_arg;
    int *flag;
    int val;
} GetoptLongOption;

// One step of parsing, as getopt_long (getopt_long_only when long_only is set):
// the option character, 1 for a non-option argument, '?' or ':' on an error,
// 'W' for "-W" when the option string holds "W;" and no long option matches, 0
// when a long option stored its value through flag, or -1 at the end.
int _getopt_internal(GetoptState *state, int argc, char **argv, const char *optstring,
                     const GetoptLongOption *longopts, int *longindex, int long_only);

// _getopt_internal without long options.
int open_getopt(GetoptState *state, int argc, char **argv, const char *optstring);

// One step through the caller's record. -1 for a null option string or record,
// and at once while the record's optopt reports an earlier error.
int DBG_GetOpt(int argc, char **argv, const char *optstring, DbgOptState *record);

#ifdef __cplusplus
}
#endif

#endif
