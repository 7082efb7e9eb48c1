// CSmartBuffer over HeapAlloc/HeapReAlloc with HEAP_ZERO_MEMORY, so growth reads as zero bytes.
#include "enrolhost/SmartBuffer.h"

#include <cstring>

#include "windows.h"

namespace enrolhost {

uint8_t* CSmartBuffer::Alloc(uint32_t size) {
    // The old block goes first, so a zero size or a failed allocation leaves the buffer empty and
    // the result null.
    Free();
    if (size) m_pData = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    return m_pData;
}

uint8_t* CSmartBuffer::Realloc(uint32_t size) {
    if (!m_pData) return Alloc(size);
    if (size == 0) {
        Free();
        return nullptr;
    }
    void* grown = HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, m_pData, size);
    if (!grown) Free();  // a failed growth loses the contents, as the callers expect
    m_pData = static_cast<uint8_t*>(grown);
    return m_pData;
}

void CSmartBuffer::Free() {
    if (m_pData) HeapFree(GetProcessHeap(), 0, m_pData);
    m_pData = nullptr;
}

uint8_t* CSmartBuffer::Append(const void* data, uint32_t length) {
    if (!data || length == 0) return m_pData;
    // Read before the growth, since GetSize asks the heap about the current block: with 3 bytes
    // held and 2 appended, the copy lands at offset 3 of a 5-byte block.
    uint32_t old = GetSize();
    if (!Realloc(old + length)) return nullptr;
    std::memcpy(m_pData + old, data, length);
    return m_pData;
}

uint8_t* CSmartBuffer::Assign(const void* data, uint32_t length) {
    if (data == m_pData && m_pData && length == GetSize()) return m_pData;
    if (!Realloc(length)) return nullptr;
    // Null data just sets the size: bytes that Realloc kept stay, added ones read as zero.
    if (data) std::memmove(m_pData, data, length);
    return m_pData;
}

uint32_t CSmartBuffer::CopyTo(void* destination, uint32_t capacity) {
    uint32_t size = GetSize();
    if (!destination || !m_pData || size == 0) return 0;
    uintptr_t d = reinterpret_cast<uintptr_t>(destination);
    uintptr_t b = reinterpret_cast<uintptr_t>(m_pData);
    // Measured in both directions against the full size, whatever the capacity: for a 16-byte
    // block at 1000, destinations 990 and 1010 are refused and 1016 is accepted.
    uintptr_t distance = d > b ? d - b : b - d;
    if (distance < size) return 0;
    uint32_t n = capacity < size ? capacity : size;
    std::memcpy(destination, m_pData, n);
    return n;
}

uint32_t CSmartBuffer::GetSize() {
    if (!m_pData) return 0;
    SIZE_T s = HeapSize(GetProcessHeap(), 0, m_pData);
    // HeapSize reports failure as SIZE_T(-1), which would otherwise pass for a huge length.
    return s == SIZE_T(-1) ? 0 : static_cast<uint32_t>(s);
}

}  // namespace enrolhost
