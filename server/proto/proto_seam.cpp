/*
 * Keeps one process-wide log hook in an atomic, null until one is set.
 */
#include "server/proto/proto_seam.h"

#include <atomic>

namespace {
std::atomic<VornLogHookFn> s_logHook{nullptr};
}  // namespace

void setVornSeamLogHook(VornLogHookFn hook) { s_logHook.store(hook); }
VornLogHookFn getVornSeamLogHook() { return s_logHook.load(); }
