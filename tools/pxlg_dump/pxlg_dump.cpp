/*
 * Prints log files and epoch files from their raw bytes and judges whether they are sound.
 * dumpFile reads the whole file and picks a dumper by the ending of its name. dumpLogImage checks
 * the header, walks the packets while following the batch still pending, then has judgeAsStart
 * open a private copy with the log store's own reader; a log with a header is sound only when both
 * views agree on the last committed version. dumpEpochImage checks a header and two regions and
 * names the current one.
 */
#include "tools/pxlg_dump/pxlg_dump.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "ballot/logfile/paxos_crc32.h"
#include "ballot/logfile/paxos_log_epoch.h"
#include "ballot/logfile/paxos_log_file.h"

namespace pxlg_dump {

namespace {

// The packet must have passed checkPacket first, as batchNum and the record lengths steer the
// reads here. A record's length counts its own head, so adding it to r lands on the next record.
void dumpRecords(const uint8_t *packet, const pxlg::PacketHeader &h, uint32_t offset, FILE *out)
{
    uint32_t r = PXLG_PACKET_HEADER_LEN;
    for (uint32_t i = 0; i < h.batchNum; i++) {
        uint32_t total = paxos_crc::getU32(packet + r + 4);
        uint32_t stored = paxos_crc::getU32(packet + r);
        // The last argument is the offset of the checksum field within the checked bytes: 0 for a
        // record, 24 for the epoch header, the same places the stored values are read from.
        bool ok = paxos_crc::crcWithZeroField(packet + r, total, 0) == stored;
        uint32_t size = total - PXLG_RECORD_HEAD_LEN;
        // Records carry consecutive versions from pendingVersion: a packet of two from version 3
        // lists 3 and 4. The printed offset counts from the start of the file, not of the packet.
        fprintf(out, "    record %u version %llu offset %u size %u checksum %s value", i + 1,
                (unsigned long long)(h.pendingVersion + i), offset + r, size, ok ? "ok" : "BAD");
        for (uint32_t b = 0; b < size && b < 16; b++) {
            fprintf(out, " %02x", packet[r + PXLG_RECORD_HEAD_LEN + b]);
        }
        fprintf(out, size > 16 ? " ...\n" : "\n");
        r += total;
    }
}

// What the log store makes of a file when it starts from it.
struct StartJudgement {
    bool opened = false;      // the store's reader took the file
    uint64_t first = 0;       // first committed version it reports
    uint64_t last = 0;        // last committed version it reports
    uint64_t readFrom = 0;    // first version it can read (0: none)
    uint64_t stopAt = 0;      // first version after readFrom it cannot read (0: none)
};

// Judges the file as the log store's start does: the store's own reader
// opens a private copy, then every version it reports as committed is read
// back as a start's replay and a catch-up read them. The copy keeps the file
// itself untouched.
bool judgeAsStart(const std::vector<uint8_t> &image, StartJudgement *j)
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pxlg_dump-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so dir must be a writable string and
    // holds the real directory afterwards.
    if (mkdtemp(dir.data()) == nullptr) {
        return false;
    }
    std::string copy = dir + "/paxos_db_1-magic.log";
    bool written = false;
    {
        // The inner block closes the stream before the store opens the copy, so no bytes are left
        // in the stream's buffer.
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
        written = static_cast<bool>(out);
    }
    PXLG_FILE_INSTANCE_INFO_S *f = nullptr;
    if (written) {
        PAXOS_LOG_FILE_INIT_SET_PARAM_S p{};
        p.logPath = copy.c_str();
        p.fileFillupSize = 1;
        f = paxosLogFileInit(p, 0);
    }
    if (f != nullptr) {
        j->opened = paxosLogFileStart(f) == 0;
        PXLG_FILE_S *pf = f->pFile;
        j->first = pf->firstCommittedVersion;
        j->last = pf->lastCommittedVersion;
        // Finds the readable run: the first version that reads sets readFrom, and the first
        // failure after it sets stopAt and ends the loop. With versions 1 and 2 readable and 3
        // not, of a last 6, that gives 1 and 3. Failures before the first readable version are not
        // a gap, and if nothing reads both stay 0.
        for (uint64_t v = pf->isIndexStart ? pf->indexStartVersion : 1; j->opened && v <= j->last; v++) {
            PAXOS_VALUE_INFO_S value{};
            bool ok = paxosLogFileGetKey(f, "", std::to_string(v).c_str(), &value) == 0;
            // Freed after failed reads as well; value starts zeroed, so one that was never filled
            // in frees null.
            free(value.value);
            if (ok && j->readFrom == 0) {
                j->readFrom = v;
            } else if (!ok && j->readFrom != 0) {
                j->stopAt = v;
                break;
            }
        }
        paxosLogFileDestroy(f);
    }
    // The store is done with the copy by now, and rmdir removes only an empty directory, so the
    // file goes first.
    unlink(copy.c_str());
    rmdir(dir.c_str());
    // False means that no judgement was made. A file the store refuses still returns true, with
    // opened left false.
    return written && f != nullptr;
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
    // A header begins with its magic, so a zero first byte means none is there. A valid packet
    // further on then shows that a header was lost, while none at all means a file that was only
    // preallocated. An offset of 0 can stand for "none" because packets lie behind the header.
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
    // The magic has no terminating zero, so the precision of 4 keeps the print within it.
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
    // Offset of the packet whose batch is still pending, or -1 for none; pendingVersion and
    // pendingBatch count only while it is not negative.
    int pendingAt = -1;
    uint64_t pendingVersion = 0;
    uint32_t pendingBatch = 0;
    // The sum is taken in 64 bits so that it cannot wrap for an offset near the 32-bit limit.
    while (static_cast<uint64_t>(o) + PXLG_PACKET_HEADER_LEN < size) {
        pxlg::PacketCheck c = pxlg::checkPacket(img + o, size - o);
        if (c.state != pxlg::PacketState::Committed && c.state != pxlg::PacketState::Pending) {
            // What follows decides the verdict. A write cut short at the end leaves nothing valid
            // behind it and is no damage, but a valid packet further on means that bytes in the
            // middle went bad.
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
        bool pending = c.state == pxlg::PacketState::Pending;
        // As the store reads it: a pending batch goes with the next pending
        // one or once committed packets reach its end.
        bool kept = pendingAt >= 0 && !pending &&
                    pxlg::pendingKeptAfter(pendingVersion, pendingBatch, h.lastCommittedVersion + h.batchNum);
        // With versions 3..4 pending, a learnt packet that brings the committed version to 3 keeps
        // the batch, as 4 is still open; a packet that brings it to 6 supersedes it.
        if (pendingAt >= 0 && !kept) {
            fprintf(out, "  (packet at offset %d superseded by the next one)\n", pendingAt);
        }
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
        if (pending) {
            pendingAt = static_cast<int>(o);
            pendingVersion = h.pendingVersion;
            pendingBatch = h.batchNum;
        } else {
            pendingAt = kept ? pendingAt : -1;
            // The header holds the last committed version from before this packet, so its own
            // batch is added: 4 and two records give 6. A pending packet leaves the value alone.
            lastCommitted = h.lastCommittedVersion + h.batchNum;
        }
        o += h.packetLength;
    }
    fprintf(out, "last committed version %llu%s\n", (unsigned long long)lastCommitted,
            pendingAt >= 0 ? ", with a pending batch" : "");
    StartJudgement j;
    // The walk takes a packet with a torn confirmation as pending and passes over it, even in the
    // middle of the log. Only reading the versions back through the store shows the gap this
    // leaves.
    if (!judgeAsStart(image, &j)) {
        fprintf(out, "cannot judge the file as the log store's start does (no private copy)\n");
        return kUnreadable;
    }
    if (!j.opened) {
        fprintf(out, "DAMAGED: the log store's start refuses the file\n");
        return kDamaged;
    }
    if (j.stopAt != 0) {
        fprintf(out,
                "DAMAGED: the log store's start stops at version %llu: it reads versions %llu..%llu but not %llu "
                "of its last committed %llu (a start that replays it fails with 103)\n",
                (unsigned long long)j.stopAt, (unsigned long long)j.readFrom, (unsigned long long)(j.stopAt - 1),
                (unsigned long long)j.stopAt, (unsigned long long)j.last);
        return kDamaged;
    }
    // The walk's count and the store's must match; a difference is damage even when each version
    // the store reports could be read.
    if (j.last != lastCommitted) {
        fprintf(out, "DAMAGED: the log store's start reads last committed version %llu, not %llu\n",
                (unsigned long long)j.last, (unsigned long long)lastCommitted);
        return kDamaged;
    }
    // A log with a header but no readable version is still sound; it just gets no line about a
    // range.
    if (j.readFrom != 0) {
        fprintf(out, "the log store starts from it: versions %llu..%llu readable\n", (unsigned long long)j.readFrom,
                (unsigned long long)j.last);
    }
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
        // The line above prints the bytes as they are, even from a bad region; only a region whose
        // checksum holds takes part in choosing the current one.
        if (ok) {
            acc[i] = paxos_crc::getU32(r);
            last[i] = paxos_crc::getU32(r + 4);
        }
    }
    // What the log store reads back: a damaged region counts as 0/0.
    int cur = pxlg::epochNextWriteIsA(acc[0], last[0], acc[1], last[1]) ? 1 : 0;
    // The region next in turn for writing is the one that is not current, so when that is A, cur
    // is 1 and names B. A at 7/6 and B at 8/7 give B.
    fprintf(out, "current: region %s, accepted epoch %u last epoch %u\n", names[cur], acc[cur], last[cur]);
    if (!headerOk) {
        fprintf(out, "DAMAGED: epoch file header checksum mismatch\n");
    }
    // One bad region is enough for damaged, although the other can still be read as current.
    return anyBad ? kDamaged : kSound;
}

int dumpFile(const std::string &path, bool verbose, FILE *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(out, "cannot open %s\n", path.c_str());
        return kUnreadable;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string suffix = "-epoch.log";
    // The name alone chooses the dumper; the contents are not looked at. The size test comes first
    // because the subtraction would wrap for a path shorter than the suffix.
    bool epoch = path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    fprintf(out, "%s (%zu bytes)\n", path.c_str(), image.size());
    return epoch ? dumpEpochImage(image, out) : dumpLogImage(image, verbose, out);
}

}  // namespace pxlg_dump
