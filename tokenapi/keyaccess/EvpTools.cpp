/*
 * Keeps private copies of an envelope and of its three parts, and converts between the two. The
 * setters fill the parts and Encode joins them; Decode goes the other way, and the getters copy
 * results out. Changing a part does not touch the packed form, so Encode has to run again before
 * GetEvpDer shows the change.
 */
#include "tokenapi/keyaccess/EvpTools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long kFieldWidth = 10;
constexpr long kHeaderLength = 3 * kFieldWidth;

// One header field read as by atol: leading blanks skipped, digits up to the first other char.
long ReadField(const unsigned char* field) {
    // The field has no terminator of its own, so it is copied out; otherwise strtol would run on
    // into the next length.
    char text[kFieldWidth + 1];
    std::memcpy(text, field, kFieldWidth);
    text[kFieldWidth] = '\0';
    return std::strtol(text, nullptr, 10);
}

}  // namespace

CEvpTools::CEvpTools() = default;

CEvpTools::~CEvpTools() { Clear(); }

int CEvpTools::SetItem(Item& item, const unsigned char* data, long length) {
    if (data == nullptr || length <= 0)
        return -1;
    item.bytes.assign(data, data + length);
    // The extra zero is not part of the data, which is why lengths elsewhere are bytes.size() - 1.
    item.bytes.push_back(0);
    item.present = true;
    return 0;
}

void CEvpTools::GetItem(const Item& item, unsigned char* buffer, long* length) {
    if (length == nullptr || !item.present)
        return;
    // A caller can ask for the length with a null buffer, then call again with one of that size.
    // The incoming *length is not read as a limit.
    long n = static_cast<long>(item.bytes.size()) - 1;
    *length = n;
    if (buffer != nullptr)
        std::memcpy(buffer, item.bytes.data(), static_cast<size_t>(n));
}

int CEvpTools::SetSysKey(const unsigned char* data, long length) { return SetItem(m_sysKey, data, length); }
int CEvpTools::SetParam(const unsigned char* data, long length) { return SetItem(m_param, data, length); }
int CEvpTools::SetEncData(const unsigned char* data, long length) { return SetItem(m_encData, data, length); }

void CEvpTools::GetSysKey(unsigned char* buffer, long* length) const { GetItem(m_sysKey, buffer, length); }
void CEvpTools::GetParam(unsigned char* buffer, long* length) const { GetItem(m_param, buffer, length); }
void CEvpTools::GetEncData(unsigned char* buffer, long* length) const { GetItem(m_encData, buffer, length); }
void CEvpTools::GetEvpDer(unsigned char* buffer, long* length) const { GetItem(m_evp, buffer, length); }

int CEvpTools::Encode() {
    // The old packed form goes first, so a failed Encode leaves none behind.
    m_evp = Item{};
    m_lEvpLen = 0;
    if (!m_sysKey.present || !m_param.present || !m_encData.present)
        return -1;
    const long l1 = static_cast<long>(m_sysKey.bytes.size()) - 1;
    const long l2 = static_cast<long>(m_param.bytes.size()) - 1;
    const long l3 = static_cast<long>(m_encData.bytes.size()) - 1;
    // Parts of 16, 20 and 5 bytes give 30 + 41 = 71, with the parts starting at offsets 30, 46 and
    // 66.
    const long total = kHeaderLength + l1 + l2 + l3;

    std::vector<unsigned char> packed(static_cast<size_t>(total) + 1, 0);
    char header[kHeaderLength + 1];
    // The width of 10 is a minimum, so the header stays 30 characters only while each length has
    // at most 10 digits.
    std::snprintf(header, sizeof header, "%10ld%10ld%10ld", l1, l2, l3);
    std::memcpy(packed.data(), header, kHeaderLength);
    unsigned char* p = packed.data() + kHeaderLength;
    std::memcpy(p, m_sysKey.bytes.data(), static_cast<size_t>(l1));
    p += l1;
    std::memcpy(p, m_param.bytes.data(), static_cast<size_t>(l2));
    p += l2;
    std::memcpy(p, m_encData.bytes.data(), static_cast<size_t>(l3));

    m_evp.bytes = std::move(packed);
    m_evp.present = true;
    m_lEvpLen = total;
    return 0;
}

int CEvpTools::Decode(const unsigned char* data, long length) {
    if (data == nullptr || length <= 0)
        return -1;
    Clear();
    // The raw input is stored before it is checked, so GetEvpDer returns it even after a failed
    // Decode.
    SetItem(m_evp, data, length);
    m_lEvpLen = length;
    if (length < kHeaderLength)
        return -1;

    // Each part must lie wholly inside the bytes given; the header is never trusted.
    long offset = kHeaderLength;
    Item* parts[3] = {&m_sysKey, &m_param, &m_encData};
    for (int i = 0; i < 3; ++i) {
        long partLength = ReadField(data + i * kFieldWidth);
        // Comparing with the bytes left avoids adding an untested length to offset. With 71 bytes
        // and offset 46, 25 remain, so 20 passes and 26 fails. Bytes after the third part cause no
        // error.
        if (partLength <= 0 || partLength > length - offset)
            return -1;
        SetItem(*parts[i], data + offset, partLength);
        offset += partLength;
    }
    return 0;
}

void CEvpTools::Clear() {
    m_evp = Item{};
    m_lEvpLen = 0;
    m_sysKey = Item{};
    m_param = Item{};
    m_encData = Item{};
}
