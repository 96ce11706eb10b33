// Test seam of the dirty-flag client: a block setVornDirtyFlagSync would send
// to the store goes to a test's function instead of over the transport. The
// block is checked first, so the function only sees blocks the store would
// take; its result is the write's result.
#ifndef VORN_OUTSIDE_DIRTYFLAGS_DIRTYFLAGS_SEAM_H
#define VORN_OUTSIDE_DIRTYFLAGS_DIRTYFLAGS_SEAM_H

#include "outside/dirtyflags/dirtyflags.h"

using DirtyFlagWriteFunc = s32 (*)(const VORN_DIRTY_FLAG_VALID_S *block);

// Null sends to the store again.
void setDirtyFlagWriteForTest(DirtyFlagWriteFunc func);

#endif
