// Byte helpers of the log store's tests: an independent bitwise CRC-32C,
// little-endian writers and whole-file reads and writes, so a test builds the
// expected bytes of a file without the library's own code.
#ifndef VORN_BALLOT_PAXOS_STORE_TEST_BYTES_H
#define VORN_BALLOT_PAXOS_STORE_TEST_BYTES_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace store_test {

// Bitwise CRC-32C, independent of the library's table-driven one.
inline uint32_t refCrc(const std::vector<uint8_t> &b)
{
    uint32_t crc = 0xFFFFFFFFU;
    for (uint8_t byte : b) {
        crc ^= byte;
        for (int i = 0; i < 8; i++) {
            crc = (crc >> 1) ^ (0x82F63B78U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

inline void le32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

inline void le64(std::vector<uint8_t> &b, uint64_t v)
{
    for (int i = 0; i < 8; i++) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

inline void setLe32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace store_test

#endif
