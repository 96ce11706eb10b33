// CRC-32C against memory bandwidth: each method over buffers of the log
// store's sizes, as a ratio of the time a memcpy of the same buffer takes in
// the same run.
//
//   bench_crc32c [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/crc32c.h"
#include "platform/crc32c_methods.h"

namespace {

using Clock = std::chrono::steady_clock;

// The byte-at-a-time method the platform had before, for comparison.
u32 bytewise(u32 crc, const unsigned char *p, size_t len)
{
    // Filled by the first call. Entry 1 serves as the mark because it is not zero once the table
    // is built.
    static u32 table[256];
    if (table[1] == 0) {
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i;
            for (int k = 0; k < 8; ++k) {
                // One bit of the reflected CRC-32C division: the polynomial is folded in when the
                // bit shifted out is 1.
                c = (c & 1u) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            }
            table[i] = c;
        }
    }
    for (size_t i = 0; i < len; ++i) {
        crc = table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

// Volatile, so the compiler has to produce each result and cannot drop the timed work.
volatile u32 g_sink;

template <typename F>
double nsPerCall(F f, size_t len)
{
    // About 64 MiB of data per run, but at least 2000 calls: 100 bytes give 671088 calls, 16 KiB
    // gives 4096, and 1 MiB would give 64 and is raised to 2000. len must not be 0.
    size_t reps = std::max<size_t>(2000, (64u << 20) / len);
    std::vector<double> runs;
    for (int r = 0; r < 5; ++r) {
        Clock::time_point t0 = Clock::now();
        for (size_t i = 0; i < reps; ++i) {
            f();
        }
        runs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(reps));
    }
    std::sort(runs.begin(), runs.end());
    // The median of the five runs, so one disturbed run does not shift the result.
    return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 1;
    const size_t sizes[] = {100, 1024, 16384, 1 << 20};
    std::vector<unsigned char> src(1 << 20), dst(1 << 20);
    for (size_t i = 0; i < src.size(); ++i) {
        // Keeps bits 24 to 31 of the product, a fixed pattern that is the same in every run: byte
        // 1 is 0x9E.
        src[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    }
    printf("instruction available: %s\n", crc32cHasInstruction() ? "yes" : "no");
    for (int r = 0; r < rounds; ++r) {
        for (size_t len : sizes) {
            // Reading the last copied byte gives the memcpy a visible use.
            double copy = nsPerCall([&] { memcpy(dst.data(), src.data(), len); g_sink = dst[len - 1]; }, len);
            double now = nsPerCall([&] { g_sink = crc32c(src.data(), static_cast<u32>(len)); }, len);
            double table = nsPerCall([&] { g_sink = crc32cContinueTable(~0u, src.data(), len); }, len);
            double old = nsPerCall([&] { g_sink = bytewise(~0u, src.data(), len); }, len);
            // Bytes per nanosecond equal GB/s, so 1024 bytes in 100 ns print as 10.24. The ratios
            // to memcpy are times, so a larger one means slower.
            printf("%8zu B: memcpy %.2f GB/s | crc32c %.2f GB/s (%.2fx memcpy time) | table %.2fx | byte-at-a-time "
                   "%.2fx | crc32c %.1fx faster than byte-at-a-time\n",
                   len, static_cast<double>(len) / copy, static_cast<double>(len) / now, now / copy, table / copy,
                   old / copy, old / now);
        }
    }
    return 0;
}
