// libFuzzer target of the frame header decoder: any bytes are either refused
// or decode into a header that encodes back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "outside/nodefabric/transport_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    FrameHeader h;
    if (decodeFrameHeader(data, size, h) != FRAME_OK) {
        return 0;
    }
    u8 again[FRAME_HEADER_LEN];
    encodeFrameHeader(h, again);
    if (memcmp(again, data, FRAME_HEADER_LEN) != 0) {
        abort();
    }
    return 0;
}
