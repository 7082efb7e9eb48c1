#include "sealcodec/QOR_Der.h"

#include <cstdlib>
#include <cstring>

namespace qor::der {

bool ReadHeader(const unsigned char* p, long avail, Elem& e, bool* fits)
{
    if (!p || avail < 2) return false;
    unsigned char tag = p[0];
    if ((tag & 0x1F) == 0x1F) return false;  // high tag numbers are not used by these structures
    long pos = 1;
    unsigned char first = p[pos++];
    long len = 0;
    if (first < 0x80) {
        len = first;
    } else {
        int n = first & 0x7F;
        if (n == 0 || n > 4) return false;  // indefinite length or a length beyond 32 bits
        if (avail - pos < n) return false;
        for (int i = 0; i < n; ++i) len = (len << 8) | p[pos++];
        if (len > 0x7FFFFFFFL) return false;
    }
    bool inside = len <= avail - pos;
    if (fits) *fits = inside;
    else if (!inside) return false;
    e.tag = tag;
    e.start = p;
    e.headerLen = pos;
    e.content = p + pos;
    e.contentLen = len;
    return true;
}

long HeaderSize(long contentLen)
{
    if (contentLen < 0x80) return 2;
    if (contentLen < 0x100) return 3;
    if (contentLen < 0x10000) return 4;
    if (contentLen < 0x1000000) return 5;
    return 6;
}

unsigned char* PutHeader(unsigned char* out, unsigned char tag, long contentLen)
{
    *out++ = tag;
    long n = HeaderSize(contentLen) - 2;
    if (n == 0) {
        *out++ = static_cast<unsigned char>(contentLen);
        return out;
    }
    *out++ = static_cast<unsigned char>(0x80 | n);
    for (long i = n - 1; i >= 0; --i) *out++ = static_cast<unsigned char>(contentLen >> (8 * i));
    return out;
}

}  // namespace qor::der

namespace qor::der {

Out Wrap(unsigned char tag, const Out& content)
{
    long n = static_cast<long>(content.size());
    Out element(static_cast<size_t>(HeaderSize(n) + n));
    unsigned char* p = PutHeader(element.data(), tag, n);
    if (n) memcpy(p, content.data(), content.size());
    return element;
}

long Emit(const Out& element, unsigned char* out)
{
    if (out && !element.empty()) memcpy(out, element.data(), element.size());
    return static_cast<long>(element.size());
}

}  // namespace qor::der

namespace qor {

bool AssignBytes(buffer_struct& b, const unsigned char* data, long len)
{
    if (len < 0 || len >= 0x7FFFFFFFL) return false;
    auto* fresh = static_cast<unsigned char*>(calloc(static_cast<size_t>(len) + 1, 1));
    if (!fresh) return false;
    if (len > 0 && data) memcpy(fresh, data, static_cast<size_t>(len));
    free(b.data);
    b.data = fresh;
    b.len = static_cast<int32_t>(len);
    return true;
}

void ReleaseBytes(buffer_struct& b)
{
    free(b.data);
    b.data = nullptr;
    b.len = 0;
}

void TakeBuffer(buffer_struct& b, buffer_struct* from)
{
    if (!from) return;
    free(b.data);
    b.data = from->data;
    b.len = from->len;
    free(from);
}

bool CopyBytes(buffer_struct& to, const buffer_struct& from)
{
    if (!from.data) {
        ReleaseBytes(to);
        return true;
    }
    return AssignBytes(to, from.data, from.len);
}

}  // namespace qor
