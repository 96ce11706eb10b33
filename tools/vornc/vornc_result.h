// The result codes of the server's answers in words: one table from code to
// name and meaning, so every command says what was refused and why.
#ifndef VORN_TOOLS_VORNC_VORNC_RESULT_H
#define VORN_TOOLS_VORNC_VORNC_RESULT_H

#include <string>

#include "platform/types.h"

namespace vornc {

// The name of a result code ("VORN_ERR_KEY_EXIST"), or "unknown".
const char *resultCodeName(s32 code);
// What the code means, for a reader ("the record key to insert already
// exists"), or "no meaning is known for this code".
const char *resultCodeWords(s32 code);
// "error NAME (CODE): words".
std::string describeResultCode(s32 code);

// The rule every database name follows (the server's), said where a name
// was refused.
const char *dbNameRuleWords();

// A status answer in words: "state 3 normal (serving master)"; the names are
// those vorn_cluster status gives the states the nodes report.
std::string describeStatusAnswer(u16 state);

// A time in seconds since 1970 as the local date and time with its zone,
// and the seconds: "2026-12-17 19:56:34 UTC (1797537394 s since 1970)".
std::string describeTime(u64 seconds);

// The answer to the schema-version query: the version and the server's
// time in words.
std::string describeSchemaVersion(u32 version, u64 seconds);

// The answer to the log-status query in words: whether every database's
// applied (snapshot) version equals its agreed (consensus) version.
std::string describeLogStatus(s32 status);

}  // namespace vornc

#endif
