// How keydisk reaches the key: one vendor command at a time through a transport. The real one is
// SCSI pass-through on the key's CD-ROM interface.
#pragma once

#include <cstdint>
#include <memory>

#define KEYDISK_INTERNAL_API __attribute__((visibility("default")))

namespace keydisk {

// The 32 bytes of sub-command 05, eight 32-bit little-endian words. w6 is the CD-ROM area's size
// in sectors of 512 bytes; the others belong to the key's firmware and are passed on as they are.
struct KeyInformation {
    uint32_t w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0, w5 = 0, w6 = 0, w7 = 0;
};

struct VendorCommand {
    uint8_t cdb[10] = {};
    bool dataIn = true;        // from the key; false: to the key
    uint8_t* data = nullptr;
    uint32_t length = 0;       // in: the buffer's length; out: what the driver reports as moved
    uint32_t timeoutSeconds = 0;
};

class KEYDISK_INTERNAL_API VendorTransport {
public:
    virtual ~VendorTransport() = default;
    // True when the command went through and the key answered with status 0.
    virtual bool SendVendorCommand(VendorCommand& command) = 0;
};

// The first key among the CD-ROM interfaces, opened; null when none matches or it cannot be opened.
KEYDISK_INTERNAL_API std::unique_ptr<VendorTransport> FindKeyCdromInterface();

// Whether an interface path names a key's CD-ROM partition.
KEYDISK_INTERNAL_API bool IsKeyCdromPath(const char* path);

// The operations over a transport (the exported functions open one and call these).
KEYDISK_INTERNAL_API int GetStatus(VendorTransport& t, int32_t* out[7]);
KEYDISK_INTERNAL_API int WriteImage(VendorTransport& t, const char* imagePath);
KEYDISK_INTERNAL_API int SetSizes(VendorTransport& t, int32_t a, int32_t b, int32_t c, int32_t d);

}  // namespace keydisk
