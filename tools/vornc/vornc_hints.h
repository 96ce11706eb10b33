// What vornc adds to the server's answers of whole-database commands and of
// writes, where a code's general words alone would send a user the wrong
// way: what an import did to the database, why an export or an instance
// command was refused, the commands' own words for a code, and the bytes a
// key or column holds when a write did not fit.
#ifndef VORN_TOOLS_VORNC_VORNC_HINTS_H
#define VORN_TOOLS_VORNC_VORNC_HINTS_H

#include <string>
#include <vector>

#include "platform/types.h"
#include "tools/vornc/vornc_objects.h"

namespace vornc {

// The import asked: one database by name (and whether the cluster had it
// before), or every database of the package.
struct ImportAsked {
    bool all = false;
    std::string name;
    bool existed = false;
};

// What an import did, from its answer: the opcode the answer came with
// (the error opcode for a refusal before anything was done, the import's
// own once its steps ran), its code and the database a server answered busy
// for when the answer names one. "" when nothing more is known.
std::string importOutcome(u64 answerOpcode, s32 code, const ImportAsked &asked, const std::string &busyDb = "");

// Why an export of one database by name was refused; "" when the code
// says enough.
std::string exportRefusalHint(const std::string &name, s32 code);
// An export by name of a virtual database, which vornc tells before it
// asks (the server knows only the real databases behind it).
std::string virtualNotExported(const std::string &name);

// The commands with words of their own for some answers.
enum class ManageCommand { BACKUP_CFG, RESTORE_CFG };
// The words of a command's answer (by the answer's opcode and code), or null
// when the code's general words hold.
const char *manageOwnWords(ManageCommand command, u64 answerOpcode, s32 code);

// Why a node refused a stop, start or restart sent with the option (0 one
// named database, 1 every database at once); "" when the code says enough.
std::string instanceRefusalHint(u32 option, s32 code);

// Why a request naming a database (a create also its type) was refused
// with 20 when the name is one the server keeps for itself, or the create
// is of a type whose databases only the server makes ("" otherwise; pass
// an empty type for any request but a create).
std::string ownDbRefusalHint(const std::string &dbName, const std::string &createdType, s32 code);

// A cell of a write as vornc sends it.
struct WrittenCell {
    std::string column;
    std::string value;
};
// Why a refused write (code 20) did not fit, as far as the descriptions
// tell: the key or a value longer than its column holds ("column value
// holds 256 bytes; the value is 286 bytes", "key column k holds 32 bytes;
// the key is 40 bytes"). "" when every length fits or
// the table is not described.
std::string explainTooLong(const std::vector<ObjectType> &types, const std::string &table, const std::string &key,
                           const std::vector<WrittenCell> &cells, s32 code);

}  // namespace vornc

#endif
