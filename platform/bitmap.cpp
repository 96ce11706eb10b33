// Bit maps over byte arrays.
#include "platform/bitmap.h"

extern "C" {

void ZULT_set_bit(u32 n, u8 *bits)
{
    if (bits != nullptr) {
        // The caller must keep n inside the array, as only a null pointer is caught here: bit 9
        // needs at least two bytes.
        bits[n / 8] = static_cast<u8>(bits[n / 8] | (1U << (n % 8)));
    }
}

void ZULT_clear_bit(u32 n, u8 *bits)
{
    if (bits != nullptr) {
        bits[n / 8] = static_cast<u8>(bits[n / 8] & ~(1U << (n % 8)));
    }
}

u32 ZULT_test_bit(u32 n, const u8 *bits)
{
    if (bits == nullptr) {
        return 0;
    }
    return bits[n / 8] & (1U << (n % 8));
}

}  // extern "C"
