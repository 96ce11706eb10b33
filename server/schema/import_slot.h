#ifndef VORN_SERVER_SCHEMA_IMPORT_SLOT_H
#define VORN_SERVER_SCHEMA_IMPORT_SLOT_H

// The one slot of the import and restore task: a node runs one such task at
// a time. The task takes and frees it; instance commands only read it, to
// answer busy while a task may stop and restart databases under them.

// Takes the one task slot: false when a task runs.
bool tryTakeImportSlot();
void releaseImportSlot();
// Whether a task runs (a read: the slot stays as it is).
bool importSlotTaken();

#endif
