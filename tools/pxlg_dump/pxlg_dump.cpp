#include "tools/pxlg_dump/pxlg_dump.h"

#include <fstream>
#include <iterator>

#include "ballot/paxos_crc32.h"
#include "ballot/paxos_log_epoch.h"
#include "ballot/paxos_log_file.h"

namespace pxlg_dump {

namespace {

void dumpRecords(const uint8_t *packet, const pxlg::PacketHeader &h, uint32_t offset, FILE *out)
{
    uint32_t r = PXLG_PACKET_HEADER_LEN;
    for (uint32_t i = 0; i < h.batchNum; i++) {
        uint32_t total = paxos_crc::getU32(packet + r + 4);
        uint32_t stored = paxos_crc::getU32(packet + r);
        bool ok = paxos_crc::crcWithZeroField(packet + r, total, 0) == stored;
        uint32_t size = total - PXLG_RECORD_HEAD_LEN;
        fprintf(out, "    record %u version %llu offset %u size %u checksum %s value", i + 1,
                (unsigned long long)(h.pendingVersion + i), offset + r, size, ok ? "ok" : "BAD");
        for (uint32_t b = 0; b < size && b < 16; b++) {
            fprintf(out, " %02x", packet[r + PXLG_RECORD_HEAD_LEN + b]);
        }
        fprintf(out, size > 16 ? " ...\n" : "\n");
        r += total;
    }
}

}  // namespace

int dumpLogImage(const std::vector<uint8_t> &image, bool verbose, FILE *out)
{
    uint32_t size = static_cast<uint32_t>(image.size());
    if (size < PXLG_FILE_HEADER_LEN) {
        fprintf(out, "file of %u bytes: shorter than a file header\n", size);
        return kDamaged;
    }
    const uint8_t *img = image.data();
    if (img[0] == 0) {
        uint32_t next = pxlg::findNextValidPacket(img, size, PXLG_FILE_HEADER_LEN - 1);
        if (next != 0) {
            fprintf(out, "DAMAGED: no file header, but a valid packet at offset %u\n", next);
            return kDamaged;
        }
        fprintf(out, "never written (%u bytes preallocated)\n", size);
        return kSound;
    }
    int hc = pxlg::checkFileHeader(img);
    fprintf(out, "header: magic %.4s version %u first committed %llu data offset %u salt %u checksum %s\n",
            reinterpret_cast<const char *>(img), paxos_crc::getU32(img + 4),
            (unsigned long long)paxos_crc::getU64(img + 8), paxos_crc::getU32(img + 16), paxos_crc::getU32(img + 20),
            hc == 0 ? "ok" : "BAD");
    if (hc != 0) {
        fprintf(out, "DAMAGED: file header %s\n", hc == 1 ? "magic is not PXLG" : "checksum mismatch");
        return kDamaged;
    }
    uint32_t o = PXLG_FILE_HEADER_LEN;
    uint64_t lastCommitted = 0;
    int pendingAt = -1;
    while (static_cast<uint64_t>(o) + PXLG_PACKET_HEADER_LEN < size) {
        pxlg::PacketCheck c = pxlg::checkPacket(img + o, size - o);
        if (c.state != pxlg::PacketState::Committed && c.state != pxlg::PacketState::Pending) {
            uint32_t next = pxlg::findNextValidPacket(img, size, o);
            if (next != 0) {
                fprintf(out, "DAMAGED at offset %u: %s; a valid packet follows at offset %u\n", o,
                        pxlg::packetStateName(c.state), next);
                return kDamaged;
            }
            if (c.state == pxlg::PacketState::Truncated) {
                fprintf(out, "end of data at offset %u\n", o);
            } else {
                fprintf(out, "torn tail at offset %u: %s (nothing valid after it)\n", o,
                        pxlg::packetStateName(c.state));
            }
            break;
        }
        const pxlg::PacketHeader &h = c.header;
        if (pendingAt >= 0) {
            fprintf(out, "  (packet at offset %d superseded by the next one)\n", pendingAt);
        }
        bool pending = c.state == pxlg::PacketState::Pending;
        fprintf(out,
                "packet at offset %u length %u type %s first %llu last %llu versions %llu..%llu epoch %u "
                "confirm %llu%s: %s\n",
                o, h.packetLength, h.packetType == 0 ? "commit" : "composite",
                (unsigned long long)h.firstCommittedVersion, (unsigned long long)h.lastCommittedVersion,
                (unsigned long long)h.pendingVersion, (unsigned long long)(h.pendingVersion + h.batchNum - 1),
                h.epoch, (unsigned long long)c.confirmVersion,
                (h.packetType != 0 && c.confirmVersion != 0 && !c.confirmChecksumOk) ? " (torn confirmation)" : "",
                pending ? "pending" : "committed");
        if (verbose) {
            dumpRecords(img + o, h, o, out);
        }
        pendingAt = pending ? static_cast<int>(o) : -1;
        if (!pending) {
            lastCommitted = h.lastCommittedVersion + h.batchNum;
        }
        o += h.packetLength;
    }
    fprintf(out, "last committed version %llu%s\n", (unsigned long long)lastCommitted,
            pendingAt >= 0 ? ", with a pending batch" : "");
    return kSound;
}

int dumpEpochImage(const std::vector<uint8_t> &image, FILE *out)
{
    if (image.size() < PXLG_EPOCH_FILE_LEN) {
        fprintf(out, "DAMAGED: epoch file of %zu bytes, expected %u\n", image.size(), PXLG_EPOCH_FILE_LEN);
        return kDamaged;
    }
    const uint8_t *img = image.data();
    bool headerOk = paxos_crc::crcWithZeroField(img, PXLG_FILE_HEADER_LEN, 24) == paxos_crc::getU32(img + 24);
    fprintf(out, "header: magic %.4s checksum %s\n", reinterpret_cast<const char *>(img), headerOk ? "ok" : "BAD");
    const char *names[2] = {"A", "B"};
    const uint32_t offsets[2] = {PXLG_EPOCH_REGION_A, PXLG_EPOCH_REGION_B};
    bool anyBad = !headerOk;
    uint32_t acc[2] = {0, 0};
    uint32_t last[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        const uint8_t *r = img + offsets[i];
        bool ok = pxlg::epochRegionOk(r);
        anyBad = anyBad || !ok;
        fprintf(out, "region %s at offset %u: accepted epoch %u last epoch %u checksum %s\n", names[i], offsets[i],
                paxos_crc::getU32(r), paxos_crc::getU32(r + 4), ok ? "ok" : "BAD");
        if (ok) {
            acc[i] = paxos_crc::getU32(r);
            last[i] = paxos_crc::getU32(r + 4);
        }
    }
    // What the log store reads back: a damaged region counts as 0/0.
    int cur = pxlg::epochNextWriteIsA(acc[0], last[0], acc[1], last[1]) ? 1 : 0;
    fprintf(out, "current: region %s, accepted epoch %u last epoch %u\n", names[cur], acc[cur], last[cur]);
    if (!headerOk) {
        fprintf(out, "DAMAGED: epoch file header checksum mismatch\n");
    }
    return anyBad ? kDamaged : kSound;
}

int dumpFile(const std::string &path, bool verbose, FILE *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(out, "cannot open %s\n", path.c_str());
        return kUnreadable;
    }
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string suffix = "-epoch.log";
    bool epoch = path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    fprintf(out, "%s (%zu bytes)\n", path.c_str(), image.size());
    return epoch ? dumpEpochImage(image, out) : dumpLogImage(image, verbose, out);
}

}  // namespace pxlg_dump
