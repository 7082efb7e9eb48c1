// The three places a seal array reads seals from: the outside seal library (SealXS), the seal
// files of an SM2 key (SM2Seal) and the authority's seal server (SealWeb). Each read empties its
// own lists first. The lists of one source are read by one index, so every seal a source takes in
// adds one entry to each of its lists (an empty text where it has nothing for that list).
#pragma once

#include <memory>
#include <string>
#include <vector>

class GM_KeyApi;

namespace keyctl {

// Statuses of the seal reads.
inline constexpr long kSealNoDriverForCsp = 0x20006;
inline constexpr long kSealKeyNotOpened = 0x20000003;
inline constexpr long kSealServerNoReply = 0x4000001a;
inline constexpr long kSealServerNotJson = 0x10000004;

// The room the outside library's export is given; a text that fills it is cut at its end.
inline constexpr size_t kSealExportBuffer = 131072;

struct SealXS {
    int count = 0;
    std::string keyUnit;
    std::vector<std::string> names;
    std::vector<std::string> exported;  // an empty text where the export failed

    int Read(const std::string& cspName);
};

struct SM2Seal {
    SM2Seal();
    ~SM2Seal();
    SM2Seal(const SM2Seal&) = delete;
    SM2Seal& operator=(const SM2Seal&) = delete;

    std::unique_ptr<GM_KeyApi> api;  // open until the next read or the array goes
    std::string driverPath;
    std::vector<std::string> names;     // the file names on the key
    std::vector<std::string> pictures;  // Base64 of the picture
    std::vector<std::string> entities;  // Base64 of the seal's DER; empty for a bare picture

    // 0, or the read's failure (kSealNoDriverForCsp, the driver's code, kSealKeyNotOpened).
    long Read(const std::string& cspName, const std::string& certBase64);
    // The number of files that the open application lists (0 when none is open).
    long FileCount();
};

struct SealWeb {
    int count = 0;
    std::vector<std::string> pictures;
    std::vector<std::string> names;

    // The number of seals, or kSealServerNoReply / kSealServerNotJson.
    long Read(const std::string& url, const std::string& certBase64);
};

// Base64 (no line breaks) of the DER of a seal given as '>' Base64 text or, failing that, as raw
// DER bytes, and Base64 of its picture data; false when neither decodes.
bool DecodeSealText(const std::string& text, const std::vector<unsigned char>& raw, std::string& entity,
                    std::string& picture);

}  // namespace keyctl
