// Packet buffers of the log store. Every byte of a packet is written before
// the packet goes to the file, so a buffer is not zero-filled; and the buffer
// of one batch is kept for the next batch of the same thread rather than
// handed back to the heap, which would trim it and fault it in again.
#ifndef VORN_BALLOT_PAXOS_LOG_BUFFER_H
#define VORN_BALLOT_PAXOS_LOG_BUFFER_H

#include <stdint.h>

// A buffer of at least size bytes (malloc memory, contents undefined) and its
// capacity; nullptr without memory.
uint8_t *pxlgTakePacketBuffer(uint32_t size, uint32_t *capacity);
// Gives a buffer from pxlgTakePacketBuffer back for the next packet (or to
// the heap). nullptr is ignored.
void pxlgGivePacketBuffer(uint8_t *buf, uint32_t capacity);
// Buffers taken from the heap so far by this thread (tests watch reuse).
uint64_t pxlgPacketBufferAllocations();

#endif
