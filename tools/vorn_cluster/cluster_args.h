// The launcher's command line: the cluster directory ("--dir DIR") may stand
// before the command or among the command's own words, and every invocation
// acts on the cluster it names, never on another one.
#ifndef VORN_TOOLS_VORN_CLUSTER_CLUSTER_ARGS_H
#define VORN_TOOLS_VORN_CLUSTER_CLUSTER_ARGS_H

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vorncluster {

// Takes every "--dir DIR" out of argv (the words after the program name) and
// gives the directory as written in *dir ("" when none was given) and the
// command with its other words in *rest. Words handed on to another program
// are left alone: the command after "exec NODE" and the program's words after
// up's "--program". Returns "" or, for a --dir without a directory or two
// different ones, a message for the user.
std::string takeDirOption(const std::vector<std::string> &argv, std::string *dir, std::vector<std::string> *rest);

// The words a command takes after its name, checked before it acts: "" when
// they fit, else a message naming the first word that does not. Commands
// whose words are checked where they are read (up, fault, exec, monitor,
// fsfault) pass here.
std::string checkCommandWords(const std::vector<std::string> &args);

// The first word that is an option the launcher does not know ('-' and
// more): before the command, among the words of a command of fixed shape
// (logs takes --output), or as the monitor's command. "" when there is none;
// the words of up, fault, fsfault and exec's command are read where they
// are used.
std::string unknownOptionWord(const std::vector<std::string> &args);

// The stand-in monitor's commands, as its control socket takes them.
extern const char kMonitorCommands[];

// What "monitor --help" prints: each of the monitor's commands and what it does.
extern const char kMonitorUsage[];

// Whether the words ask for the monitor's commands ("monitor --help" or "-h").
bool asksMonitorHelp(const std::vector<std::string> &args);

// The monitor's command (the words after "monitor"): "" when its first word
// is one of the monitor's commands, else a message naming the word and
// listing them.
std::string checkMonitorCommand(const std::vector<std::string> &args);

// The cluster's master node and the stand-in monitor's node from up's
// --master and --monitor-node (each absent when not given). The monitor runs
// on the master's node and elects that node first, so with a monitor either
// option names both, and two different nodes are refused in the options' own
// words; without one they are independent. Node 0 when neither is given.
// Returns "" or the refusal.
std::string masterAndMonitorNode(std::optional<u32> master, std::optional<u32> monitorNode, bool withMonitor,
                                 u32 *outMaster, u32 *outMonitorNode);

} // namespace vorncluster

#endif
