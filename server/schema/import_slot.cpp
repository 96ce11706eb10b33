/*
 * Keeps the slot as one atomic flag, whose exchange lets a single caller win it.
 */
#include "server/schema/import_slot.h"

#include <atomic>

namespace {
std::atomic<bool> s_importTaskRunning {false};
}  // namespace

bool tryTakeImportSlot() { return !s_importTaskRunning.exchange(true); }
void releaseImportSlot() { s_importTaskRunning.store(false); }
bool importSlotTaken() { return s_importTaskRunning.load(); }
