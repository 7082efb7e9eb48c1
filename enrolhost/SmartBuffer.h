// A growable byte buffer on the process heap, handed to callees as IBuffer: the callee sizes and
// fills it, the caller reads it. The size is the heap block's own size, exactly as last requested.
#pragma once

#include <cstdint>

namespace enrolhost {

struct IBuffer {
    virtual uint8_t* Alloc(uint32_t size) = 0;
    virtual uint8_t* Realloc(uint32_t size) = 0;
    virtual void Free() = 0;
    virtual uint8_t* Append(const void* data, uint32_t length) = 0;
    virtual uint8_t* Assign(const void* data, uint32_t length) = 0;
    virtual uint32_t CopyTo(void* destination, uint32_t capacity) = 0;
    virtual uint32_t GetSize() = 0;
    virtual uint8_t* GetData() = 0;
    virtual const uint8_t* GetData() const = 0;
    virtual ~IBuffer() = default;
};

class CSmartBuffer : public IBuffer {
public:
    CSmartBuffer() = default;
    ~CSmartBuffer() override { Free(); }
    CSmartBuffer(const CSmartBuffer&) = delete;
    CSmartBuffer& operator=(const CSmartBuffer&) = delete;

    uint8_t* Alloc(uint32_t size) override;
    uint8_t* Realloc(uint32_t size) override;
    void Free() override;
    uint8_t* Append(const void* data, uint32_t length) override;
    uint8_t* Assign(const void* data, uint32_t length) override;
    // 0 without copying when the destination is null, the buffer empty, or the two ranges could
    // overlap (the destination lies closer to the block than its size).
    uint32_t CopyTo(void* destination, uint32_t capacity) override;
    uint32_t GetSize() override;
    uint8_t* GetData() override { return m_pData; }
    const uint8_t* GetData() const override { return m_pData; }

private:
    uint8_t* m_pData = nullptr;
};

}  // namespace enrolhost
