// Pieces shared by the provider, key and cipher classes: provider and container enumeration,
// the provider parameter report, key parameter reads, hex text, and keeping the platform's last
// error across the clean-up that follows a failed call.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvkey {

// "0x%02X" per byte, each followed by a space when spaced is nonzero.
std::string ChangeHex(const unsigned char* data, std::uint32_t length, int spaced);

// The nine-character class word of an algorithm id ("Exchange ", "Hash     ", ...).
const char* AlgClassWord(ALG_ID alg);

// The thread's last error, read right after a failed call, put back after the clean-up that
// follows it so that the error holder records the failed call's code.
class KeepLastError {
public:
    KeepLastError() : code_(GetLastError()) {}
    ~KeepLastError() { SetLastError(code_); }
    std::uint32_t Code() const { return code_; }

private:
    DWORD code_;
};

// Providers or provider types in the platform's order: 0, QVERR_MEMORY, or the failed second
// call's system error (entries appended so far stay).
using ProviderList = std::vector<std::pair<std::string, std::uint32_t>>;
std::uint32_t EnumProviderList(bool types, ProviderList& list);

// Container names of a provider: PP_ENUMCONTAINERS with CRYPT_FIRST and a buffer of firstCap
// bytes, then with `nextFlag` and the buffer length set back to nextCap, until a call fails.
std::vector<std::string> ListContainers(HCRYPTPROV prov, DWORD firstCap, DWORD nextCap, DWORD nextFlag);

// Index 0: the header line and every name with CR LF after it; n >= 1: the n-th name; empty
// when there is none.
std::string ContainerListing(const std::vector<std::string>& names, std::uint32_t index);

// The provider parameter report of the key and provider classes. Texts for the failures that
// record an error; a null text means the step records nothing.
struct ProviderParamTexts {
    const char* versionLength;
    const char* version;
    const char* length;
    const char* value;
};
// Builds the result for one parameter id into out (text or raw bytes, without the terminating
// zero) and the out length the caller reports. Returns 0, or the code with *failText set.
std::uint32_t ProviderParamReport(HCRYPTPROV prov, DWORD param, const ProviderParamTexts& texts,
                                  std::vector<unsigned char>& out, std::uint32_t& outLength,
                                  const char** failText);

// One key parameter: a length query then the value (twoStep), or one read into a 32-bit value.
// Returns 0 or the step that failed (1 length query, 2 value), with the last error as set by it.
int ReadKeyDword(HCRYPTKEY key, DWORD param, bool twoStep, std::uint32_t* value, std::uint32_t* size);

// HP_HASHVAL with a caller's byte count: the call carries no length and takes the hash size
// from the buffer, so a shorter value is refused (NTE_BAD_LEN) instead of being read past.
BOOL SetHashBytes(HCRYPTHASH hash, const unsigned char* bytes, std::uint32_t length);

}  // namespace qvkey
