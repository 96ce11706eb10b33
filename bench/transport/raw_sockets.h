// The baseline of the transport benchmark: the same exchanges over plain
// connected stream sockets, one blocking thread per side and nothing else.
#ifndef VORN_BENCH_TRANSPORT_RAW_SOCKETS_H
#define VORN_BENCH_TRANSPORT_RAW_SOCKETS_H

#include <cstddef>
#include <vector>

enum class RawKind { UNIX, TCP };

// A connected pair of stream sockets of the kind; false when none can be made.
bool rawPair(RawKind kind, int &a, int &b);
// Round-trip times in microseconds of `count` ping-pongs of `size` bytes.
std::vector<double> rawRoundTrips(RawKind kind, size_t size, int count);
// Messages per second of `count` one-way messages of `size` bytes, each
// behind a 4-byte length, read by the other side one message at a time.
double rawOneWayRate(RawKind kind, size_t size, int count);

#endif
