/*
 * Simulates the firmware of a key's CD-ROM partition in memory and finds the simulated key that
 * belongs to an open file descriptor. ServeSgIo checks an SG_IO header, passes its command to
 * Execute and translates the status byte and sense data back into the header's result fields.
 * Execute logs the command first, then applies an injected fault or decodes the block against the
 * model's words and areas. AttachKeyCdrom must have run before KeyCdromForDescriptor can find a
 * model; gLock guards the table they share, not the models in it.
 */
#include "KeyCdromModel.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace vort::devices {
namespace {

constexpr uint32_t kSector = 512;

void SetSense(std::vector<uint8_t>& sense, uint8_t key, uint8_t asc, uint8_t ascq) {
    sense.assign(18, 0);
    sense[0] = 0x70;  // current error, fixed format
    sense[2] = key;
    // Byte 7 counts the bytes that follow the first eight, so 10 has to match the total length of
    // 18.
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
}

// Little-endian, unlike the sector address in the command block. The top byte is widened to
// unsigned before its shift so that it cannot run into an int's sign bit.
uint32_t ReadLe(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
void WriteLe(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::mutex gLock;
// Maps device and inode to the path given at attaching and the model. Callers hold gLock while
// they use the reference.
std::map<std::pair<dev_t, ino_t>, std::pair<std::string, KeyCdromModel*>>& Attached() {
    static std::map<std::pair<dev_t, ino_t>, std::pair<std::string, KeyCdromModel*>> map;
    return map;
}

}  // namespace

KeyCdromModel::KeyCdromModel() {
    words = {1, 2, 0, 4096, 4096, 8192, 2048, 1024};
    for (auto& a : areas) a.clear();
}

uint8_t KeyCdromModel::Execute(const uint8_t* cdb, uint8_t cdbLength, ScsiDirection direction, uint8_t* data,
                               uint32_t length, uint32_t timeoutMs, std::vector<uint8_t>& sense) {
    ScsiCommandRecord rec;
    // The record keeps at most 16 bytes of the block, while cdbLength keeps the length as sent.
    std::memcpy(rec.cdb.data(), cdb, std::min<size_t>(cdbLength, rec.cdb.size()));
    rec.cdbLength = cdbLength;
    rec.direction = direction;
    rec.length = length;
    rec.timeoutMs = timeoutMs;
    if (direction == ScsiDirection::Out && data != nullptr) rec.data.assign(data, data + length);
    log.push_back(std::move(rec));
    sense.clear();
    // The record is already in the log, so index 0 hits the first command, when the log's size is
    // 1.
    if (failAtCommand >= 0 && log.size() == static_cast<size_t>(failAtCommand) + 1) {
        SetSense(sense, 0x04, 0x44, 0x00);  // hardware error, internal target failure
        return kCheckCondition;
    }
    auto illegal = [&sense]() {
        SetSense(sense, 0x05, 0x24, 0x00);  // illegal request, invalid field in CDB
        return kCheckCondition;
    };
    if (cdbLength != 10) return illegal();
    if (cdb[0] == 0xFF) {
        if (std::memcmp(cdb + 1, "PRYM", 4) != 0) return illegal();
        switch (cdb[5]) {
        case 0x05:
            if (direction != ScsiDirection::In || length < 32) return illegal();
            for (int i = 0; i < 8; ++i) WriteLe(data + 4 * i, words[i]);
            return kGood;
        case 0x08:
            if (direction != ScsiDirection::In || length < 4) return illegal();
            WriteLe(data, flags);
            return kGood;
        case 0x03:
            if (direction != ScsiDirection::Out || length < 16) return illegal();
            for (int i = 0; i < 4; ++i) lastSizes[i] = ReadLe(data + 4 * i);
            sizesSet = true;
            // The sizes as the status reports them again: w6, w5, w4, w7.
            words[6] = lastSizes[0];
            words[5] = lastSizes[1];
            words[4] = lastSizes[2];
            words[7] = lastSizes[3];
            return kGood;
        default: return illegal();
        }
    }
    if (cdb[0] == 0xFE) {
        const uint8_t area = cdb[1];
        // The start sector is big-endian in bytes 2 to 5, the count a single byte of 1 to 32.
        const uint32_t first = (uint32_t{cdb[2]} << 24) | (cdb[3] << 16) | (cdb[4] << 8) | cdb[5];
        const uint32_t count = cdb[8];
        if (area > 3 || count == 0 || count > 32 || direction != ScsiDirection::Out || length != count * kSector)
            return illegal();
        // Area 2 is as large as w6 says.
        if (area == 2 && uint64_t{first} + count > words[6]) {
            SetSense(sense, 0x05, 0x21, 0x00);  // logical block address out of range
            return kCheckCondition;
        }
        std::vector<uint8_t>& a = areas[area];
        const size_t end = (size_t{first} + count) * kSector;
        // An area grows on demand and gaps read as zero: first 4 and count 2 make it at least 6 *
        // 512 = 3072 bytes long, with the data copied to offset 2048.
        if (a.size() < end) a.resize(end, 0);
        std::memcpy(a.data() + size_t{first} * kSector, data, length);
        return kGood;
    }
    return illegal();
}

// A return of 0 only means that the request was well formed; a refused command shows in status and
// sense.
int KeyCdromModel::ServeSgIo(sg_io_hdr_t* hdr) {
    if (hdr == nullptr || hdr->interface_id != 'S' || hdr->cmdp == nullptr || hdr->cmd_len == 0 || hdr->iovec_count != 0 ||
        (hdr->dxfer_len != 0 && hdr->dxferp == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    ScsiDirection dir = ScsiDirection::None;
    if (hdr->dxfer_direction == SG_DXFER_FROM_DEV) dir = ScsiDirection::In;
    else if (hdr->dxfer_direction == SG_DXFER_TO_DEV) dir = ScsiDirection::Out;
    else if (hdr->dxfer_direction != SG_DXFER_NONE) {
        errno = EINVAL;
        return -1;
    }
    std::vector<uint8_t> sense;
    // A short reply goes through a buffer of its own: only its first bytes reach the caller.
    const bool shortReply = dir == ScsiDirection::In && replyLimit < hdr->dxfer_len;
    std::vector<uint8_t> reply(shortReply ? hdr->dxfer_len : 0);
    uint8_t* data = shortReply ? reply.data() : static_cast<uint8_t*>(hdr->dxferp);
    hdr->status = Execute(hdr->cmdp, hdr->cmd_len, dir, data, hdr->dxfer_len, hdr->timeout, sense);
    if (shortReply) std::memcpy(hdr->dxferp, reply.data(), replyLimit);
    hdr->masked_status = hdr->status >> 1;
    hdr->host_status = 0;
    hdr->driver_status = sense.empty() ? 0 : 0x08;  // DRIVER_SENSE
    hdr->sb_len_wr = 0;
    if (!sense.empty() && hdr->sbp != nullptr && hdr->mx_sb_len > 0) {
        hdr->sb_len_wr = static_cast<unsigned char>(std::min<size_t>(sense.size(), hdr->mx_sb_len));
        std::memcpy(hdr->sbp, sense.data(), hdr->sb_len_wr);
    }
    // A failed command reports its whole length as not transferred. A good reply of 32 bytes with
    // replyLimit 8 leaves a residue of 24.
    hdr->resid = hdr->status != kGood ? static_cast<int>(hdr->dxfer_len)
                 : shortReply         ? static_cast<int>(hdr->dxfer_len - replyLimit)
                                      : 0;
    hdr->info = hdr->status == kGood ? 0 : SG_INFO_CHECK;
    return 0;
}

void AttachKeyCdrom(const std::string& nodePath, KeyCdromModel* model) {
    struct stat st{};
    if (::stat(nodePath.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> lock(gLock);
    // The model is not owned, so it must outlive its attachment. Attaching the same file again
    // replaces the earlier entry.
    Attached()[{st.st_dev, st.st_ino}] = {nodePath, model};
}

void DetachKeyCdrom(const std::string& nodePath) {
    std::lock_guard<std::mutex> lock(gLock);
    // Compares the stored path text, which still works after the file is gone but needs the same
    // spelling as at attaching.
    for (auto it = Attached().begin(); it != Attached().end();)
        it = it->second.first == nodePath ? Attached().erase(it) : std::next(it);
}

KeyCdromModel* KeyCdromForDescriptor(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return nullptr;
    std::lock_guard<std::mutex> lock(gLock);
    auto it = Attached().find({st.st_dev, st.st_ino});
    return it == Attached().end() ? nullptr : it->second.second;
}

}  // namespace vort::devices
