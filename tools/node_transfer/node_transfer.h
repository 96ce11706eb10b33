// The stand-in of the file transfer between nodes (the node's
// os_put_file.sh and os_get_file.sh): the nodes of a local cluster share one
// machine, so a transfer is a copy between node roots. It is a program of
// its own rather than a shell script because a node that takes in many
// databases runs it twice a database, and a shell that then starts cp costs
// two program starts a transfer.
//
// Its files lie beside it in <root>/ORX/script/ (or VORN_STUB_DIR), as the
// stand-in scripts' do: calls.log gets one line a call (its name and
// arguments), fail.conf names the scripts that fail (with an exit status,
// 1 by default), and nodes.map ("<address> <node root>" lines, written by
// the launcher) names the root of each address; an address it does not name
// is this node. A node's own directories, /ORX and /startup_disk, lie under
// its root; every other path is the machine's, the same file on every node.
#ifndef TOOLS_NODE_TRANSFER_NODE_TRANSFER_H
#define TOOLS_NODE_TRANSFER_NODE_TRANSFER_H

#include <string>
#include <vector>

namespace node_transfer {

// Where the program's files lie and which name it was started under.
struct Place {
    std::string name;      // os_put_file.sh or os_get_file.sh
    std::string stubDir;   // the directory of calls.log, fail.conf, nodes.map
    std::string root;      // this node's root ("" for the machine's)
};

// The place of a program started as argv0 from cwd; stubDirSetting and
// nameSetting (VORN_STUB_DIR, VORN_STUB_NAME) win when not empty.
Place placeOf(const std::string &argv0, const std::string &cwd, const std::string &stubDirSetting,
              const std::string &nameSetting);

// A node's path (its root in root) as this machine reaches it.
std::string nodePath(const std::string &root, const std::string &path);

// The root nodes.map names for address, or "" when it names none.
std::string rootOf(const std::string &nodesMapText, const std::string &address);

// The exit status fail.conf asks of name, or 0.
int failStatus(const std::string &failConfText, const std::string &name);

// Runs one transfer: args are address, source path, destination directory
// and count. 0 when copied; 2 for bad arguments; 1 when the source is no
// file or the copy fails; a status fail.conf asks.
int runTransfer(const Place &place, const std::vector<std::string> &args);

// Installs the program at program in scriptDir under the names a node runs
// its transfers by; false (and why in err) when it cannot.
bool installTransferProgram(const std::string &program, const std::string &scriptDir, std::string *err);

}  // namespace node_transfer

#endif
