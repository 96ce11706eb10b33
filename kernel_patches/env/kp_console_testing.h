// Console commands in logic tests: a command function runs with the arguments
// given, as the debug console hands them over, on a cleared console.
#pragma once

#include "kernel_patches/env/kp_testing.h"

#include <string>
#include <vector>

namespace kp {

inline void runConsole(void (*command)(int argc, char **argv), std::vector<std::string> args)
{
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	services().console.clear();
	command(static_cast<int>(argv.size()), argv.data());
}

}  // namespace kp
