// The SM3 hash function in software (running state, any-length updates, 32-byte digest), for
// the SM3-with-Z digest of keys that do not hash on the device.
#pragma once

#include <cstddef>
#include <cstdint>

namespace enrolhost {

class CSm3Soft {
public:
    CSm3Soft() { Init(); }
    void Init();
    void Update(const uint8_t* data, size_t length);
    void Final(uint8_t digest[32]);

private:
    void Compress(const uint8_t block[64]);
    uint32_t m_state[8];
    uint64_t m_count = 0;  // bytes hashed
    uint8_t m_block[64];
    size_t m_used = 0;
};

}  // namespace enrolhost
