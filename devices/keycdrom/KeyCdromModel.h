// The firmware of a key's CD-ROM partition, simulated: the vendor commands (opcode 0xFF with
// "PRYM" and a sub-command; opcode 0xFE sector writes), the eight information words w0..w7, the
// flag word, four storage areas, CHECK CONDITION with sense data on injected faults, and a log of
// every command block received. Tests put it behind the SCSI generic node of a simulated CD-ROM
// interface (AttachKeyCdrom) and hand it the SG_IO requests sent to that node.
#pragma once

#include <scsi/sg.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vort::devices {

enum class ScsiDirection { None, In, Out };

struct ScsiCommandRecord {
    std::array<uint8_t, 16> cdb{};
    uint8_t cdbLength = 0;
    ScsiDirection direction = ScsiDirection::None;
    uint32_t length = 0;     // the data length of the request
    uint32_t timeoutMs = 0;  // the request's time-out
    std::vector<uint8_t> data;  // bytes sent to the key (data out)
};

class KeyCdromModel {
public:
    static constexpr uint8_t kGood = 0x00, kCheckCondition = 0x02;

    KeyCdromModel();

    // Information words (sub-command 05); w6 is the CD-ROM area's size in 512-byte sectors.
    std::array<uint32_t, 8> words{};
    // Flag word (sub-command 08); bit 0x08 allows a fourth area size.
    uint32_t flags = 0x08;
    // The storage areas; area 2 holds the CD-ROM image as written.
    std::array<std::vector<uint8_t>, 4> areas;
    // The four words of the last SetAreaSizes (sub-command 03), in the order received.
    std::array<uint32_t, 4> lastSizes{};
    bool sizesSet = false;
    // Every command received, in order.
    std::vector<ScsiCommandRecord> log;
    // When set, the command with this index in the log ends in CHECK CONDITION (nothing done).
    int failAtCommand = -1;
    // A data-in reply delivers at most this many bytes; the rest of the buffer is left as it was
    // and the residue reports it.
    uint32_t replyLimit = 0xFFFFFFFFu;

    // Runs one command; returns the status byte and fills sense (fixed format, 18 bytes).
    uint8_t Execute(const uint8_t* cdb, uint8_t cdbLength, ScsiDirection direction, uint8_t* data, uint32_t length,
                    uint32_t timeoutMs, std::vector<uint8_t>& sense);

    // Serves an SG_IO request as the sg driver would: status, sense, residue; 0, or -1 with
    // errno for a malformed request.
    int ServeSgIo(sg_io_hdr_t* hdr);
};

// The model that answers the node at this path (a file that exists; matched by device and
// inode), or none. A test attaches its model for its own duration.
void AttachKeyCdrom(const std::string& nodePath, KeyCdromModel* model);
void DetachKeyCdrom(const std::string& nodePath);
// The attached model for an open descriptor, or null.
KeyCdromModel* KeyCdromForDescriptor(int fd);

}  // namespace vort::devices
