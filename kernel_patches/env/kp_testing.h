// What a logic test sees of the kernel environment and the services: the log
// and console lines written, the configuration store, the clock, the maps, the
// interface registry and the I/O queues, all reset by kp::reset().
#pragma once

#include "kernel_patches/outside/kservices/kservices.h"

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace kp {

struct LogLine {
	u32 mid, level, cls;
	std::string func;
	std::string text;
};

struct Queued {
	u32 mid;
	void *item;
	std::string queue;  // "start", "done" or "delay"
	u32 delayMs;
};

struct Services {
	std::vector<LogLine> log;
	std::vector<std::string> console;
	// (file, section, key) -> value; file "" is the running configuration.
	std::map<std::tuple<std::string, std::string, std::string>, std::string> config;
	bool modifyFails = false;
	u64 ms = 1000000;
	u64 ns = 1000000000000ULL;
	u16 localNid = 0;
	u64 normalMap = 0x3, onlineMap = 0x3;
	bool normalMapFails = false, onlineMapFails = false;
	s32 loopTimerResult = 0;
	u32 loopTimerCalls = 0;
	bool archiveFails = false;
	int archivesLive = 0;
	std::vector<void *> freedMessages;
	std::vector<std::tuple<u32, u32>> errorReports;
	std::map<std::pair<std::string, std::string>, void *> methods;
	std::vector<Queued> queued;
	s32 queueResult = 0;
	int allocFailures = 0;   // the next n allocReq calls fail
	int reqsLive = 0;
	u32 linked = 1;
	std::map<u32, s64> repStart, repBack;
	// Cyclic I/O timers by (module, timer id); IOD_ModifyTimer answers iodTimerResult.
	struct IodTimer {
		u32 cycleMs;
		IOD_TIMER_FN handler;
		void *data;
	};
	std::map<std::pair<u32, u32>, IodTimer> iodTimers;
	s32 iodTimerResult = 0;
};

Services &services();
// A fresh environment: services, jiffies, lock count.
void reset();
// Lines of the log whose text contains the fragment.
int logCount(const std::string &fragment);
int consoleCount(const std::string &fragment);

}  // namespace kp
